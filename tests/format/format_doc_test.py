#!/usr/bin/env python3
"""Holds docs/format.md to the program.

Every fenced `archive` block of the document is a source and the archive
bytes that vexlan must write for it; every `codes` block is a count table and
codes of its tree. For each archive block the source is packed by the real
program through a pipe and the archive compared byte for byte, the archive is
unpacked again, and the independent reference writer (vxp_reference.py,
written from the document) must give the same bytes too. A few generated
sources, 256-leaf trees among them, compare the program with the reference
beyond the document's examples.

Usage: format_doc_test.py VEXLAN FORMAT_MD
"""

import os
import random
import re
import subprocess
import sys
import tempfile
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import vxp_reference as ref  # noqa: E402

VEXLAN = None
DOC = None

METHOD_LINES = {
    0: b"Using normal method...",
    1: b"Using variation method...",
    2: b"Using non-compression method...",
}


# ---------------------------------------------------------------- document


def fenced_blocks(text, kind):
    return re.findall(r"^```" + kind + r"\n(.*?)^```", text, re.M | re.S)


def strip_comment(line):
    return line.split(";", 1)[0].strip()


def parse_source(expression):
    """'empty', "text", XX, XX..YY, ( ... ), * N and + (see docs/format.md 8)."""
    tokens = re.findall(r'"[^"]*"|\.\.|[()*+]|[0-9A-Za-z]+', expression)
    position = 0

    def peek():
        return tokens[position] if position < len(tokens) else None

    def take():
        nonlocal position
        position += 1
        return tokens[position - 1]

    def sequence():
        out = bytearray()
        while peek() not in (None, ")"):
            if peek() == "+":
                take()
                continue
            out += item()
        return bytes(out)

    def item():
        part = atom()
        if peek() == "*":
            take()
            part = part * int(take())
        return part

    def atom():
        token = take()
        if token == "(":
            inner = sequence()
            assert take() == ")", expression
            return inner
        if token == "empty":
            return b""
        if token.startswith('"'):
            return token[1:-1].encode("ascii")
        first = int(token, 16)
        if peek() == "..":
            take()
            return bytes(range(first, int(take(), 16) + 1))
        return bytes([first])

    data = sequence()
    assert position == len(tokens), "unparsed source: " + expression
    return data


def parse_counts(description):
    """'41=5 00..03=7 00..FF=s+1' -> 256 counts."""
    counts = [0] * 256
    for field in description.replace(",", " ").split():
        symbols, value = field.split("=")
        first, _, last = symbols.partition("..")
        for s in range(int(first, 16), int(last or first, 16) + 1):
            counts[s] = s + int(value[2:]) if value.startswith("s+") else int(value)
    return counts


def parse_archive_block(block):
    """-> (source bytes, method, archive bytes)."""
    lines = [strip_comment(line) for line in block.splitlines()]
    lines = [line for line in lines if line]
    fields = {}
    while lines and re.match(r"^[a-z]+:", lines[0]):
        key, value = lines.pop(0).split(":", 1)
        fields[key] = value.strip()
    archive = bytearray()
    ended = False
    for line in lines:
        offset, content = line.split(None, 1)
        assert not ended, "bytes after end: " + line
        assert int(offset, 16) == len(archive), "offset %s, expected %04X" % (offset, len(archive))
        if content == "end":
            ended = True
        elif content.startswith("counts:"):
            archive += b"".join(ref.le32(c) for c in parse_counts(content[len("counts:"):]))
        elif "*" in content:
            byte, times = content.split("*")
            archive += bytes([int(byte, 16)]) * int(times)
        else:
            archive += bytes(int(b, 16) for b in content.split())
    assert ended, "archive block without end"
    return parse_source(fields["source"]), int(fields["method"]), bytes(archive)


def parse_codes_block(block):
    lines = [strip_comment(line) for line in block.splitlines()]
    lines = [line for line in lines if line]
    assert lines[0].startswith("counts:")
    counts = parse_counts(lines[0][len("counts:"):])
    codes = {int(s, 16): code for s, code in (line.split() for line in lines[1:])}
    return counts, codes


# ---------------------------------------------------------------- program


def run_vexlan(answers, cwd):
    result = subprocess.run([VEXLAN], input=answers, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, cwd=cwd, timeout=60)
    return result.returncode, result.stdout


def program_pack(data):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "source"), "wb") as f:
            f.write(data)
        status, out = run_vexlan(b"z\nsource\narchive.vxp\n", work)
        with open(os.path.join(work, "archive.vxp"), "rb") as f:
            return status, out, f.read()


