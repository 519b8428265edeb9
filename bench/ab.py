#!/usr/bin/env python3
"""Paired A/B comparison of two vexlan programs (say the previous main and the current one).

For each size, a text file and an ELF file (make_corpus.py's 30 MB text and
ELF files, repeated up to the size) are written into the work folder and read
once, so they sit in the page cache on the disk of the outputs. Every case is
one size, one source, one face (the command line, or the dialogue with its
answers on standard input and its console to /dev/null), one operation (pack,
or unpack of the archive A packed) and one output mode ("removed": the output
is deleted before each run; "overwritten": the output of the previous run is
still there). A case runs A and B once untimed, then N rounds of A then B, or
B then A, in turn (ABBA). Every run is timed from start to exit (wall clock,
after a sync, so that no run pays for another's writeback).

Reported: MB/s of source bytes (1 MB = 10^6 bytes) per wall second, the
median of A's and of B's runs, and the median of the per-round ratios B ÷ A
(above 1: B is faster). Every archive is compared with the one A wrote first
and every restored file with its source; a difference stops the run. The raw
times go to a JSON file in the work folder; sources and outputs are deleted.
"""

import argparse
import hashlib
import json
import os
import shutil
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ left in the source tree
sys.path.insert(0, HERE)
import make_corpus  # noqa: E402  (the text and ELF sources)
from compare import Bounded, MemoryBacked  # noqa: E402  (the timed run; refuses a work folder in memory)

BASE_SIZE = 30_000_000  # bytes of make_corpus's text and ELF files, repeated up to a size
RUN_TIMEOUT = 600  # seconds for one run of a program
CMP_TIMEOUT = 600  # seconds for one cmp
# Sources by --kinds: text and ELF code with Normal; the signal with Variation.
KINDS = [("text", "txt", make_corpus.MakeText), ("ELF", "elf", make_corpus.MakeBinary),
         ("signal", "pcm", make_corpus.MakeSignal)]
FACES = ["command line", "dialogue"]
OPERATIONS = ["pack", "unpack"]
MODES = ["removed", "overwritten"]


def Fail(message):
    sys.exit(f"ab: {message}")


def LoadAverage():
    return " ".join(f"{x:.2f}" for x in os.getloadavg())


def Digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()[:16]


def PinPrefix(cores, usable):
    """The taskset prefix for --cores 1 or 2 (the first usable cpus), none for all."""
    if cores == "all":
        return []
    count = int(cores)
    if count > len(usable):
        Fail(f"--cores {cores}: only {len(usable)} usable cores")
    if shutil.which("taskset") is None:
        Fail("taskset is missing (apt-get install util-linux)")
    return ["taskset", "-c", ",".join(str(c) for c in usable[:count])]


def MakeSource(path, base, size):
    """Writes size bytes of base repeated to path, then reads it once into the page cache."""
    with open(path, "wb") as out:
        left = size
        while left > 0:
            out.write(base[:left])
            left -= min(left, len(base))
    with open(path, "rb") as f:
        while f.read(1 << 20):
            pass


def Command(program, face, operation, src, dst):
    """argv and standard input of one run."""
    if face == "command line":
        argv = [program] + (["-d"] if operation == "unpack" else []) + ["-q", "-f", "-o", dst, src]
        return argv, None
    answer = "z" if operation == "pack" else "u"
    return [program], f"{answer}\n{src}\n{dst}\n".encode()


def TimedRun(argv, stdin):
    """Runs argv once (stdout to /dev/null); returns its wall seconds. A failure stops the run.

    compare.Bounded waits blocking and kills the run from a timer past
    RUN_TIMEOUT, so the times are not rounded by a polling wait."""
    seconds, status, err = Bounded(argv, stdin, timeout=RUN_TIMEOUT)
    if status is None:
        Fail(f"{' '.join(argv)} ran longer than {RUN_TIMEOUT} s")
    if status != 0:
        Fail(f"{' '.join(argv)} failed with status {status}: {err}")
    return seconds


def Stamp(path):
    """Inode and change time of path, or None: a run must change them, even
    when the dialogue (which reports failures and still exits 0) overwrites in place."""
    try:
        st = os.stat(path)
    except FileNotFoundError:
        return None
    return (st.st_ino, st.st_ctime_ns)


