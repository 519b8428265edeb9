#!/usr/bin/env python3
"""Whole-program comparison of vexlan with common fast compressors.

vexlan packs and restores every corpus file with all cores and pinned to 1 and
to 2 cores (taskset), beside zstd -1 -T0 with all cores, zstd -1
--single-thread pinned alike to 1 and 2 cores (each restored by zstd -d on the
same cores), lz4 -1 and pigz -H (all cores). The corpus is the one of
make_corpus.py (called first) plus a tar built from slices of its files.

Rounds: each round runs every tool once, packing, then every tool once,
restoring; the order turns by one tool each round. Figures are medians over the
rounds: MB/s of source bytes (1 MB = 1e6 bytes) per wall second of the whole
process, and vexlan ÷ peer as the median of the per-round ratios. Peak memory
is the ru_maxrss of the program (GNU time's %M).

Sources are copied into the work folder, so they sit in the page cache on the
same disk as the outputs. Every restored file is compared with its source, and
every vexlan archive with the first one, whatever the cores; a difference
stops the run.

--big N also packs and restores an N MB source (the corpus files in turn)
with all cores and with one, and reports vexlan's peak memory against its
bounds.
"""

import argparse
import hashlib
import io
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

GNU_TIME = "/usr/bin/time"
HERE = os.path.dirname(os.path.abspath(__file__))
TAR_SIZE = 30_000_000
TAR_START = 20240613
MIB = 1024 * 1024
RUN_TIMEOUT = 600  # seconds for one run, 300 MB included

# Peak memory bounds of vexlan, in KiB: one core, and all cores up to 15 threads.
BOUND_ONE_CORE = 8 * 1024
BOUND_ALL_CORES = 64 * 1024
BOUND_THREADS = 15

# Peers: name of the pack and of the unpack command, their argument lists, and
# which placements they run on ("all" or a pinned core count). {src} and {dst}
# are filled in; a command ending in ">" writes its standard output to {dst}.
PEERS = [
    ("zstd -1 -T0", "zstd -d", ["zstd", "-1", "-T0", "-q", "-f", "{src}", "-o", "{dst}"],
     ["zstd", "-d", "-q", "-f", "{src}", "-o", "{dst}"], ["all"]),
    ("zstd -1 --single-thread", "zstd -d", ["zstd", "-1", "--single-thread", "-q", "-f", "{src}", "-o", "{dst}"],
     ["zstd", "-d", "-q", "-f", "{src}", "-o", "{dst}"], [1, 2]),
    ("lz4 -1", "lz4 -d", ["lz4", "-1", "-q", "-f", "{src}", "{dst}"],
     ["lz4", "-d", "-q", "-f", "{src}", "{dst}"], ["all"]),
    ("pigz -H", "pigz -d", ["pigz", "-H", "-c", "{src}", ">"],
     ["pigz", "-d", "-c", "{src}", ">"], ["all"]),
]


def Fail(message):
    sys.exit(f"compare: {message}")


def UsableCpus():
    return sorted(os.sched_getaffinity(0))


def CpuList(cpus):
    return ",".join(str(c) for c in cpus)


def Placements(cpus, canPin):
    """(label, cpus to pin to or None) for all cores, 1 core and 2 cores.

    A pinned placement with as many cores as the machine offers is the same as
    "all" and is left out (on a 2-core machine, 2 cores is all)."""
    found = [("all", None)]
    if canPin:
        for count in (1, 2):
            if count < len(cpus):
                found.append((count, tuple(cpus[:count])))
    return found


def Wrapped(argv, cpus, memPath):
    """argv under GNU time, itself under taskset when cpus is not None.

    GNU time forks the program, so its ru_maxrss is the program's own; taken
    here directly, it would include this Python process's resident set, which
    the child inherits at the fork. taskset comes first so that time's child
    starts from the small time process."""
    full = [GNU_TIME, "-f", "%M", "-o", memPath] + argv
    if cpus is not None:
        full = ["taskset", "-c", CpuList(cpus)] + full
    return full


def WrapperCost(cpus, memPath):
    """Seconds that taskset and time add to a run: the median of 21 runs of
    true through them, less 21 runs of true alone."""
    def Median(argv):
        times = []
        for _ in range(21):
            start = time.perf_counter()
            subprocess.run(argv, check=True)
            times.append(time.perf_counter() - start)
        return statistics.median(times)
    return max(0.0, Median(Wrapped(["true"], cpus, memPath)) - Median(["true"]))


