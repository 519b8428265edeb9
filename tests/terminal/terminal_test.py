#!/usr/bin/env python3
"""The dialogue as a person sees it on a real terminal.

Runs vexlan in a pseudo-terminal (the pty is its controlling terminal, so
the line discipline echoes the typing and turns Ctrl-C into SIGINT), types
the answers one key at a time, and replays the output on a minimal screen:
carriage return, line feed, backspace and printable UTF-8, 80 columns with
wrapping. The checks are on the screen's lines, and on the gauge line's
pictures as it is redrawn in place.

Usage: terminal_test.py VEXLAN
"""

import codecs
import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest

VEXLAN = None
COLUMNS = 80
FILLED = "\u25a0"
TIMEOUT = 30  # seconds; only to detect a hang


class Screen:
    """Rows of characters and a cursor; rows are never scrolled away."""

    def __init__(self):
        self.rows = [[]]
        self.row = 0
        self.col = 0
        self.decoder = codecs.getincrementaldecoder("utf-8")()
        self.gauge_pictures = []  # (row, text) each time a gauge's "]" is drawn

    def feed(self, data):
        for ch in self.decoder.decode(data):
            self.put(ch)

    def put(self, ch):
        if ch == "\r":
            self.col = 0
        elif ch == "\n":
            self.row += 1
        elif ch == "\b":
            self.col = max(0, self.col - 1)
        elif ch >= " " and ch != "\x7f":
            if self.col == COLUMNS:
                self.row += 1
                self.col = 0
            self.ensure_row()
            line = self.rows[self.row]
            line.extend(" " * (self.col + 1 - len(line)))
            line[self.col] = ch
            self.col += 1
            if ch == "]" and self.text(self.row).startswith("Working ["):
                self.gauge_pictures.append((self.row, self.text(self.row)))
        else:
            raise AssertionError("unexpected control character %r" % ch)
        self.ensure_row()

    def ensure_row(self):
        while len(self.rows) <= self.row:
            self.rows.append([])

    def text(self, row, strip=True):
        text = "".join(self.rows[row])
        return text.rstrip() if strip else text

    def lines(self):
        return [self.text(r) for r in range(len(self.rows))]


class Session:
    """vexlan on a pseudo-terminal of its own."""

    def __init__(self, cwd):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                os.execv(VEXLAN, [VEXLAN])
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        self.screen = Screen()
        self.status = None

    def pump(self, timeout):
        ready, _, _ = select.select([self.fd], [], [], timeout)
        if not ready:
            return False
        try:
            data = os.read(self.fd, 4096)
        except OSError:  # EIO: the program has ended and closed the terminal
            data = b""
        if not data:
            raise EOFError
        self.screen.feed(data)
        return True

    def wait_for(self, pattern, below=-1):
        """Reads until the cursor's line, below row `below`, matches pattern."""
        deadline = time.monotonic() + TIMEOUT
        while self.screen.row <= below or not re.search(pattern, self.screen.text(self.screen.row, strip=False)):
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("waited for %r; screen:\n%s" % (pattern, "\n".join(self.screen.lines())))
            try:
                self.pump(0.2)
            except EOFError:
                self.stop()
                raise AssertionError("ended while waiting for %r; screen:\n%s"
                                     % (pattern, "\n".join(self.screen.lines())))

    def stop(self):
        """Ends the program if it still runs: a failed check leaves no child behind."""
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            _, self.status = os.waitpid(self.pid, 0)
            os.close(self.fd)

    def type(self, text):
        for ch in text:
            os.write(self.fd, ch.encode())
            time.sleep(0.005)

    def answer(self, text, next_question):
        """Types an answer line and waits for the next question on a later line."""
        row = self.screen.row
        self.type(text + "\r")
        self.wait_for(next_question, below=row)

    def finish(self):
        """Reads to the end and returns the exit status."""
        deadline = time.monotonic() + TIMEOUT
        while True:
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("vexlan did not end")
            try:
                self.pump(0.2)
            except EOFError:
                break
        # The terminal is closed; the program ends right after, or is ended.
        while True:
            pid, raw = os.waitpid(self.pid, os.WNOHANG)
            if pid == self.pid:
                break
            if time.monotonic() > deadline:
                self.stop()
                raise AssertionError("vexlan closed its terminal but did not end")
            time.sleep(0.01)
        self.status = raw
        os.close(self.fd)
        self.assert_exited(raw)
        return os.WEXITSTATUS(raw)

    @staticmethod
    def assert_exited(raw):
        if not os.WIFEXITED(raw):
            raise AssertionError("vexlan was killed by signal %d" % os.WTERMSIG(raw))


def some_text(size):
    """Readable, compressible lines: several 10000-byte blocks of them."""
    words = b"the archive keeps one file packed with a static code of its counts".split()
    out = bytearray()
    n = 0
    while len(out) < size:
        out += b" ".join(words[(n + k) % len(words)] for k in range(7 + n % 5)) + b"\n"
        n += 1
    return bytes(out[:size])


def cells(picture):
    inside = picture[len("Working ["):-1]
    return inside.count(FILLED)


