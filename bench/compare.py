#!/usr/bin/env python3
"""Whole-program comparison of vexlan with common fast compressors.

vexlan packs and restores every source through both of its faces (the command
line and the dialogue) with all cores and pinned to 1 and to 2 cores
(taskset), beside zstd -1 -T0 with all cores and pinned to 2 cores, zstd -1
--single-thread pinned alike to 1 and 2 cores (each restored by zstd -d on
the same cores), lz4 -1
and pigz -H (all cores), and `cat SRC > DST` (all cores), the cost of copying
the bytes alone.

Sources, by --sizes (MB of 10^6 bytes, default 30): at 30, the corpus of
make_corpus.py (called first) plus a tar built from slices of its files, or
the FILE arguments instead; at any other size, a text file and an ELF file,
the corpus's text.txt and binary.elf repeated up to the size.

Output modes, by --outputs: "removed", every output is deleted before its run;
"overwritten", the output of the previous run is still there and is replaced
(the command line with -f, the dialogue replaces its destination).

Rounds: for each source and output mode, one untimed round, then rounds that
each run every tool once, packing, then every tool once, restoring, in an
order shuffled each round (seeded by the source's name, so a rerun repeats
it): what a run leaves behind, freed memory say, falls on a different tool
each round instead of on the same one. Figures are medians over the rounds: MB/s of
source bytes per wall second of the whole process, and every ratio (vexlan ÷
peer, command line ÷ dialogue, vexlan ÷ cat) as the median of the per-round
ratios. Peak memory is the ru_maxrss of the program (GNU time's %M). The load
average and the usable cores are printed at the start and at the end, and the
load average beside every source.

Sources are copied or written into the work folder, so they sit in the page
cache on the same disk as the outputs. Every restored file is compared with
its source, and every vexlan archive with the first one, whatever the face and
the cores; a difference stops the run.

--big N also packs and restores an N MB source (the corpus files in turn)
with all cores and with one, and reports vexlan's peak memory against its
bounds.
"""

import argparse
import io
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tarfile
import tempfile
import threading
import time

GNU_TIME = "/usr/bin/time"
HERE = os.path.dirname(os.path.abspath(__file__))
TAR_SIZE = 30_000_000
TAR_START = 20240613
MIB = 1024 * 1024
CORPUS_MB = 30  # the corpus files are 30,000,000 bytes
RUN_TIMEOUT = 600  # seconds for one run, 1000 MB included
CHECK_TIMEOUT = 600  # seconds for one cmp or one corpus build
FACES = ["command line", "dialogue"]
MODES = ["removed", "overwritten"]

# Peak memory bounds of vexlan, in KiB: one core, and all cores up to 15 threads.
BOUND_ONE_CORE = 8 * 1024
BOUND_ALL_CORES = 64 * 1024
BOUND_THREADS = 15

# Peers: name of the pack and of the unpack command, their argument lists, and
# which placements they run on ("all" or a pinned core count). {src} and {dst}
# are filled in; a command ending in ">" writes its standard output to {dst}.
# cat copies the source in the pack step and that copy in the unpack step: the
# same number of bytes read and written as a round trip that stores.
PEERS = [
    ("zstd -1 -T0", "zstd -d", ["zstd", "-1", "-T0", "-q", "-f", "{src}", "-o", "{dst}"],
     ["zstd", "-d", "-q", "-f", "{src}", "-o", "{dst}"], ["all", 2]),
    ("zstd -1 --single-thread", "zstd -d", ["zstd", "-1", "--single-thread", "-q", "-f", "{src}", "-o", "{dst}"],
     ["zstd", "-d", "-q", "-f", "{src}", "-o", "{dst}"], [1, 2]),
    ("lz4 -1", "lz4 -d", ["lz4", "-1", "-q", "-f", "{src}", "{dst}"],
     ["lz4", "-d", "-q", "-f", "{src}", "{dst}"], ["all"]),
    ("pigz -H", "pigz -d", ["pigz", "-H", "-c", "{src}", ">"],
     ["pigz", "-d", "-c", "{src}", ">"], ["all"]),
    ("cat", "cat", ["cat", "{src}", ">"], ["cat", "{src}", ">"], ["all"]),
]


def Fail(message):
    sys.exit(f"compare: {message}")


def Note(message):
    """Progress, on standard error: the report on standard output stays clean."""
    print(message, file=sys.stderr, flush=True)