def Run(argv, cpus, memPath, stdinBytes=None, stdoutPath=None):
    """Runs argv once, pinned to cpus unless None; returns (wall s, peak KiB).

    The wall time is the whole process's, less the cost of the wrappers."""
    full = Wrapped(argv, cpus, memPath)
    out = open(stdoutPath, "wb") if stdoutPath else subprocess.DEVNULL
    start = time.perf_counter()
    proc = subprocess.Popen(full, stdin=subprocess.PIPE if stdinBytes is not None else subprocess.DEVNULL,
                            stdout=out, stderr=subprocess.PIPE)
    try:
        _, err = proc.communicate(stdinBytes, timeout=RUN_TIMEOUT)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        Fail(f"{' '.join(full)} ran longer than {RUN_TIMEOUT} s")
    wall = time.perf_counter() - start - wrapperCost[cpus]
    if stdoutPath:
        out.close()
    if proc.returncode != 0:
        Fail(f"{' '.join(full)} failed with status {proc.returncode}: {err.decode(errors='replace').strip()}")
    with open(memPath) as f:
        peak = int(f.read().split()[-1])
    return wall, peak


def Fill(template, src, dst):
    argv = [a.replace("{src}", src).replace("{dst}", dst) for a in template]
    if argv[-1] == ">":
        return argv[:-1], dst
    return argv, None


def RunTool(tool, step, src, dst, memPath):
    """One pack ("pack") or restore ("unpack") run of a tool; its output is removed first."""
    if os.path.exists(dst):
        os.unlink(dst)
    if tool["vexlan"]:
        answers = f"{'z' if step == 'pack' else 'u'}\n{src}\n{dst}\n".encode()
        result = Run([tool["program"]], tool["cpus"], memPath, stdinBytes=answers)
    else:
        argv, stdoutPath = Fill(tool[step], src, dst)
        result = Run(argv, tool["cpus"], memPath, stdoutPath=stdoutPath)
    # vexlan reports a failed operation on its console and still exits 0, so
    # the output itself is the test.
    if not os.path.isfile(dst):
        Fail(f"{tool['name']} left no output {dst}")
    # Written data goes to the disk between runs, so no run pays for the
    # previous one's writeback.
    os.sync()
    return result


def SameFile(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        while True:
            blockA = fa.read(MIB)
            if blockA != fb.read(MIB):
                return False
            if not blockA:
                return True


def ReadThrough(path):
    """Reads the file once, so that it is in the page cache."""
    with open(path, "rb") as f:
        while f.read(MIB):
            pass


def Digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(MIB), b""):
            h.update(block)
    return h.hexdigest()


def Version(command):
    try:
        out = subprocess.run([command, "--version"], capture_output=True, text=True, timeout=10)
    except (OSError, subprocess.TimeoutExpired):
        return "?"
    found = re.search(r"(\d+\.\d+(\.\d+)?)", out.stdout + out.stderr)
    return found.group(1) if found else "?"


def CoresLabel(placement, usable):
    return f"all ({usable})" if placement == "all" else str(placement)


def BuildTools(program, placements, usable):
    """The vexlan runs and the peer runs that are installed; prints a note for each peer that is absent."""
    tools = []
    for label, cpus in placements:
        tools.append({"name": "vexlan", "unpackName": "vexlan", "vexlan": True, "program": program,
                      "placement": label, "cpus": cpus, "cores": CoresLabel(label, usable)})
    byLabel = dict(placements)
    for packName, unpackName, pack, unpack, where in PEERS:
        if shutil.which(pack[0]) is None:
            print(f"note: {pack[0]} is missing, {packName} skipped (apt-get install {pack[0]})")
            continue
        for label in where:
            if label not in byLabel:
                continue
            tools.append({"name": packName, "unpackName": unpackName, "vexlan": False, "pack": pack,
                          "unpack": unpack, "placement": label, "cpus": byLabel[label],
                          "cores": CoresLabel(label, usable)})
    return tools


def Pairs(tools):
    """(vexlan tool, peer tool) on the same placement: vexlan ÷ peer is reported for each."""
    vexlan = {t["placement"]: t for t in tools if t["vexlan"]}
    return [(vexlan[t["placement"]], t) for t in tools if not t["vexlan"] and t["placement"] in vexlan]


def Key(tool):
    return f"{tool['name']}@{tool['placement']}"


def VexlanMethod(program, src, dst):
    out = subprocess.run([program], input=f"z\n{src}\n{dst}\n".encode(), capture_output=True, timeout=RUN_TIMEOUT).stdout
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("Using "):
            return line.split()[1]
    return "?"


