#!/usr/bin/env python3
"""The command line on a terminal: the progress line on standard error (and
its absence on anything else), the question before replacing a file, the
refusal to write or read archives on a terminal, and Ctrl-C.

The terminal is a pseudo-terminal; what the program writes on it is replayed
on a minimal screen (carriage return, line feed, backspace, printable text).

Usage: cli_terminal_test.py VEXLAN [TEST...]
"""

import fcntl
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_support as cs  # noqa: E402
from cli_support import Scratch  # noqa: E402

COLUMNS = 80
PROGRESS = re.compile(r"^(\S+): +(\d+)% (\d+\.\d) MB( (\d+\.\d) MB/s)?$")


class Screen:
    """Rows of text and a cursor, fed with what the program writes."""

    def __init__(self):
        self.rows = [""]
        self.col = 0
        self.raw = b""
        self.pictures = []  # the cursor's row each time a redraw ends

    def feed(self, data):
        self.raw += data
        for ch in data.decode("utf-8", "replace"):
            if ch == "\r":
                self.col = 0
                self.pictures.append(self.rows[-1])
            elif ch == "\n":
                self.rows.append("")
                self.col = 0
            elif ch == "\b":
                self.col = max(0, self.col - 1)
            elif ch >= " ":
                row = self.rows[-1].ljust(self.col)
                self.rows[-1] = row[:self.col] + ch + row[self.col + 1:]
                self.col += 1
            else:
                raise AssertionError("unexpected control character %r" % ch)

    def lines(self):
        lines = [row.rstrip() for row in self.rows]
        while lines and lines[-1] == "":
            lines.pop()
        return lines


