#!/usr/bin/env python3
"""Whole-program comparison of vexlan with common fast compressors.

For every corpus file, the program and each peer pack and restore it in paired
runs: one vexlan run, then one peer run, alternating, N times, all files in
one tmpfs folder with a warm page cache. Figures are medians. Speeds are in
MB/s of source bytes (1 MB = 1e6 bytes), pack and unpack alike; peak memory is
the largest resident set of the run (GNU time's %M, or the kernel's rusage
when /usr/bin/time is missing; both read ru_maxrss).

Every restored file is compared with its source (cmp); a mismatch stops the run.

Usage: compare.py [--program build/vexlan] [--corpus build-bench/corpus]
                  [--runs 5] [--work /dev/shm/vexlan-bench] [FILE...]
"""

import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

GNU_TIME = "/usr/bin/time"

# name, pack command, unpack command; {src} and {dst} are filled in, and a
# command ending in ">" writes its standard output to {dst}.
PEERS = [
    ("zstd -1", ["zstd", "-1", "-T1", "-q", "-f", "{src}", "-o", "{dst}"],
     ["zstd", "-d", "-q", "-f", "{src}", "-o", "{dst}"]),
    ("lz4 -1", ["lz4", "-1", "-q", "-f", "{src}", "{dst}"],
     ["lz4", "-d", "-q", "-f", "{src}", "{dst}"]),
    ("gzip -1", ["gzip", "-1", "-c", "{src}", ">"],
     ["gzip", "-d", "-c", "{src}", ">"]),
    ("pigz -H -p 1", ["pigz", "-H", "-p", "1", "-c", "{src}", ">"],
     ["pigz", "-d", "-p", "1", "-c", "{src}", ">"]),
]


def Run(argv, stdinBytes=None, stdoutPath=None):
    """Runs argv once; returns (wall seconds, peak resident KiB)."""
    memFile = None
    if os.path.exists(GNU_TIME):
        memFile = tempfile.NamedTemporaryFile(prefix="mem", dir=workDir, delete=False)
        memFile.close()
        argv = [GNU_TIME, "-f", "%M", "-o", memFile.name] + argv
    out = open(stdoutPath, "wb") if stdoutPath else subprocess.DEVNULL
    try:
        start = time.perf_counter()
        proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdinBytes is not None else subprocess.DEVNULL,
                                stdout=out, stderr=subprocess.PIPE)
        if stdinBytes is not None:
            proc.stdin.write(stdinBytes)
            proc.stdin.close()
        _, status, usage = os.wait4(proc.pid, 0)
        wall = time.perf_counter() - start
        proc.returncode = os.waitstatus_to_exitcode(status)
        err = proc.stderr.read().decode(errors="replace")
        proc.stderr.close()
    finally:
        if stdoutPath:
            out.close()
    if proc.returncode != 0:
        sys.exit(f"compare: {' '.join(argv)} failed with status {proc.returncode}: {err.strip()}")
    peak = usage.ru_maxrss
    if memFile:
        with open(memFile.name) as f:
            peak = int(f.read().split()[-1])
        os.unlink(memFile.name)
    return wall, peak


def Fill(template, src, dst):
    argv = [a.replace("{src}", src).replace("{dst}", dst) for a in template]
    if argv[-1] == ">":
        return argv[:-1], dst
    return argv, None


def VexlanRun(program, op, src, dst):
    answers = f"{op}\n{src}\n{dst}\n".encode()
    return Run([program], stdinBytes=answers)


def PeerRun(template, src, dst):
    argv, stdoutPath = Fill(template, src, dst)
    return Run(argv, stdoutPath=stdoutPath)


def Same(a, b):
    return subprocess.run(["cmp", "-s", a, b]).returncode == 0


def VexlanMethod(program, src, dst):
    out = subprocess.run([program], input=f"z\n{src}\n{dst}\n".encode(), capture_output=True, check=True).stdout
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("Using "):
            return line.split()[1]
    return "?"