def SameFile(a, b):
    """cmp -s; on a difference, cmp's own line saying where."""
    proc = subprocess.run(["cmp", a, b], capture_output=True, text=True, timeout=CMP_TIMEOUT)
    return proc.returncode == 0, (proc.stdout + proc.stderr).strip()


def CheckOutput(dst, expected, before, who):
    after = Stamp(dst)
    if after is None:
        Fail(f"{who} left no output {dst}")
    if after == before:
        Fail(f"{who} did not write {dst} (it is the previous run's)")
    same, where = SameFile(dst, expected)
    if not same:
        Fail(f"{who}: {dst} is not {expected}: {where}")


def RunChecked(program, prefix, case, who):
    """One run of a case: the output removed or left, a sync, the timed run, the check."""
    dst = case["dst"]
    if case["mode"] == "removed" and os.path.lexists(dst):
        os.unlink(dst)
    before = Stamp(dst)
    argv, stdin = Command(program, case["face"], case["operation"], case["src"], dst)
    os.sync()
    seconds = TimedRun(prefix + argv, stdin)
    CheckOutput(dst, case["expected"], before, f"{who} ({case['face']}, {case['operation']}, {case['mode']})")
    return seconds


def MeasureCase(programs, prefix, case, rounds):
    """One untimed run of A and B, then rounds of A, B in alternating order; the seconds of each."""
    for who in ("A", "B"):
        RunChecked(programs[who], prefix, case, who)
    raw = []
    for r in range(rounds):
        order = ("A", "B") if r % 2 == 0 else ("B", "A")
        seconds = {who: RunChecked(programs[who], prefix, case, who) for who in order}
        raw.append({"order": "".join(order), "A": seconds["A"], "B": seconds["B"]})
    return raw


def Summary(raw, size):
    a = [size / 1e6 / r["A"] for r in raw]
    b = [size / 1e6 / r["B"] for r in raw]
    ratios = [r["A"] / r["B"] for r in raw]  # B's MB/s over A's
    return {"A": statistics.median(a), "B": statistics.median(b), "ratio": statistics.median(ratios),
            "low": min(ratios), "high": max(ratios)}


def MeasureSize(programs, prefix, sizeMB, bases, workDir, rounds, results, kinds):
    """Every case of one size; appends one result a case. Its files are deleted at the end."""
    size = sizeMB * 1_000_000
    made = []
    try:
        for kind, ext, _ in KINDS:
            if kind not in kinds:
                continue
            src = os.path.join(workDir, f"{kind}-{sizeMB}MB.{ext}")
            ref = src + ".vxp"
            made += [src, ref]
            MakeSource(src, bases[kind], size)
            # The reference archive: A's, from the command line; every archive is compared with it.
            TimedRun(prefix + Command(programs["A"], "command line", "pack", src, ref)[0], None)
            for face in FACES:
                for operation in OPERATIONS:
                    dst = os.path.join(workDir, "out.vxp" if operation == "pack" else "out.restored")
                    made.append(dst)
                    for mode in MODES:
                        case = {"size MB": sizeMB, "source": kind, "face": face, "operation": operation,
                                "mode": mode, "src": src if operation == "pack" else ref, "dst": dst,
                                "expected": ref if operation == "pack" else src}
                        raw = MeasureCase(programs, prefix, case, rounds)
                        case.update({"bytes": size, "archive bytes": os.path.getsize(ref), "rounds": raw,
                                     "summary": Summary(raw, size)})
                        results.append(case)
                        s = case["summary"]
                        print(f"  {sizeMB} MB {kind} {face} {operation} {mode}: "
                              f"A {s['A']:.1f} B {s['B']:.1f} MB/s, B÷A {s['ratio']:.3f}", flush=True)
                    os.unlink(dst)
    finally:
        for path in made:
            if os.path.lexists(path):
                os.unlink(path)