def BenchFile(src, tools, rounds, workDir):
    """Packs and restores src with every tool for the given rounds; returns the figures."""
    size = os.path.getsize(src)
    memPath = os.path.join(workDir, "peak.txt")
    base = os.path.join(workDir, os.path.basename(src))
    archives = {Key(t): f"{base}.{i}.arc" for i, t in enumerate(tools)}
    restored = {Key(t): f"{base}.{i}.out" for i, t in enumerate(tools)}
    figures = {Key(t): {"pack": [], "unpack": [], "packKiB": [], "unpackKiB": []} for t in tools}

    firstVexlan = next(t for t in tools if t["vexlan"])
    method = VexlanMethod(firstVexlan["program"], src, archives[Key(firstVexlan)])
    reference = Digest(archives[Key(firstVexlan)])

    def Check(tool):
        key = Key(tool)
        if tool["vexlan"] and Digest(archives[key]) != reference:
            Fail(f"vexlan (cores: {tool['cores']}) wrote another archive of {src} than on the first run")
        if not SameFile(src, restored[key]):
            Fail(f"{tool['unpackName']} (cores: {tool['cores']}) did not restore {src} exactly")

    # One untimed round: warms the cache, the programs' pages and the disk's free space.
    for t in tools:
        RunTool(t, "pack", src, archives[Key(t)], memPath)
        RunTool(t, "unpack", archives[Key(t)], restored[Key(t)], memPath)
        Check(t)

    for r in range(rounds):
        turn = r % len(tools)
        order = tools[turn:] + tools[:turn]
        for t in order:
            wall, peak = RunTool(t, "pack", src, archives[Key(t)], memPath)
            figures[Key(t)]["pack"].append(size / 1e6 / wall)
            figures[Key(t)]["packKiB"].append(peak)
        for t in order:
            wall, peak = RunTool(t, "unpack", archives[Key(t)], restored[Key(t)], memPath)
            figures[Key(t)]["unpack"].append(size / 1e6 / wall)
            figures[Key(t)]["unpackKiB"].append(peak)
            Check(t)

    for t in tools:
        figures[Key(t)]["archive"] = os.path.getsize(archives[Key(t)])
    for path in list(archives.values()) + list(restored.values()) + [memPath]:
        os.unlink(path)
    return {"size": size, "method": method, "figures": figures}


def PairedRatio(figures, vexlan, peer, step):
    mine = figures[Key(vexlan)][step]
    theirs = figures[Key(peer)][step]
    return statistics.median(a / b for a, b in zip(mine, theirs))


