#!/usr/bin/env python3
"""Holds docs/errors.md and docs/vexlan.1 to the code.

- Every call-site location in the code (MakeSite) has its row in the
  location tables of docs/errors.md, and every row there exists in the code.
- Every line the program writes (the literal texts passed to the console
  report helpers) is quoted in the manual page, with the file name in its
  place, and so are the fatal report's shape and the errno codes.
- The manual renders without a warning (groff -ww, and mandoc -Tlint where
  it is installed).

Usage: docs_test.py SOURCE_DIR
"""

import os
import re
import shutil
import subprocess
import sys
import unittest

ROOT = None
CODE_DIRS = ("app", "archive", "huffman", "platform")
TIMEOUT = 60  # seconds for one groff or mandoc run; only to detect a hang


def code_files(suffixes=(".cpp",)):
    for folder in CODE_DIRS:
        for name in sorted(os.listdir(os.path.join(ROOT, folder))):
            if name.endswith(suffixes):
                path = os.path.join(ROOT, folder, name)
                with open(path, encoding="utf-8") as f:
                    yield path, f.read()


def sites_in_code():
    sites = {}
    with open(os.path.join(ROOT, "platform/fatal.h"), encoding="utf-8") as f:
        named = dict(re.findall(r"constexpr uint16_t (\w+Module) = (0x[0-9A-Fa-f]+);", f.read()))
    for path, text in code_files((".cpp", ".h")):
        modules = dict(named)
        for name, module, offset in re.findall(
                r"constexpr Site (\w+) = MakeSite\((\w+), (0x[0-9A-Fa-f]+)\);", text):
            module = int(modules.get(module, module), 16)
            key = "%04X:%04X" % (module, int(offset, 16))
            sites.setdefault(key, []).append("%s %s" % (os.path.relpath(path, ROOT), name))
    return sites


def rendered_manual():
    env = dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200")
    out = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=180n", os.path.join(ROOT, "docs/vexlan.1")],
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, check=True,
                         timeout=TIMEOUT).stdout
    return " ".join(out.decode("utf-8").split())


def written_lines():
    """(before, after) pairs: the program writes before + name + after, or
    before alone when after is None."""
    lines = set()
    for path, text in code_files():
        if not path.startswith(os.path.join(ROOT, "app")) and not path.startswith(os.path.join(ROOT, "archive")):
            continue
        for before, after in re.findall(r'ReportLine\("([^"]*)", \w+, "([^"]*)"', text):
            lines.add((before, after))
        for before in re.findall(r'PlainLine\("([^"]*)", \w+\)', text):
            lines.add((before, ""))
        for call in ("ReportText", "Line", "ConsoleText", "AskName"):
            for literal in re.findall(r'\b' + call + r'\("([^"]+)"', text):
                lines.add((literal, None))
        for literal in re.findall(r'return "(Using [^"]*)"', text):
            lines.add((literal, None))
    return lines


class LocationTable(unittest.TestCase):
    def test_every_location_in_the_code_is_documented_and_no_other(self):
        code = sites_in_code()
        self.assertGreater(len(code), 30)  # the scan found the sites
        for key, where in code.items():
            self.assertEqual(len(where), 1, "location %s used twice: %s" % (key, where))
        with open(os.path.join(ROOT, "docs/errors.md"), encoding="utf-8") as f:
            documented = re.findall(r"^\| ([0-9A-F]{4}:[0-9A-F]{4}) \|", f.read(), re.M)
        self.assertEqual(len(documented), len(set(documented)), "a location documented twice")
        self.assertEqual(sorted(set(code) - set(documented)), [], "missing from docs/errors.md")
        self.assertEqual(sorted(set(documented) - set(code)), [], "documented but not in the code")


class Manual(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.text = rendered_manual()

    def test_every_written_line_is_quoted(self):
        lines = written_lines()
        self.assertGreater(len(lines), 15)  # the scan found the report calls
        for before, after in sorted(lines, key=str):
            with self.subTest(before=before, after=after):
                if after is None:
                    pattern = re.escape(" ".join(before.split()))
                else:
                    # The manual puts a word (name, source, archive...) for the file name.
                    pattern = re.escape(" ".join(before.split())) + r" ?\w+ ?" + re.escape(" ".join(after.split()))
                self.assertTrue(re.search(pattern, self.text), "not in the manual: " + pattern)

    def test_fatal_report_and_codes(self):
        self.assertIn("Runtime error NNN at SSSS:OOOO.", self.text)
        with open(os.path.join(ROOT, "platform/error_codes.cpp"), encoding="utf-8") as f:
            codes = {int(c) for c in re.findall(r"return (\d+);", f.read())}
        with open(os.path.join(ROOT, "platform/fatal.h"), encoding="utf-8") as f:
            codes |= {int(c) for c in re.findall(r"constexpr int \w+ = (\d+);", f.read())}
        self.assertGreater(len(codes), 8)
        for code in sorted(codes):
            self.assertTrue(re.search(r"RUNTIME ERRORS .* %03d [A-Z]" % code, self.text),
                            "code %03d not in the manual's RUNTIME ERRORS" % code)

    def test_renders_without_warnings(self):
        page = os.path.join(ROOT, "docs/vexlan.1")
        for device in ("utf8", "ascii", "ps"):
            result = subprocess.run(["groff", "-man", "-T" + device, "-ww", "-z", page],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=TIMEOUT)
            self.assertEqual((result.returncode, result.stderr.decode()), (0, ""), device)
        if shutil.which("mandoc") is None:
            print("mandoc not installed: lint skipped", file=sys.stderr)
            return
        result = subprocess.run(["mandoc", "-Tlint", page], stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                timeout=TIMEOUT)
        self.assertEqual((result.returncode, result.stdout.decode()), (0, ""))


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    ROOT = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