def PrintTable(results):
    print("\n| MB | source | face | operation | output | A MB/s | B MB/s | B÷A | B÷A min–max |")
    print("|---:|---|---|---|---|---:|---:|---:|---|")
    for c in results:
        s = c["summary"]
        print(f"| {c['size MB']} | {c['source']} | {c['face']} | {c['operation']} | {c['mode']}"
              f" | {s['A']:.1f} | {s['B']:.1f} | {s['ratio']:.3f} | {s['low']:.3f}–{s['high']:.3f} |")


def ParseArgs():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--a", required=True, help="program A (e.g. the previous main)")
    parser.add_argument("--b", required=True, help="program B (e.g. the current main)")
    parser.add_argument("--rounds", type=int, default=9, help="timed rounds a case (default 9)")
    parser.add_argument("--sizes", default="30,300,1000", help="source sizes in MB, comma separated")
    parser.add_argument("--work", default=os.path.join(os.environ.get("TMPDIR") or "/tmp", "vexlan-ab"),
                        help="folder for sources, outputs and the JSON, on disk (default $TMPDIR/vexlan-ab)")
    parser.add_argument("--kinds", default="text,ELF",
                        help="sources, comma separated, of " + ", ".join(k for k, _, _ in KINDS) + " (default text,ELF)")
    parser.add_argument("--cores", choices=["all", "1", "2"], default="all",
                        help="all usable cores, or both programs pinned with taskset to the first 1 or 2")
    args = parser.parse_args()
    try:
        args.sizes = [int(s) for s in args.sizes.split(",")]
    except ValueError:
        Fail(f"--sizes {args.sizes}: give whole MB, comma separated")
    args.kinds = args.kinds.split(",")
    unknown = [k for k in args.kinds if k not in [kind for kind, _, _ in KINDS]]
    if unknown:
        Fail(f"--kinds: no source kind {', '.join(unknown)}")
    if args.rounds < 1 or any(s < 1 for s in args.sizes):
        Fail("--rounds and every size must be 1 or more")
    return args


def main():
    args = ParseArgs()
    programs = {"A": os.path.abspath(args.a), "B": os.path.abspath(args.b)}
    for who, program in programs.items():
        if not os.access(program, os.X_OK):
            Fail(f"no program {who} at {program}")
    workDir = os.path.realpath(args.work)
    if MemoryBacked(workDir):
        Fail(f"the work folder {workDir} is in memory (tmpfs/ramfs): give --work or TMPDIR on a disk")
    os.makedirs(workDir, exist_ok=True)
    # Per size at most: two sources, two reference archives, an archive and a restored file.
    needed = 6 * max(args.sizes) * 1_000_000 + (1 << 30)
    if shutil.disk_usage(workDir).free < needed:
        Fail(f"{workDir} has less than {needed / 1e9:.1f} GB free")
    usable = sorted(os.sched_getaffinity(0))
    prefix = PinPrefix(args.cores, usable)

    print(f"load average before: {LoadAverage()}")
    print(f"usable cores: {len(usable)} (of {os.cpu_count()}); runs on: "
          + (" ".join(prefix) if prefix else f"all {len(usable)}"))
    for who, program in programs.items():
        print(f"{who}: {program} (sha256 {Digest(program)})")
    print(f"work folder {workDir}; sizes {args.sizes} MB; kinds {', '.join(args.kinds)}; rounds {args.rounds}")

    bases = {kind: make(BASE_SIZE) for kind, _, make in KINDS if kind in args.kinds}
    started = time.time()
    results = []
    stamp = time.strftime("%Y%m%d-%H%M%S")
    jsonPath = os.path.join(workDir, f"ab-{stamp}-cores-{args.cores}.json")
    try:
        for sizeMB in args.sizes:
            MeasureSize(programs, prefix, sizeMB, bases, workDir, args.rounds, results, args.kinds)
    finally:
        with open(jsonPath, "w") as f:
            json.dump({"programs": programs, "cores": args.cores, "usable cores": len(usable),
                       "pinned": prefix, "cases": results}, f, indent=1)

    PrintTable(results)
    print(f"\nAll archives of A and B identical; all restores equal to their source; "
          f"{time.time() - started:.0f} s")
    print(f"load average after: {LoadAverage()}")
    print(f"raw times: {jsonPath}")


if __name__ == "__main__":
    main()