def PrintFile(name, result, tools, rounds):
    size, figures = result["size"], result["figures"]
    print(f"\n### {name}: {size:,} bytes, vexlan's method {result['method']}, medians of {rounds} rounds\n")
    print("| tool | cores | src ÷ archive | pack MB/s | unpack MB/s | pack peak KiB | unpack peak KiB |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for t in tools:
        f = figures[Key(t)]
        name = t["name"] if t["vexlan"] else f"{t['name']} / {t['unpackName']}"
        print(f"| {'**vexlan**' if t['vexlan'] else name} | {t['cores']} | {size / f['archive']:.3f}"
              f" | {statistics.median(f['pack']):.1f} | {statistics.median(f['unpack']):.1f}"
              f" | {statistics.median(f['packKiB']):.0f} | {statistics.median(f['unpackKiB']):.0f} |")
    print("\n| vexlan ÷ peer, same cores | cores | pack | unpack |")
    print("|---|---|---:|---:|")
    for vexlan, peer in Pairs(tools):
        print(f"| ÷ {peer['name']} / {peer['unpackName']} | {peer['cores']}"
              f" | {PairedRatio(figures, vexlan, peer, 'pack'):.3f}"
              f" | {PairedRatio(figures, vexlan, peer, 'unpack'):.3f} |")


def PrintSummary(results, tools):
    """vexlan beside zstd on every file and placement: the figures the targets are stated in."""
    pairs = [(v, p) for v, p in Pairs(tools) if p["name"].startswith("zstd")]
    if not pairs:
        return
    print("\n### vexlan beside zstd, all files (MB/s, medians; ÷ is the median of the paired rounds)\n")
    print("| file | cores | zstd | vexlan pack | zstd -1 | ÷ | vexlan unpack | zstd -d | ÷ |")
    print("|---|---|---|---:|---:|---:|---:|---:|---:|")
    for name, result in results:
        f = result["figures"]
        for vexlan, peer in pairs:
            print(f"| {name} | {peer['cores']} | {peer['name'][len('zstd -1 '):]}"
                  f" | {statistics.median(f[Key(vexlan)]['pack']):.1f}"
                  f" | {statistics.median(f[Key(peer)]['pack']):.1f}"
                  f" | {PairedRatio(f, vexlan, peer, 'pack'):.3f}"
                  f" | {statistics.median(f[Key(vexlan)]['unpack']):.1f}"
                  f" | {statistics.median(f[Key(peer)]['unpack']):.1f}"
                  f" | {PairedRatio(f, vexlan, peer, 'unpack'):.3f} |")


def MemoryBacked(path):
    """Whether path lies on a file system held in memory: what a faulty build
    restores there would fill the machine's memory."""
    best, kind = "", ""
    try:
        with open("/proc/self/mounts") as f:
            for line in f:
                fields = line.split()
                point = fields[1].replace("\\040", " ")
                inside = path == point or path.startswith(point.rstrip("/") + "/")
                if inside and len(point) > len(best):
                    best, kind = point, fields[2]
    except OSError:
        return False
    return kind in ("tmpfs", "ramfs")


def MakeMixedTar(sources, path):
    """A tar of about TAR_SIZE bytes whose members are slices of the sources in turn.

    Member sizes are drawn from a fixed start value, between 1 KiB and 1 MiB on a
    logarithmic scale, as in a tree of files; names, times and owners are
    fixed, so the tar depends only on the sources."""
    rng = random.Random(TAR_START)
    offsets = [0] * len(sources)
    handles = [open(s, "rb") for s in sources]
    # Each member costs a 512-byte header and its data rounded up to 512; the
    # end is two zero blocks and padding to the 10240-byte record.
    room = TAR_SIZE - 1024 - tarfile.RECORDSIZE
    with tarfile.open(path, "w", format=tarfile.USTAR_FORMAT) as tar:
        index = 0
        while room > 512 + 512:
            which = index % len(sources)
            want = int(1024 * 2 ** rng.uniform(0, 10))
            want = min(want, (room - 512) // 512 * 512)
            handle = handles[which]
            if offsets[which] + want > os.path.getsize(sources[which]):
                offsets[which] = 0
            handle.seek(offsets[which])
            data = handle.read(want)
            offsets[which] += want
            info = tarfile.TarInfo(f"mixed/{index:04d}-{os.path.basename(sources[which])}")
            info.size = len(data)
            info.mtime = 1700000000
            info.mode = 0o644
            info.uname = info.gname = "user"
            tar.addfile(info, io.BytesIO(data))
            room -= 512 + (len(data) + 511) // 512 * 512
            index += 1
    for handle in handles:
        handle.close()


def MakeBig(sources, path, sizeMB):
    """sizeMB * 1e6 bytes: the sources one after the other, again and again."""
    left = sizeMB * 1_000_000
    with open(path, "wb") as out:
        while left > 0:
            for source in sources:
                with open(source, "rb") as f:
                    while left > 0:
                        block = f.read(min(4 * MIB, left))
                        if not block:
                            break
                        out.write(block)
                        left -= len(block)


def BigCheck(program, sources, sizeMB, placements, usable, workDir):
    src = os.path.join(workDir, f"big-{sizeMB}MB.bin")
    arc = src + ".arc"
    out = src + ".out"
    memPath = os.path.join(workDir, "peak.txt")
    MakeBig(sources, src, sizeMB)
    ReadThrough(src)
    size = os.path.getsize(src)
    print(f"\n### Peak memory on a {sizeMB} MB source ({size:,} bytes: the corpus files in turn), one run each\n")
    print("| cores | pack MB/s | pack peak MiB | unpack MB/s | unpack peak MiB | bound | within |")
    print("|---|---:|---:|---:|---:|---|---|")
    reference = None
    for label, cpus in placements:
        if label not in ("all", 1):
            continue
        tool = {"name": "vexlan", "unpackName": "vexlan", "vexlan": True, "program": program,
                "placement": label, "cpus": cpus}
        packWall, packKiB = RunTool(tool, "pack", src, arc, memPath)
        unpackWall, unpackKiB = RunTool(tool, "unpack", arc, out, memPath)
        digest = Digest(arc)
        if reference is None:
            reference = digest
        elif digest != reference:
            Fail(f"vexlan (cores: {label}) wrote another archive of {src} than with all cores")
        if not SameFile(src, out):
            Fail(f"vexlan (cores: {label}) did not restore {src} exactly")
        if label == 1:
            bound, boundText = BOUND_ONE_CORE, "8 MiB, one core"
        elif usable <= BOUND_THREADS:
            bound, boundText = BOUND_ALL_CORES, f"64 MiB, up to {BOUND_THREADS} threads"
        else:
            bound, boundText = None, f"none stated for {usable} threads"
        within = "-" if bound is None else ("yes" if max(packKiB, unpackKiB) <= bound else "**no**")
        print(f"| {CoresLabel(label, usable)} | {size / 1e6 / packWall:.1f} | {packKiB / 1024:.1f}"
              f" | {size / 1e6 / unpackWall:.1f} | {unpackKiB / 1024:.1f} | {boundText} | {within} |")
    for path in (src, arc, out, memPath):
        os.unlink(path)
    print("\nArchives identical with all cores and one; restored files equal to the source.")


def FolderDevice(path):
    """The file system type and device that hold path, from /proc/mounts."""
    best = ("", "?", "?")
    real = os.path.realpath(path)
    try:
        with open("/proc/mounts") as f:
            for line in f:
                device, mount, kind = line.split()[:3]
                if (real == mount or real.startswith(mount.rstrip("/") + "/")) and len(mount) > len(best[0]):
                    best = (mount, kind, device)
    except OSError:
        pass
    return best[1], best[2]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*",
                        help="files to compare (default: the corpus files and the mixed tar)")
    parser.add_argument("--program", default="build/vexlan", help="the vexlan program (default build/vexlan)")
    parser.add_argument("--corpus", default="build-bench/corpus",
                        help="corpus folder, built or completed by make_corpus.py (default build-bench/corpus)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds (default 5)")
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR") or "/tmp", "vexlan-bench"),
                        help="folder for sources, archives and restored files, on disk (default $TMPDIR/vexlan-bench)")
    parser.add_argument("--big", type=int, metavar="N", help="also measure peak memory on an N MB source")
    args = parser.parse_args()

    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        Fail(f"no program at {program} (build it first, or give --program)")
    if args.rounds < 1:
        Fail("--rounds must be 1 or more")
    if args.big is not None and args.big < 1:
        Fail("--big must be 1 or more")
    if not os.access(GNU_TIME, os.X_OK):
        Fail(f"{GNU_TIME} is missing (apt-get install time); it measures the peak memory")
    workDir = os.path.abspath(args.work)
    if MemoryBacked(workDir):
        Fail(f"the work folder {workDir} is in memory (tmpfs): give --work or TMPDIR on a disk")

    canPin = shutil.which("taskset") is not None
    if not canPin:
        print("note: taskset is missing (util-linux), so nothing is pinned: all cores only")
    cpus = UsableCpus()
    placements = Placements(cpus, canPin)

    subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), args.corpus], check=True,
                   stdout=subprocess.DEVNULL)
    corpus = sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus) if not f.endswith(".part"))
    os.makedirs(workDir, exist_ok=True)
    tools = BuildTools(program, placements, len(cpus))

    kind, device = FolderDevice(workDir)
    pinned = "".join(f"; {label} pinned to cpus {CpuList(c)}" for label, c in placements if c)
    print(f"usable cores: {len(cpus)} (cpus {CpuList(cpus)}) of {os.cpu_count()} on the machine{pinned}")
    print(f"program {program}; work folder {workDir} ({kind} on {device}); rounds {args.rounds}")
    print("versions: " + ", ".join(f"{name} {Version(name)}" for name in ("zstd", "lz4", "pigz")
                                      if shutil.which(name)))

    # Sources are copied into the work folder: on the outputs' disk, and in the page cache.
    sources = []
    for path in args.files or corpus:
        copy = os.path.join(workDir, os.path.basename(path))
        shutil.copyfile(path, copy)
        sources.append(copy)
    if not args.files:
        tarPath = os.path.join(workDir, "mixed.tar")
        MakeMixedTar(corpus, tarPath)
        sources.append(tarPath)
    for s in sources:
        ReadThrough(s)

    memPath = os.path.join(workDir, "peak.txt")
    for label, c in placements:
        wrapperCost[c] = WrapperCost(c, memPath)
    print("wrapper cost taken off every wall time, by cores: "
          + ", ".join(f"{CoresLabel(label, len(cpus))} {1000 * wrapperCost[c]:.2f} ms" for label, c in placements))

    started = time.time()
    results = []
    for src in sources:
        result = BenchFile(src, tools, args.rounds, workDir)
        results.append((os.path.basename(src), result))
        PrintFile(os.path.basename(src), result, tools, args.rounds)
    PrintSummary(results, tools)
    print(f"\nAll round trips exact; vexlan's archives identical whatever the cores; {time.time() - started:.0f} s")
    for s in sources:
        os.unlink(s)

    if args.big:
        BigCheck(program, corpus, args.big, placements, len(cpus), workDir)


# Seconds that the wrappers add to a run, by the cpus pinned to (None: all).
wrapperCost = {}

if __name__ == "__main__":
    main()