class TerminalDialogue(unittest.TestCase):
    SIZE = 45000  # five blocks: positions 10000, 20000, 30000, 40000, 45000

    def setUp(self):
        self.work = tempfile.TemporaryDirectory()
        self.dir = self.work.name
        self.source = some_text(self.SIZE)
        with open(os.path.join(self.dir, "notes.txt"), "wb") as f:
            f.write(self.source)

    def tearDown(self):
        self.work.cleanup()

    def dialogue(self, letter, source, destination):
        session = Session(self.dir)
        session.wait_for(r"^Zip or Unzip \(Z/U\) \? $")
        session.answer("x", r"^Zip or Unzip \(Z/U\) \? $")  # a wrong answer: asked again
        session.answer(letter, r"^Source file \? $")
        session.answer(source, r"^Destination file \? $")
        session.type(destination + "\r")
        return session, session.finish()

    def gauge_line(self, screen, lines):
        rows = {row for row, _ in screen.gauge_pictures}
        self.assertEqual(len(rows), 1, "the gauge moved between lines: %s" % screen.gauge_pictures)
        row = rows.pop()
        self.assertEqual(lines[row], "Working [" + FILLED * 10 + "]")
        return [cells(picture) for _, picture in screen.gauge_pictures]

    def test_packing_as_a_person_sees_it(self):
        session, status = self.dialogue("z", "notes.txt", "notes.vxp")
        self.assertEqual(status, 0)
        lines = session.screen.lines()
        while lines and lines[-1] == "":
            lines.pop()
        expected = [
            "",
            "=== Vexlan compressor ===",
            "",
            "Zip or Unzip (Z/U) ? x",
            "Zip or Unzip (Z/U) ? z",
            "Source file ? notes.txt",
            "Destination file ? notes.vxp",
            "",
            "Packing...",
            "Source      : notes.txt",
            "Destination : notes.vxp",
            "Trying normal method...",
            "Trying variation method...",
            "Using normal method...",
            "Working [" + FILLED * 10 + "]",
            "RATE",
            "",
            "=== Thanks for trying ===",
        ]
        self.assertEqual(len(lines), len(expected), "\n".join(lines))
        rate = lines[expected.index("RATE")]
        self.assertRegex(rate, r"^Taux : \d\d\.\d\d %$")
        lines[expected.index("RATE")] = "RATE"
        self.assertEqual(lines, expected)
        # Drawn blank, then redrawn in place after each of the five blocks.
        self.assertEqual(self.gauge_line(session.screen, session.screen.lines()), [0, 2, 4, 6, 8, 10])
        # The rate that is shown is the archive's.
        archive_size = os.path.getsize(os.path.join(self.dir, "notes.vxp"))
        self.assertEqual(float(rate.split()[2]), round(100 - 100 * archive_size / self.SIZE, 2))

    def test_unpacking_restores_with_the_gauge_over_the_archive(self):
        packed = subprocess.run([VEXLAN], input=b"z\nnotes.txt\nnotes.vxp\n", cwd=self.dir,
                                stdout=subprocess.DEVNULL, timeout=TIMEOUT)
        self.assertEqual(packed.returncode, 0)
        session, status = self.dialogue("U", "notes.vxp", "restored.txt")
        self.assertEqual(status, 0)
        lines = session.screen.lines()
        self.assertIn("Unpacking...", lines)
        pictures = self.gauge_line(session.screen, lines)
        self.assertEqual(pictures[0], 0)
        self.assertEqual(pictures[-1], 10)
        self.assertEqual(pictures, sorted(pictures))
        self.assertEqual(lines[-1] if lines[-1] else lines[-2], "=== Thanks for trying ===")
        with open(os.path.join(self.dir, "restored.txt"), "rb") as f:
            self.assertEqual(f.read(), self.source)


class CtrlC(unittest.TestCase):
    CASES = [
        # (answer lines typed first, then a part of a line, the line on screen then)
        ([], "", r"^Zip or Unzip \(Z/U\) \? $"),
        ([("z", r"^Source file \? $")], "", r"^Source file \? $"),
        ([("z", r"^Source file \? $"), ("notes.txt", r"^Destination file \? $")], "half a na",
         r"^Destination file \? half a na$"),
    ]

    def test_ctrl_c_at_a_question_ends_with_255_and_no_message(self):
        with tempfile.TemporaryDirectory() as work:
            for lines, part, question in self.CASES:
                with self.subTest(lines=[line for line, _ in lines], part=part):
                    session = Session(work)
                    session.wait_for(r"^Zip or Unzip \(Z/U\) \? $")
                    for line, next_question in lines:
                        session.answer(line, next_question)
                    session.type(part)
                    session.wait_for(question)
                    before = session.screen.lines()
                    question_line = session.screen.text(session.screen.row, strip=False)
                    session.type("\x03")
                    status = session.finish()
                    self.assertEqual(status, 255)
                    after = session.screen.lines()
                    while after and after[-1] == "":
                        after.pop()
                    # Only the terminal's own echo of the key may follow.
                    self.assertEqual(after[:-1], before[:-1])
                    self.assertIn(after[-1], (question_line.rstrip(), question_line + "^C"))
                    self.assertEqual(os.listdir(work), [])


if __name__ == "__main__":
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    VEXLAN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"])