def CompareFile(program, path, runs, peers):
    size = os.path.getsize(path)
    base = os.path.join(workDir, os.path.basename(path))
    src = base  # the source itself lives in the work folder too
    shutil.copyfile(path, src)
    tools = ["vexlan"] + [p[0] for p in peers]
    packTimes = {t: [] for t in tools}
    unpackTimes = {t: [] for t in tools}
    packMem = {t: [] for t in tools}
    unpackMem = {t: [] for t in tools}
    archives = {t: f"{base}.{i}.arc" for i, t in enumerate(tools)}
    restored = {t: f"{base}.{i}.out" for i, t in enumerate(tools)}

    # One untimed round first: warms the cache and the program's pages.
    VexlanRun(program, "z", src, archives["vexlan"])
    method = VexlanMethod(program, src, archives["vexlan"])
    for _ in range(runs):
        for peerName, packCmd, unpackCmd in peers:
            w, m = VexlanRun(program, "z", src, archives["vexlan"])
            packTimes["vexlan"].append(w)
            packMem["vexlan"].append(m)
            w, m = PeerRun(packCmd, src, archives[peerName])
            packTimes[peerName].append(w)
            packMem[peerName].append(m)
        for peerName, packCmd, unpackCmd in peers:
            w, m = VexlanRun(program, "u", archives["vexlan"], restored["vexlan"])
            unpackTimes["vexlan"].append(w)
            unpackMem["vexlan"].append(m)
            w, m = PeerRun(unpackCmd, archives[peerName], restored[peerName])
            unpackTimes[peerName].append(w)
            unpackMem[peerName].append(m)
    for t in tools:
        if not Same(src, restored[t]):
            sys.exit(f"compare: {t} did not restore {path} exactly")

    rows = []
    for t in tools:
        arcSize = os.path.getsize(archives[t])
        rows.append({
            "tool": t,
            "archive": arcSize,
            "ratio": size / arcSize,
            "pack": size / 1e6 / statistics.median(packTimes[t]),
            "unpack": size / 1e6 / statistics.median(unpackTimes[t]),
            "packMem": statistics.median(packMem[t]),
            "unpackMem": statistics.median(unpackMem[t]),
        })
    for f in [src] + list(archives.values()) + list(restored.values()):
        os.unlink(f)
    return size, method, rows, len(packTimes["vexlan"])


def PrintTable(path, size, method, rows, vexlanRuns, runs):
    print(f"\n{os.path.basename(path)}: {size} bytes, vexlan method {method}, "
          f"median of {runs} runs per peer ({vexlanRuns} for vexlan)")
    print(f"  {'tool':<14}{'archive bytes':>14}{'ratio':>8}{'% of src':>10}{'pack MB/s':>11}"
          f"{'unpack MB/s':>13}{'pack KiB':>10}{'unpack KiB':>12}")
    for r in rows:
        print(f"  {r['tool']:<14}{r['archive']:>14}{r['ratio']:>8.3f}{100 * r['archive'] / size:>9.2f}%"
              f"{r['pack']:>11.1f}{r['unpack']:>13.1f}{r['packMem']:>10.0f}{r['unpackMem']:>12.0f}")
    vex = rows[0]
    zstd = next((r for r in rows if r["tool"] == "zstd -1"), None)
    if zstd:
        print(f"  vexlan / zstd -1 pack speed: {vex['pack'] / zstd['pack']:.3f}   "
              f"vexlan / zstd -d unpack speed: {vex['unpack'] / zstd['unpack']:.3f}")


def main():
    global workDir
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*", help="corpus files (default: every file in --corpus)")
    parser.add_argument("--program", default="build/vexlan")
    parser.add_argument("--corpus", default="build-bench/corpus")
    parser.add_argument("--runs", type=int, default=5, help="paired runs per peer (default 5)")
    parser.add_argument("--work", default="/dev/shm/vexlan-bench",
                        help="folder for sources, archives and restored files (default on tmpfs)")
    parser.add_argument("--peers", default=",".join(p[0].split()[0] for p in PEERS),
                        help="comma-separated peer names to run (default all)")
    args = parser.parse_args()

    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        sys.exit(f"compare: no program at {program} (build it first)")
    wanted = set(args.peers.split(","))
    peers = [p for p in PEERS if p[0].split()[0] in wanted]
    if not peers or args.runs < 1:
        sys.exit("compare: need at least one peer (zstd, lz4, gzip, pigz) and --runs of 1 or more")
    for p in peers:
        if shutil.which(p[1][0]) is None:
            sys.exit(f"compare: {p[1][0]} is missing (apt-get install {p[1][0]})")
    files = args.files or sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus))
    if not files:
        sys.exit("compare: empty corpus (run bench/make_corpus.py)")

    os.makedirs(args.work, exist_ok=True)
    workDir = args.work
    print(f"program {program}; work folder {workDir}; "
          f"memory from {'GNU time %M' if os.path.exists(GNU_TIME) else 'rusage'}")
    started = time.time()
    for path in files:
        size, method, rows, vexlanRuns = CompareFile(program, path, args.runs, peers)
        PrintTable(path, size, method, rows, vexlanRuns, args.runs)
    print(f"\nall round trips exact; {time.time() - started:.0f} s")


workDir = None

if __name__ == "__main__":
    main()
