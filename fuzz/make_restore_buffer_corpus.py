#!/usr/bin/env python3
"""Writes the starting corpus of the restore_buffer fuzz target.

    fuzz/make_restore_buffer_corpus.py fuzz/corpus/restore_buffer
    fuzz/make_restore_buffer_corpus.py --check fuzz/corpus/restore_buffer

The archives are built here byte by byte from the layout of docs/format.md
(its worked examples), so no packer is needed; the damaged ones are such
archives with one change. --check compares the directory with what would be
written and exits 1 on any difference.
"""
import struct
import sys
from pathlib import Path


def coded(method, counts, size, stream):
    table = bytearray(1024)
    for symbol, count in counts.items():
        struct.pack_into("<i", table, 4 * symbol, count)
    return b"VXPK" + struct.pack("<H", method) + bytes(table) + struct.pack("<i", size) + bytes(stream)


def stored(data):
    return b"VXPK\x02\x00" + data


# "BACADAEBC" and 1471 'A': codes A 0, B 11, C 100, D 1010, E 1011.
TEXT_COUNTS = {0x41: 1474, 0x42: 2, 0x43: 2, 0x44: 1, 0x45: 1}
TEXT_STREAM = bytes([0xD1, 0x4B, 0xE0]) + bytes(184)
TEXT = coded(0, TEXT_COUNTS, 1480, TEXT_STREAM)


def changed(archive, offset, value):
    b = bytearray(archive)
    b[offset] = value
    return bytes(b)


def with_count(symbol, count, size=1480):
    counts = dict(TEXT_COUNTS)
    counts[symbol] = count
    return coded(0, counts, size, TEXT_STREAM)


def corpus():
    return {
        "stored-empty": stored(b""),
        "stored-text": stored(b"hello\n"),
        "normal-lone-1285": coded(0, {0x41: 1285}, 1285, b"\x00"),
        "variation-ramp-3000": coded(1, {0xFF: 3000}, 3000, b"\x00"),
        "normal-text-1480": TEXT,
        "padding-decodes-last-a": with_count(0x41, 1475, 1481),
        "cut-stream": TEXT[:-100],
        "no-stream": TEXT[:1034],
        "one-byte-more": TEXT + b"\x00",
        "padding-bit-set": changed(TEXT, len(TEXT) - 1, 0x01),
        "flipped-stream-bit": changed(TEXT, 1034 + 50, 0x80),
        "raised-count": with_count(0x41, 1475),
        "negative-size": coded(0, TEXT_COUNTS, -1, TEXT_STREAM),
        "lone-leaf-huge-size": coded(0, {0x41: 0x7FFFFFFF}, 0x7FFFFFFF, b"\x00"),
        "cut-head-5": TEXT[:5],
        "cut-counts-600": TEXT[:600],
        "bad-signature": b"VXPQ" + TEXT[4:],
        "method-3": changed(TEXT, 4, 3),
        "method-256": changed(changed(TEXT, 4, 0), 5, 1),
    }


def main(argv):
    check = len(argv) == 3 and argv[1] == "--check"
    if len(argv) != 2 and not check:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    directory = Path(argv[-1])
    files = corpus()
    if check:
        present = {p.name for p in directory.iterdir()} if directory.is_dir() else set()
        wrong = sorted(n for n, b in files.items() if n not in present or (directory / n).read_bytes() != b)
        extra = sorted(present - set(files))
        for name in wrong:
            print(f"{directory / name}: missing or other bytes than the generator writes", file=sys.stderr)
        for name in extra:
            print(f"{directory / name}: not written by the generator", file=sys.stderr)
        print(f"{len(files)} corpus files, {len(wrong) + len(extra)} differ")
        return 1 if wrong or extra else 0
    directory.mkdir(parents=True, exist_ok=True)
    for name, data in files.items():
        (directory / name).write_bytes(data)
    print(f"{len(files)} files written to {directory}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