def program_unpack(archive):
    with tempfile.TemporaryDirectory() as work:
        with open(os.path.join(work, "archive.vxp"), "wb") as f:
            f.write(archive)
        status, out = run_vexlan(b"u\narchive.vxp\nrestored\n", work)
        with open(os.path.join(work, "restored"), "rb") as f:
            return status, out, f.read()


FAREWELL = b"\r\n=== Thanks for trying ===\r\n"


# ---------------------------------------------------------------- tests


class DocumentedArchives(unittest.TestCase):
    def setUp(self):
        with open(DOC, encoding="utf-8") as f:
            self.text = f.read()

    def test_document_has_examples(self):
        # Without this, a renamed fence would make every other test pass empty.
        self.assertGreaterEqual(len(fenced_blocks(self.text, "archive")), 4)
        self.assertGreaterEqual(len(fenced_blocks(self.text, "codes")), 4)

    def test_program_writes_the_documented_bytes(self):
        for block in fenced_blocks(self.text, "archive"):
            source, method, archive = parse_archive_block(block)
            with self.subTest(source=block.splitlines()[0]):
                status, out, written = program_pack(source)
                self.assertEqual(status, 0)
                self.assertTrue(out.endswith(FAREWELL), out[-200:])
                self.assertIn(b"\r\n" + METHOD_LINES[method] + b"\r\n", out)
                self.assertEqual(written.hex(" "), archive.hex(" "))

    def test_program_restores_the_documented_archives(self):
        for block in fenced_blocks(self.text, "archive"):
            source, _, archive = parse_archive_block(block)
            with self.subTest(source=block.splitlines()[0]):
                status, out, restored = program_unpack(archive)
                self.assertEqual(status, 0)
                self.assertNotIn(b"Error", out)
                self.assertEqual(restored, source)

    def test_reference_agrees_with_the_document(self):
        for block in fenced_blocks(self.text, "archive"):
            source, method, archive = parse_archive_block(block)
            with self.subTest(source=block.splitlines()[0]):
                self.assertEqual(ref.pack(source), (archive, method))
                self.assertEqual(ref.unpack(archive), source)

    def test_documented_codes(self):
        for block in fenced_blocks(self.text, "codes"):
            counts, codes = parse_codes_block(block)
            with self.subTest(counts=block.splitlines()[0]):
                built = ref.assign_codes(ref.build_tree(counts))
                self.assertEqual({s: built[s] for s in codes}, codes)


class ProgramAgainstReference(unittest.TestCase):
    """Sources beyond the document's examples, made from a fixed start."""

    def sources(self):
        rng = random.Random(1993)
        skewed = bytes(min(255, int(rng.expovariate(0.05))) for _ in range(30000)) + bytes(range(256))
        every_symbol = bytes(range(256)) + bytes(
            rng.randrange(256) if rng.random() < 0.3 else 0x20 for _ in range(4000))
        words = b" ".join(rng.choice([b"the", b"archive", b"tree", b"counts", b"of", b"a"])
                          for _ in range(5000))
        drifting, value = bytearray(), 100
        for _ in range(25000):
            value = (value + rng.choice((-2, -1, 1, 1, 2))) % 256
            drifting.append(value)
        return {
            "skewed, 256 symbols, three blocks": skewed,
            "all 256 symbols, one dominant": every_symbol,
            "words": words,
            "slow drift (Variation)": bytes(drifting),
            "exactly one block": words[:10000],
        }

    def test_same_archive_bytes(self):
        for name, source in self.sources().items():
            with self.subTest(name):
                expected, method = ref.pack(source)
                status, _, written = program_pack(source)
                self.assertEqual(status, 0)
                self.assertEqual(len(written), len(expected))
                self.assertEqual(written, expected, "first difference at %d" % next(
                    (i for i, (a, b) in enumerate(zip(written, expected)) if a != b), -1))
                self.assertEqual(ref.unpack(written), source)

    def test_methods_are_all_exercised(self):
        # The generated sources are meant to cover both coded methods and a
        # 256-leaf tree; if a change made them all stored, the test above
        # would prove little.
        methods = set()
        leaves = 0
        for source in self.sources().values():
            archive, method = ref.pack(source)
            methods.add(method)
            if method != ref.NON_COMPRESSION:
                counts = [int.from_bytes(archive[6 + 4 * s:10 + 4 * s], "little") for s in range(256)]
                leaves = max(leaves, sum(1 for c in counts if c > 0))
        self.assertEqual(methods, {ref.NORMAL, ref.VARIATION})
        self.assertEqual(leaves, 256)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    VEXLAN = os.path.abspath(sys.argv[1])
    DOC = os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"])