def LoadAverage():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def UsableCpus():
    return sorted(os.sched_getaffinity(0))


def CpuList(cpus):
    return ",".join(str(c) for c in cpus)


def CoresLine(cpus):
    return f"usable cores: {len(cpus)} (cpus {CpuList(cpus)}) of {os.cpu_count()} on the machine"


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


def Bounded(argv, stdinBytes=None, stdoutPath=None, timeout=RUN_TIMEOUT):
    """Runs argv to its end; returns (wall seconds, exit status, standard error),
    the status None when the run was killed for taking longer than timeout.

    The wait blocks in waitpid: Popen.wait(timeout=...) polls with sleeps of
    up to 50 ms, which would round the times of short runs. A timer started
    before the clock kills the child's process group (the program under time
    and taskset included) when it runs too long. stdoutPath is opened, and so
    truncated when it exists, after the clock starts, as programs that open
    their own output do. Standard error goes to a scratch file, so no pipe has
    to be drained while waiting."""
    state = {"proc": None, "killed": False}

    def Kill():
        state["killed"] = True
        if state["proc"] is not None:
            try:
                os.killpg(state["proc"].pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    with tempfile.TemporaryFile() as err:
        timer = threading.Timer(timeout, Kill)
        timer.daemon = True
        timer.start()
        try:
            start = time.perf_counter()
            out = open(stdoutPath, "wb") if stdoutPath else subprocess.DEVNULL
            try:
                proc = subprocess.Popen(argv, stdin=subprocess.PIPE if stdinBytes is not None else subprocess.DEVNULL,
                                        stdout=out, stderr=err, start_new_session=True)
                state["proc"] = proc
                if stdinBytes is not None:
                    try:
                        proc.stdin.write(stdinBytes)
                        proc.stdin.close()
                    except BrokenPipeError:
                        pass
                proc.wait()
                wall = time.perf_counter() - start
            finally:
                if stdoutPath:
                    out.close()
        finally:
            timer.cancel()
            timer.join()
        err.seek(0)
        message = err.read().decode(errors="replace").strip()
    return wall, (None if state["killed"] else proc.returncode), message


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
            wall, status, message = Bounded(argv, timeout=60)
            if status != 0:
                Fail(f"{' '.join(argv)} failed with status {status}: {message}")
            times.append(wall)
        return statistics.median(times)
    return max(0.0, Median(Wrapped(["true"], cpus, memPath)) - Median(["true"]))


def Run(argv, cpus, memPath, stdinBytes=None, stdoutPath=None):
    """Runs argv once, pinned to cpus unless None; returns (wall s, peak KiB).

    The wall time is the whole process's, less the cost of the wrappers."""
    full = Wrapped(argv, cpus, memPath)
    wall, status, message = Bounded(full, stdinBytes, stdoutPath)
    if status is None:
        Fail(f"{' '.join(full)} ran longer than {RUN_TIMEOUT} s")
    if status != 0:
        Fail(f"{' '.join(full)} failed with status {status}: {message}")
    with open(memPath) as f:
        peak = int(f.read().split()[-1])
    return wall - wrapperCost[cpus], peak


def Fill(template, src, dst):
    argv = [a.replace("{src}", src).replace("{dst}", dst) for a in template]
    if argv[-1] == ">":
        return argv[:-1], dst
    return argv, None


def Stamp(path):
    """Inode and change time of path, or None: every run must change them, so
    that an output left from the previous run never passes for a new one."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_ctime_ns)


def RunTool(tool, step, src, dst, mode, memPath):
    """One pack ("pack") or restore ("unpack") run of a tool. In mode "removed"
    its output is deleted first; in "overwritten" the previous one is left."""
    if mode == "removed" and os.path.lexists(dst):
        os.unlink(dst)
    before = Stamp(dst)
    stdinBytes = stdoutPath = None
    if tool["vexlan"] and tool["face"] == "dialogue":
        argv = [tool["program"]]
        stdinBytes = f"{'z' if step == 'pack' else 'u'}\n{src}\n{dst}\n".encode()
    elif tool["vexlan"]:
        argv = [tool["program"]] + (["-d"] if step == "unpack" else []) + ["-q", "-f", "-o", dst, src]
    else:
        argv, stdoutPath = Fill(tool[step], src, dst)
    # Written data and the removal go to the disk first, so no run pays for
    # the previous one's writeback.
    os.sync()
    result = Run(argv, tool["cpus"], memPath, stdinBytes=stdinBytes, stdoutPath=stdoutPath)
    # The dialogue reports a failed operation on its console and still exits
    # 0, so the output itself is the test.
    after = Stamp(dst)
    if after is None:
        Fail(f"{Name(tool, step)} (cores: {tool['cores']}) left no output {dst}")
    if after == before:
        Fail(f"{Name(tool, step)} (cores: {tool['cores']}) did not write {dst}: it is the previous run's")
    return result


def SameFile(a, b):
    proc = subprocess.run(["cmp", "-s", a, b], timeout=CHECK_TIMEOUT)
    return proc.returncode == 0


def ReadThrough(path):
    """Reads the file once, so that it is in the page cache."""
    with open(path, "rb") as f:
        while f.read(MIB):
            pass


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
    """The vexlan runs (both faces, every placement) and the peer runs that are
    installed; prints a note for each peer that is absent."""
    tools = []
    for face in FACES:
        for label, cpus in placements:
            tools.append({"name": "vexlan", "unpackName": "vexlan", "vexlan": True, "program": program,
                          "face": face, "placement": label, "cpus": cpus, "cores": CoresLabel(label, usable)})
    byLabel = dict(placements)
    for packName, unpackName, pack, unpack, where in PEERS:
        if shutil.which(pack[0]) is None:
            print(f"- note: {pack[0]} is missing, {packName} skipped (apt-get install {pack[0]})")
            continue
        for label in where:
            if label not in byLabel:
                continue
            tools.append({"name": packName, "unpackName": unpackName, "vexlan": False, "pack": pack,
                          "unpack": unpack, "placement": label, "cpus": byLabel[label],
                          "cores": CoresLabel(label, usable)})
    return tools


def Key(tool):
    face = f"/{tool['face']}" if tool["vexlan"] else ""
    return f"{tool['name']}{face}@{tool['placement']}"


def Name(tool, step=None):
    if tool["vexlan"]:
        return f"vexlan {tool['face']}"
    return tool["unpackName"] if step == "unpack" else tool["name"]


def Title(tool):
    """The tool's row name in the tables."""
    if tool["vexlan"]:
        return f"**vexlan** {tool['face']}"
    if tool["name"] == "cat":
        return "cat SRC > DST"
    return f"{tool['name']} / {tool['unpackName']}"


def Vexlan(tools, face, placement):
    return next((t for t in tools if t["vexlan"] and t["face"] == face and t["placement"] == placement), None)


def PeerPairs(tools):
    """(peer, {face: vexlan tool on the same placement}): vexlan ÷ peer is reported for each."""
    pairs = []
    for peer in tools:
        if peer["vexlan"]:
            continue
        mine = {face: Vexlan(tools, face, peer["placement"]) for face in FACES}
        if all(mine.values()):
            pairs.append((peer, mine))
    return pairs


def VexlanMethod(program, src, dst):
    """Packs src into dst through the dialogue, untimed; returns the method the console names."""
    out = subprocess.run([program], input=f"z\n{src}\n{dst}\n".encode(), capture_output=True,
                         timeout=RUN_TIMEOUT).stdout
    if not os.path.isfile(dst):
        Fail(f"vexlan left no archive {dst}")
    for line in out.decode(errors="replace").splitlines():
        if line.startswith("Using "):
            return line.split()[1]
    return "?"


def BenchFile(source, mode, tools, rounds, outDir, memPath):
    """Packs and restores one source with every tool for the given rounds, in
    one output mode; returns the figures. Each tool has its own archive; the
    restored file is one for all, so that "overwritten" replaces a full copy
    of the source whoever wrote it, and the disk holds one copy, not one a
    tool."""
    label, src, reference = source["label"], source["path"], source["reference"]
    size = os.path.getsize(src)
    archives = {Key(t): os.path.join(outDir, f"{label}.{i}.arc") for i, t in enumerate(tools)}
    restored = os.path.join(outDir, f"{label}.out")
    figures = {Key(t): {"pack": [], "unpack": [], "packKiB": [], "unpackKiB": []} for t in tools}
    loadBefore = LoadAverage()

    def Check(tool):
        if tool["vexlan"] and not SameFile(archives[Key(tool)], reference):
            Fail(f"vexlan {tool['face']} (cores: {tool['cores']}) wrote another archive of {src}"
                 " than the first one")
        if not SameFile(src, restored):
            Fail(f"{Name(tool, 'unpack')} (cores: {tool['cores']}) did not restore {src} exactly")

    # One untimed round: warms the cache, the programs' pages and the disk's
    # free space, and leaves the outputs that "overwritten" replaces.
    for t in tools:
        RunTool(t, "pack", src, archives[Key(t)], mode, memPath)
        RunTool(t, "unpack", archives[Key(t)], restored, mode, memPath)
        Check(t)

    shuffler = random.Random(f"{label} {mode}")
    for r in range(rounds):
        order = list(tools)
        shuffler.shuffle(order)
        for t in order:
            wall, peak = RunTool(t, "pack", src, archives[Key(t)], mode, memPath)
            figures[Key(t)]["pack"].append(size / 1e6 / wall)
            figures[Key(t)]["packKiB"].append(peak)
        for t in order:
            wall, peak = RunTool(t, "unpack", archives[Key(t)], restored, mode, memPath)
            figures[Key(t)]["unpack"].append(size / 1e6 / wall)
            figures[Key(t)]["unpackKiB"].append(peak)
            Check(t)

    for t in tools:
        figures[Key(t)]["archive"] = os.path.getsize(archives[Key(t)])
    for path in list(archives.values()) + [restored]:
        os.unlink(path)
    return {"group": source["group"], "label": label, "mode": mode, "size": size, "method": source["method"],
            "figures": figures, "rounds": rounds, "loadBefore": loadBefore, "loadAfter": LoadAverage()}


def Median(figures, tool, step):
    return statistics.median(figures[Key(tool)][step])


def PairedRatio(figures, mine, theirs, step):
    """The median of the per-round ratios of mine's MB/s to theirs'."""
    return statistics.median(a / b for a, b in zip(figures[Key(mine)][step], figures[Key(theirs)][step]))


def PrintFile(result, tools):
    size, figures = result["size"], result["figures"]
    print(f"\n### {result['label']}, outputs {result['mode']}: {size:,} bytes, vexlan's method {result['method']},"
          f" medians of {result['rounds']} rounds\n")
    print(f"Load average {result['loadBefore']} at the start, {result['loadAfter']} at the end.\n")
    print("| tool | cores | src ÷ archive | pack MB/s | unpack MB/s | pack peak KiB | unpack peak KiB |")
    print("|---|---|---:|---:|---:|---:|---:|")
    for t in tools:
        f = figures[Key(t)]
        print(f"| {Title(t)} | {t['cores']} | {size / f['archive']:.3f}"
              f" | {Median(figures, t, 'pack'):.1f} | {Median(figures, t, 'unpack'):.1f}"
              f" | {statistics.median(f['packKiB']):.0f} | {statistics.median(f['unpackKiB']):.0f} |")
    print("\n| vexlan ÷ peer, same cores | cores | pack, command line | pack, dialogue"
          " | unpack, command line | unpack, dialogue |")
    print("|---|---|---:|---:|---:|---:|")
    for peer, mine in PeerPairs(tools):
        cells = [PairedRatio(figures, mine[face], peer, step) for step in ("pack", "unpack") for face in FACES]
        print(f"| ÷ {Title(peer)} | {peer['cores']} | " + " | ".join(f"{c:.3f}" for c in cells) + " |")
    sys.stdout.flush()


def PrintSummary(results, tools):
    """vexlan beside zstd, command line ÷ dialogue, and vexlan ÷ cat, on every source and mode."""
    zstd = [(p, m) for p, m in PeerPairs(tools) if p["name"].startswith("zstd")]
    if zstd:
        print("\n### vexlan beside zstd, every source (MB/s, medians; ÷ is the median of the paired rounds)\n")
        print("| MB | file | outputs | cores | zstd | pack, command line | pack, dialogue | zstd -1 | ÷ command line"
              " | ÷ dialogue | unpack, command line | unpack, dialogue | zstd -d | ÷ command line | ÷ dialogue |")
        print("|---:|---|---|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|")
        for r in results:
            f = r["figures"]
            for peer, mine in zstd:
                cells = []
                for step in ("pack", "unpack"):
                    cells += [f"{Median(f, mine[face], step):.1f}" for face in FACES]
                    cells.append(f"{Median(f, peer, step):.1f}")
                    cells += [f"{PairedRatio(f, mine[face], peer, step):.3f}" for face in FACES]
                print(f"| {r['group']} | {r['label']} | {r['mode']} | {peer['cores']}"
                      f" | {peer['name'][len('zstd -1 '):]} | " + " | ".join(cells) + " |")

    placements = [t for t in tools if t["vexlan"] and t["face"] == FACES[0]]
    print("\n### vexlan's command line ÷ its dialogue (median of the paired rounds; above 1: the command line"
          " is faster)\n")
    print("| MB | file | outputs | cores | pack MB/s, command line | pack MB/s, dialogue | pack ÷"
          " | unpack MB/s, command line | unpack MB/s, dialogue | unpack ÷ |")
    print("|---:|---|---|---|---:|---:|---:|---:|---:|---:|")
    pooled = {}
    for r in results:
        f = r["figures"]
        for t in placements:
            line, dialogue = t, Vexlan(tools, "dialogue", t["placement"])
            cells = []
            for step in ("pack", "unpack"):
                cells += [f"{Median(f, line, step):.1f}", f"{Median(f, dialogue, step):.1f}",
                          f"{PairedRatio(f, line, dialogue, step):.3f}"]
                pooled.setdefault((r["group"], r["mode"], t["cores"], step), []).extend(
                    a / b for a, b in zip(f[Key(line)][step], f[Key(dialogue)][step]))
            print(f"| {r['group']} | {r['label']} | {r['mode']} | {t['cores']} | " + " | ".join(cells) + " |")
    print("\nBy size: the median of the per-round ratios of all of that size's files.\n")
    print("| MB | outputs | cores | files | pack ÷ | unpack ÷ |")
    print("|---:|---|---|---:|---:|---:|")
    for group in dict.fromkeys(r["group"] for r in results):
        for mode in MODES:
            files = sum(1 for r in results if r["group"] == group and r["mode"] == mode)
            for t in placements:
                if (group, mode, t["cores"], "pack") not in pooled:
                    continue
                pack = statistics.median(pooled[(group, mode, t["cores"], "pack")])
                unpack = statistics.median(pooled[(group, mode, t["cores"], "unpack")])
                print(f"| {group} | {mode} | {t['cores']} | {files} | {pack:.3f} | {unpack:.3f} |")

    cat = next((p for p in tools if p["name"] == "cat"), None)
    mine = {face: Vexlan(tools, face, "all") for face in FACES}
    if cat is not None:
        print("\n### vexlan ÷ cat, all cores (cat copies the source, then that copy: MB/s of source bytes;"
              " ÷ is the median of the paired rounds)\n")
        print("| MB | file | outputs | cat, pack step | pack ÷ cat, command line | pack ÷ cat, dialogue"
              " | cat, unpack step | unpack ÷ cat, command line | unpack ÷ cat, dialogue |")
        print("|---:|---|---|---:|---:|---:|---:|---:|---:|")
        for r in results:
            f = r["figures"]
            cells = []
            for step in ("pack", "unpack"):
                cells.append(f"{Median(f, cat, step):.1f}")
                cells += [f"{PairedRatio(f, mine[face], cat, step):.3f}" for face in FACES]
            print(f"| {r['group']} | {r['label']} | {r['mode']} | " + " | ".join(cells) + " |")
    sys.stdout.flush()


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


def MakeRepeated(base, path, sizeMB):
    """sizeMB * 1e6 bytes of the file base, repeated and cut at the size."""
    left = sizeMB * 1_000_000
    with open(base, "rb") as f:
        data = f.read()
    with open(path, "wb") as out:
        while left > 0:
            out.write(data[:left])
            left -= min(left, len(data))


def BigCheck(program, sources, sizeMB, placements, usable, workDir):
    src = os.path.join(workDir, f"big-{sizeMB}MB.bin")
    arc = src + ".arc"
    out = src + ".out"
    memPath = os.path.join(workDir, "peak.txt")
    MakeBig(sources, src, sizeMB)
    ReadThrough(src)
    size = os.path.getsize(src)
    print(f"\n### Peak memory on a {sizeMB} MB source ({size:,} bytes: the corpus files in turn), one run each\n")
    print(f"Load average {LoadAverage()} at the start.\n")
    print("| cores | pack MB/s | pack peak MiB | unpack MB/s | unpack peak MiB | bound | within |")
    print("|---|---:|---:|---:|---:|---|---|")
    reference = None
    for label, cpus in placements:
        if label not in ("all", 1):
            continue
        tool = {"name": "vexlan", "unpackName": "vexlan", "vexlan": True, "program": program, "face": "dialogue",
                "placement": label, "cpus": cpus, "cores": CoresLabel(label, usable)}
        packWall, packKiB = RunTool(tool, "pack", src, arc, "removed", memPath)
        unpackWall, unpackKiB = RunTool(tool, "unpack", arc, out, "removed", memPath)
        if reference is None:
            reference = arc + ".first"
            os.rename(arc, reference)
        elif not SameFile(arc, reference):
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
    for path in (src, arc, out, memPath, reference):
        if path and os.path.lexists(path):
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


def UniqueNames(paths):
    """A work name for each path: its base name, or, when an earlier path has
    the same one, the base name after "2-", "3-" and so on."""
    names, taken = [], set()
    for path in paths:
        base = os.path.basename(os.path.normpath(path)) or "file"
        name, n = base, 1
        while name in taken:
            n += 1
            name = f"{n}-{base}"
        taken.add(name)
        names.append(name)
    return names


def ParseArgs():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("files", nargs="*",
                        help="files to compare in place of the 30 MB corpus (default: the corpus files and the"
                             " mixed tar)")
    parser.add_argument("--program", default="build/vexlan", help="the vexlan program (default build/vexlan)")
    parser.add_argument("--corpus", default="build-bench/corpus",
                        help="corpus folder, built or completed by make_corpus.py (default build-bench/corpus)")
    parser.add_argument("--rounds", type=int, default=5, help="timed rounds (default 5)")
    parser.add_argument("--sizes", default=str(CORPUS_MB),
                        help="source sizes in MB, comma separated: 30 is the corpus (or the FILE arguments),"
                             " any other size a text and an ELF file of that size (default 30)")
    parser.add_argument("--outputs", choices=["removed", "overwritten", "both"], default="both",
                        help="outputs removed before each run, left from the previous run and overwritten,"
                             " or both in turn (default both)")
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR") or "/tmp", "vexlan-bench"),
                        help="folder for sources, archives and restored files, on disk (default $TMPDIR/vexlan-bench)")
    parser.add_argument("--big", type=int, metavar="N", help="also measure peak memory on an N MB source")
    args = parser.parse_args()
    try:
        args.sizes = sorted(set(int(s) for s in args.sizes.split(",")))
    except ValueError:
        Fail(f"--sizes {args.sizes}: give whole MB, comma separated")
    if args.rounds < 1 or any(s < 1 for s in args.sizes):
        Fail("--rounds and every size must be 1 or more")
    if args.big is not None and args.big < 1:
        Fail("--big must be 1 or more")
    args.modes = MODES if args.outputs == "both" else [args.outputs]
    return args