def open_terminal():
    """A pseudo-terminal pair of COLUMNS columns: (controller, device)."""
    controller, device = pty.openpty()
    fcntl.ioctl(device, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
    return controller, device


def read_available(fd, screen, timeout):
    ready, _, _ = select.select([fd], [], [], timeout)
    if not ready:
        return False
    try:
        data = os.read(fd, 65536)
    except OSError:  # EIO: every holder of the device has closed it
        data = b""
    if not data:
        raise EOFError
    screen.feed(data)
    return True


class Session:
    """vexlan with the terminal as its controlling terminal and as its
    standard input, output and error."""

    def __init__(self, args, cwd, stdout_null=False):
        pid, fd = pty.fork()
        if pid == 0:
            try:
                os.chdir(cwd)
                if stdout_null:
                    os.dup2(os.open(os.devnull, os.O_WRONLY), 1)
                os.execv(cs.VEXLAN, [cs.VEXLAN] + args)
            finally:
                os._exit(127)
        self.pid = pid
        self.fd = fd
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", 24, COLUMNS, 0, 0))
        self.screen = Screen()

    def wait_for(self, pattern):
        deadline = time.monotonic() + cs.TIMEOUT
        while not re.search(pattern, self.screen.rows[-1]):
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                raise AssertionError("waited for %r; screen: %r" % (pattern, self.screen.lines()))
            try:
                read_available(self.fd, self.screen, 0.1)
            except EOFError:
                raise AssertionError("ended while waiting for %r: %r" % (pattern, self.screen.lines()))

    def type(self, text):
        os.write(self.fd, text.encode())

    def finish(self):
        deadline = time.monotonic() + cs.TIMEOUT
        while True:
            if time.monotonic() > deadline:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
                raise AssertionError("vexlan did not end: %r" % self.screen.lines())
            try:
                read_available(self.fd, self.screen, 0.1)
            except EOFError:
                break
        _, raw = os.waitpid(self.pid, 0)
        os.close(self.fd)
        if not os.WIFEXITED(raw):
            raise AssertionError("vexlan ended by signal %d" % os.WTERMSIG(raw))
        return os.WEXITSTATUS(raw)


class ProgressLine(unittest.TestCase):
    SIZE = 3_000_000

    def setUp(self):
        self.dir = Scratch()
        self.addCleanup(self.dir.remove)
        self.data = cs.text_bytes(self.SIZE, start=9)
        self.dir.write("big", self.data)

    def slow_run(self, args, stderr):
        """Runs vexlan with its output read slowly from a pipe, so that it
        lasts well beyond a tenth of a second; returns (status, output,
        what came on standard error when it is a pipe)."""
        proc = subprocess.Popen([cs.VEXLAN] + args, cwd=self.dir.path, stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=stderr)
        out = b""
        try:
            deadline = time.monotonic() + cs.TIMEOUT
            while True:
                self.assertLess(time.monotonic(), deadline, "vexlan did not end")
                chunk = proc.stdout.read1(32768)
                if not chunk:
                    break
                out += chunk
                time.sleep(0.03)
            err = proc.stderr.read() if proc.stderr is not None else None
            return proc.wait(cs.TIMEOUT), out, err
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            proc.stdout.close()
            if proc.stderr is not None:
                proc.stderr.close()

    def on_terminal(self, args):
        controller, device = open_terminal()
        screen = Screen()
        try:
            status, out, _ = self.slow_run(args, device)
            os.close(device)
            device = -1
            try:
                while read_available(controller, screen, 0.5):
                    pass
            except EOFError:
                pass
        finally:
            if device >= 0:
                os.close(device)
            os.close(controller)
        return status, out, screen

    def test_progress_is_redrawn_in_place_and_erased_at_the_end(self):
        for args, name, output in ((["-c", "big"], "big", None), (["-dc", "big.vxp"], "big.vxp", self.data)):
            with self.subTest(args=args):
                if output is not None:
                    self.dir.write("big.vxp", self.reference)
                status, out, screen = self.on_terminal(args)
                self.assertEqual(status, 0)
                self.assertEqual(out, output if output is not None else self.reference)
                # Nothing stays on the screen, and nothing ever left its one line.
                self.assertEqual(screen.lines(), [])
                self.assertEqual(len(screen.rows), 1)
                shown = [p.rstrip() for p in screen.pictures if PROGRESS.match(p.rstrip())]
                self.assertTrue(shown, screen.pictures)
                percents = [int(PROGRESS.match(p).group(2)) for p in shown]
                self.assertEqual(percents, sorted(percents))
                self.assertEqual({PROGRESS.match(p).group(1) for p in shown}, {name})
                for p in shown:
                    self.assertLess(len(p), COLUMNS)

    @property
    def reference(self):
        if not hasattr(self, "_reference"):
            ref = Scratch()
            try:
                ref.write("s", self.data)
                cs.dialogue("z", "s", "a", ref.path)
                self._reference = ref.read("a")
            finally:
                ref.remove()
        return self._reference

    def test_no_progress_with_quiet_or_off_a_terminal(self):
        status, out, screen = self.on_terminal(["-q", "-c", "big"])
        self.assertEqual((status, screen.raw), (0, b""))
        self.assertEqual(out, self.reference)
        with open(self.dir.file("errors"), "wb") as errors:
            for stderr in (subprocess.PIPE, errors):
                with self.subTest(stderr=stderr):
                    status, out, err = self.slow_run(["-c", "big"], stderr)
                    self.assertEqual(status, 0)
                    self.assertEqual(out, self.reference)
                    self.assertIn(err, (None, b""))
        self.assertEqual(self.dir.read("errors"), b"")

    def test_a_long_name_is_shortened_to_fit_the_line(self):
        long_name = "n" * 120
        os.rename(self.dir.file("big"), self.dir.file(long_name))
        status, _, screen = self.on_terminal(["-c", long_name])
        self.assertEqual(status, 0)
        self.assertEqual(len(screen.rows), 1)
        for picture in screen.pictures:
            self.assertLess(len(picture.rstrip()), COLUMNS)


class SharedTerminal(unittest.TestCase):
    """Standard output or standard input on the terminal that standard error
    is on: nothing is drawn into the restored text or in front of what is
    typed."""

    def setUp(self):
        self.dir = Scratch()
        self.addCleanup(self.dir.remove)

    def test_no_progress_into_text_restored_to_the_terminal(self):
        # Long enough on a terminal that the progress line would be redrawn.
        data = cs.text_bytes(2_000_000, start=13)
        self.dir.write("big", data)
        self.assertEqual(cs.run(["big"], self.dir.path).status, 0)
        session = Session(["-dc", "big.vxp"], self.dir.path)
        started = time.monotonic()
        self.assertEqual(session.finish(), 0)
        self.assertGreater(time.monotonic() - started, 0.2)
        # The terminal turns each line end into CR LF; nothing else is there.
        self.assertEqual(session.screen.raw.replace(b"\r\n", b"\n"), data)

    def test_progress_stays_when_the_output_is_a_file(self):
        # Standard output is the terminal but gets nothing: the progress line
        # of a FIFO read slowly is drawn as usual.
        os.mkfifo(self.dir.file("fifo"))
        session = Session(["-f", "-o", "out.vxp", "fifo"], self.dir.path)
        data = cs.text_bytes(400000, start=14)
        with open(self.dir.file("fifo"), "wb") as fifo:
            for i in range(0, len(data), 40000):
                fifo.write(data[i:i + 40000])
                fifo.flush()
                time.sleep(0.05)
        self.assertEqual(session.finish(), 0)
        self.assertIn(b"fifo: 0.", session.screen.raw)
        self.assertEqual(session.screen.lines(), [])

    def test_no_reading_note_while_standard_input_is_the_terminal(self):
        # Standard output elsewhere, so that only standard input is the terminal.
        session = Session(["-f", "-o", "typed.vxp", "-"], self.dir.path, stdout_null=True)
        session.type("typed at the terminal\r")
        time.sleep(0.3)
        session.type("\x04")
        self.assertEqual(session.finish(), 0)
        # The echo comes first, untouched; no "stdin: reading" was drawn.
        self.assertTrue(session.screen.raw.startswith(b"typed at the terminal\r\n"), session.screen.raw)
        self.assertNotIn(b"reading", session.screen.raw)
        restored = cs.run(["-dc", "typed.vxp"], self.dir.path)
        self.assertEqual(restored.out, b"typed at the terminal\n")


class Terminal(unittest.TestCase):
    def setUp(self):
        self.dir = Scratch()
        self.addCleanup(self.dir.remove)
        self.data = cs.text_bytes(20000)
        self.dir.write("notes", self.data)
        self.dir.write("notes.vxp", b"precious")

    def test_the_question_before_replacing_a_file(self):
        # The first character of the answer line decides; end of input is a no.
        for answer, status, kept in (("y", 0, False), ("Y", 0, False), ("yes", 0, False), ("n", 1, True),
                                     ("no", 1, True), (" y", 1, True), ("", 1, True), ("\x04", 1, True)):
            with self.subTest(answer=answer):
                self.dir.write("notes.vxp", b"precious")
                session = Session(["notes"], self.dir.path)
                session.wait_for(r"^vexlan: notes\.vxp already exists; overwrite \(y or n\)\? $")
                session.type(answer if answer == "\x04" else answer + "\r")
                self.assertEqual(session.finish(), status)
                if kept:
                    self.assertEqual(self.dir.read("notes.vxp"), b"precious")
                    self.assertIn("vexlan: notes.vxp: not overwritten", session.screen.lines())
                else:
                    self.assertEqual(self.dir.read("notes.vxp")[:4], b"VXPK")
                self.assertEqual(sorted(self.dir.names()), ["notes", "notes.vxp"])

    def test_force_asks_nothing(self):
        session = Session(["-f", "notes"], self.dir.path)
        self.assertEqual(session.finish(), 0)
        self.assertEqual(session.screen.lines(), [])
        self.assertEqual(self.dir.read("notes.vxp")[:4], b"VXPK")

    def test_archives_are_not_written_to_nor_read_from_a_terminal(self):
        for args, line in ((["-c", "notes"], "vexlan: stdout: archive not written to a terminal (-f writes it)"),
                           (["-"], "vexlan: stdout: archive not written to a terminal (-f writes it)"),
                           (["-d"], "vexlan: stdin: archive not read from a terminal (-f reads it)"),
                           (["-t"], "vexlan: stdin: archive not read from a terminal (-f reads it)")):
            with self.subTest(args=args):
                session = Session(args, self.dir.path)
                self.assertEqual(session.finish(), 1)
                self.assertEqual(session.screen.lines(), [line])
        # A restored file may go to the terminal.
        os.unlink(self.dir.file("notes.vxp"))
        cs.run(["notes"], self.dir.path)
        session = Session(["-dc", "notes.vxp"], self.dir.path)
        self.assertEqual(session.finish(), 0)

    def test_ctrl_c_while_reading_the_terminal_leaves_nothing(self):
        os.unlink(self.dir.file("notes.vxp"))
        session = Session(["-o", "typed.vxp", "-f", "-"], self.dir.path)
        session.type("a line typed at the terminal\r")
        deadline = time.monotonic() + cs.TIMEOUT
        while not cs.has_temporary_output(session.pid, self.dir.path):
            self.assertLess(time.monotonic(), deadline, "no temporary file appeared")
            try:
                read_available(session.fd, session.screen, 0.05)
            except EOFError:
                self.fail("ended early: %r" % session.screen.lines())
        session.type("\x03")
        self.assertEqual(session.finish(), 255)
        self.assertEqual(self.dir.names(), ["notes"])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cs.VEXLAN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
