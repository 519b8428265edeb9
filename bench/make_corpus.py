#!/usr/bin/env python3
"""Builds the benchmark corpus: four files of about 30 MB each.

  text.txt    licences, manual pages, documentation and C headers of this machine
  binary.elf  ELF programs from /usr/bin, concatenated
  random.bin  pseudo-random bytes from a fixed starting value (stored, not coded)
  signal.pcm  a smooth 8-bit signal with a little noise (packed with Variation)

The output depends only on the files installed on the machine: every list is
sorted and every generator starts from a fixed value. Existing corpus files of
the right size are kept, so a second run is instant (--force rebuilds).

Usage: make_corpus.py [DIR] [--size BYTES] [--force]
       (DIR defaults to build-bench/corpus)
"""

import argparse
import gzip
import math
import os
import random
import sys

DEFAULT_SIZE = 30_000_000
RNG_START = 20240613


def SortedFiles(top):
    """Regular files below top, in a fixed order, symbolic links skipped."""
    found = []
    for folder, subfolders, files in os.walk(top):
        subfolders.sort()
        for name in sorted(files):
            path = os.path.join(folder, name)
            if os.path.isfile(path) and not os.path.islink(path):
                found.append(path)
    return found


def ReadText(path):
    """The file's bytes (gzip members decompressed), or None if it is not text."""
    try:
        if path.endswith(".gz"):
            with gzip.open(path, "rb") as f:
                data = f.read()
        else:
            with open(path, "rb") as f:
                data = f.read()
    except (OSError, EOFError, gzip.BadGzipFile):
        return None
    if b"\0" in data[:8192]:
        return None
    return data


def Gather(paths, budget, accept=ReadText):
    """Concatenates accepted files until budget bytes are reached."""
    parts = []
    total = 0
    for path in paths:
        if total >= budget:
            break
        data = accept(path)
        if not data:
            continue
        parts.append(data)
        total += len(data)
    return b"".join(parts)


def MakeText(size):
    # A mix of prose, roff markup and C source, in fixed shares.
    pieces = [
        Gather(SortedFiles("/usr/share/common-licenses"), size // 10),
        Gather([p for p in SortedFiles("/usr/share/man") if p.endswith(".gz")], size * 4 // 10),
        Gather(SortedFiles("/usr/share/doc"), size * 2 // 10),
    ]
    rest = size - sum(len(p) for p in pieces)
    pieces.append(Gather([p for p in SortedFiles("/usr/include")
                          if p.endswith((".h", ".hpp", ".def", ".inc")) or "." not in os.path.basename(p)],
                         max(rest, 0)))
    data = b"".join(pieces)
    if len(data) < size:
        sys.exit(f"make_corpus: only {len(data)} bytes of text found, {size} wanted")
    return data[:size]


def ReadElf(path):
    try:
        with open(path, "rb") as f:
            if f.read(4) != b"\x7fELF":
                return None
            f.seek(0)
            return f.read()
    except OSError:
        return None


def MakeBinary(size):
    seen = set()
    paths = []
    for path in SortedFiles("/usr/bin"):
        key = os.stat(path).st_ino
        if key not in seen:  # hard links of one program count once
            seen.add(key)
            paths.append(path)
    data = Gather(paths, size, ReadElf)
    if len(data) < size:
        sys.exit(f"make_corpus: only {len(data)} bytes of ELF programs found, {size} wanted")
    return data[:size]


def MakeRandom(size):
    return random.Random(RNG_START).randbytes(size)


def MakeSignal(size):
    # A slow sum of sines (periods of thousands of samples) swinging over most
    # of the byte range, plus noise of 0 to 3: neighbouring samples differ by a
    # few steps, which the Variation model codes far better than Normal.
    period = 1_000_000
    wave = bytes(
        int(124 + 70 * math.sin(2 * math.pi * i / 4801) + 40 * math.sin(2 * math.pi * i / 77777 + 1.0)
            + 10 * math.sin(2 * math.pi * i / 997))
        for i in range(period))
    repeats = (size + period - 1) // period
    wave = (wave * repeats)[:size]
    rng = random.Random(RNG_START + 1)
    noiseOf = bytes([0, 1, 1, 2, 2, 3] * 43)[:256]  # uneven noise: 0 and 3 rarer
    noise = rng.randbytes(size).translate(noiseOf)
    return bytes(map(int.__add__, wave, noise))


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("dir", nargs="?", default="build-bench/corpus")
    parser.add_argument("--size", type=int, default=DEFAULT_SIZE, help="bytes per file (default 30000000)")
    parser.add_argument("--force", action="store_true", help="rebuild files that exist")
    args = parser.parse_args()
    os.makedirs(args.dir, exist_ok=True)
    makers = [("text.txt", MakeText), ("binary.elf", MakeBinary), ("random.bin", MakeRandom),
              ("signal.pcm", MakeSignal)]
    for name, make in makers:
        path = os.path.join(args.dir, name)
        if not args.force and os.path.isfile(path) and os.path.getsize(path) == args.size:
            print(f"{path}: kept")
            continue
        data = make(args.size)
        assert len(data) == args.size
        with open(path + ".part", "wb") as f:
            f.write(data)
        os.replace(path + ".part", path)
        print(f"{path}: {len(data)} bytes")


if __name__ == "__main__":
    main()