def main():
    args = ParseArgs()
    program = os.path.abspath(args.program)
    if not os.access(program, os.X_OK):
        Fail(f"no program at {program} (build it first, or give --program)")
    if not os.access(GNU_TIME, os.X_OK):
        Fail(f"{GNU_TIME} is missing (apt-get install time); it measures the peak memory")
    workDir = os.path.realpath(args.work)
    if MemoryBacked(workDir):
        Fail(f"the work folder {workDir} is in memory (tmpfs): give --work or TMPDIR on a disk")

    canPin = shutil.which("taskset") is not None
    if not canPin:
        print("- note: taskset is missing (util-linux), so nothing is pinned: all cores only")
    cpus = UsableCpus()
    placements = Placements(cpus, canPin)

    subprocess.run([sys.executable, os.path.join(HERE, "make_corpus.py"), args.corpus], check=True,
                   stdout=subprocess.DEVNULL, timeout=CHECK_TIMEOUT)
    corpus = sorted(os.path.join(args.corpus, f) for f in os.listdir(args.corpus) if not f.endswith(".part"))
    sourceDir = os.path.join(workDir, "sources")
    outDir = os.path.join(workDir, "outputs")
    os.makedirs(sourceDir, exist_ok=True)
    os.makedirs(outDir, exist_ok=True)
    tools = BuildTools(program, placements, len(cpus))

    # At most, for the largest size: its source, one archive a tool, vexlan's
    # reference archive and the restored file, each no larger than the source.
    largest = max(args.sizes + [CORPUS_MB]) * 1_000_000
    needed = (len(tools) + 3) * largest + (1 << 30)
    if shutil.disk_usage(workDir).free < needed:
        Fail(f"{workDir} has less than {needed / 1e9:.1f} GB free")

    kind, device = FolderDevice(workDir)
    pinned = "".join(f"; {label} pinned to cpus {CpuList(c)}" for label, c in placements if c)
    print(f"- load average at the start: {LoadAverage()}")
    print(f"- {CoresLine(cpus)}{pinned}")
    print(f"- program {program}; work folder {workDir} ({kind} on {device}); rounds {args.rounds};"
          f" sizes {', '.join(map(str, args.sizes))} MB; outputs {', '.join(args.modes)}")
    print("- versions: " + ", ".join(f"{name} {Version(name)}" for name in ("zstd", "lz4", "pigz")
                                      if shutil.which(name)))

    memPath = os.path.join(workDir, "peak.txt")
    for label, c in placements:
        wrapperCost[c] = WrapperCost(c, memPath)
    print("- wrapper cost taken off every wall time, by cores: "
          + ", ".join(f"{CoresLabel(label, len(cpus))} {1000 * wrapperCost[c]:.2f} ms" for label, c in placements))

    # The sources of each size: the corpus (or the FILE arguments) at 30 MB,
    # copied into the work folder; at other sizes, text and ELF written there
    # just before they are measured, so that only one large source is on disk.
    plans = []
    for sizeMB in args.sizes:
        if sizeMB == CORPUS_MB:
            given = args.files or corpus
            group = "FILE" if args.files else str(CORPUS_MB)
            for name, path in zip(UniqueNames(given), given):
                plans.append({"group": group, "label": name, "from": path, "make": "copy"})
            if args.files:
                print("- FILE arguments: " + "; ".join(f"{name} = {path}" for name, path in zip(UniqueNames(given), given)))
            else:
                plans.append({"group": group, "label": "mixed.tar", "from": corpus, "make": "tar"})
        else:
            for base, ext in (("text", "txt"), ("binary", "elf")):
                plans.append({"group": str(sizeMB), "label": f"{base}-{sizeMB}MB.{ext}",
                              "from": os.path.join(args.corpus, f"{base}.{ext}"), "make": "repeat",
                              "sizeMB": sizeMB})

    started = time.time()
    results = []
    currentSize = None
    for plan in plans:
        if plan["group"] != currentSize:
            currentSize = plan["group"]
            print("\n## The FILE arguments" if currentSize == "FILE" else f"\n## {currentSize} MB sources")
        src = os.path.join(sourceDir, plan["label"])
        Note(f"compare: {plan['label']}: making the source ({time.time() - started:.0f} s, load {LoadAverage()})")
        if plan["make"] == "copy":
            shutil.copyfile(plan["from"], src)
        elif plan["make"] == "tar":
            MakeMixedTar(plan["from"], src)
        else:
            MakeRepeated(plan["from"], src, plan["sizeMB"])
        ReadThrough(src)
        reference = os.path.join(outDir, f"{plan['label']}.reference")
        source = dict(plan, path=src, reference=reference,
                      method=VexlanMethod(program, src, reference))
        for mode in args.modes:
            Note(f"compare: {plan['label']}, outputs {mode} ({time.time() - started:.0f} s, load {LoadAverage()})")
            result = BenchFile(source, mode, tools, args.rounds, outDir, memPath)
            results.append(result)
            PrintFile(result, tools)
        os.unlink(reference)
        os.unlink(src)
    if results:
        print("\n## Summary")
        PrintSummary(results, tools)
        print(f"\nAll round trips exact; vexlan's archives identical whatever the face and the cores;"
              f" {time.time() - started:.0f} s")

    if args.big:
        BigCheck(program, corpus, args.big, placements, len(cpus), workDir)
    for path in (memPath,):
        if os.path.lexists(path):
            os.unlink(path)
    for folder in (sourceDir, outDir):
        try:
            os.rmdir(folder)
        except OSError:
            pass
    print(f"\n- load average at the end: {LoadAverage()}")
    print(f"- {CoresLine(cpus)}")


# Seconds that the wrappers add to a run, by the cpus pinned to (None: all).
wrapperCost = {}

if __name__ == "__main__":
    main()
