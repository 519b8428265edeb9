"""Running the built program with arguments, for the command-line tests.

Every child process runs under a timeout (a hang, not a speed limit) and in
a scratch directory under TMPDIR (else /tmp) that the test removes.
"""

import os
import random
import shutil
import subprocess
import tempfile
import time
import unittest

VEXLAN = None  # set by the test's main
TIMEOUT = 60  # seconds


class Result:
    def __init__(self, status, out, err):
        self.status = status
        self.out = out
        self.err = err

    def __repr__(self):
        return "status %r, stdout %r, stderr %r" % (self.status, (self.out or b"")[:200], self.err[:400])


def run(args, cwd, stdin=b"", env=None, preexec_fn=None, stdin_file=None, stdout_file=None):
    """Runs vexlan with args; stdin is bytes, or stdin_file an open file."""
    full_env = dict(os.environ)
    full_env.update(env or {})
    proc = subprocess.run([VEXLAN] + list(args), cwd=cwd, env=full_env, preexec_fn=preexec_fn,
                          input=None if stdin_file is not None else stdin,
                          stdin=stdin_file, stdout=stdout_file if stdout_file is not None else subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=TIMEOUT)
    return Result(proc.returncode, proc.stdout, proc.stderr.decode("utf-8", "replace"))


def dialogue(operation, source, destination, cwd):
    """The dialogue's own run: its archive (or restored file) is the reference."""
    answers = ("%s\n%s\n%s\n" % (operation, source, destination)).encode()
    proc = subprocess.run([VEXLAN], cwd=cwd, input=answers, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT)
    assert proc.returncode == 0, proc.stdout
    return proc.stdout


def has_temporary_output(pid, directory):
    """Whether process pid holds its temporary output in directory open: a
    named .vexlan.XXXXXX, or an unnamed file (O_TMPFILE), which /proc shows
    as "directory/#INODE (deleted)"."""
    directory = os.path.realpath(directory)
    try:
        fds = os.listdir("/proc/%d/fd" % pid)
    except FileNotFoundError:
        return False
    for fd in fds:
        try:
            target = os.readlink("/proc/%d/fd/%s" % (pid, fd))
        except OSError:
            continue
        if target.startswith(os.path.join(directory, ".vexlan.")) or target.startswith(os.path.join(directory, "#")):
            return True
    return False


class Scratch:
    """A fresh directory under TMPDIR, removed at the end."""

    def __init__(self):
        self.path = tempfile.mkdtemp(prefix="vexlan-cli-")

    def file(self, name):
        return os.path.join(self.path, name)

    def write(self, name, data):
        with open(self.file(name), "wb") as f:
            f.write(data)
        return self.file(name)

    def read(self, name):
        with open(self.file(name), "rb") as f:
            return f.read()

    def names(self):
        return sorted(os.listdir(self.path))

    def remove(self):
        shutil.rmtree(self.path, ignore_errors=True)


def temporaries(names):
    """The hidden temporary outputs among names."""
    return [n for n in names if n.startswith(".vexlan.")]


class Case(unittest.TestCase):
    """A test with a scratch directory of its own, removed after it."""

    def setUp(self):
        self.dir = Scratch()
        self.addCleanup(self.dir.remove)

    def run_ok(self, args, **kw):
        result = run(args, self.dir.path, **kw)
        self.assertEqual(result.status, 0, result)
        return result

    def run_fails(self, args, message, **kw):
        """Status 1, and message among the lines on standard error."""
        result = run(args, self.dir.path, **kw)
        self.assertEqual(result.status, 1, result)
        self.assertIn(message, result.err.splitlines(), result)
        return result

    def started(self, args, first, env=None):
        """vexlan reading a pipe that stays open after first, once its
        temporary output is open; killed at the end of the test if it still
        runs."""
        proc = subprocess.Popen([VEXLAN] + args, cwd=self.dir.path, stdin=subprocess.PIPE,
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                env=dict(os.environ, **(env or {})))
        self.addCleanup(lambda: (proc.poll() is None and proc.kill(), proc.wait(), proc.stdin.close(),
                                 proc.stderr.close()))
        proc.stdin.write(first)
        proc.stdin.flush()
        deadline = time.monotonic() + TIMEOUT
        while not has_temporary_output(proc.pid, self.dir.path):
            self.assertLess(time.monotonic(), deadline, "no temporary output appeared")
            time.sleep(0.01)
        return proc

    def reference_archive(self, data):
        """The archive the dialogue writes for data."""
        ref = Scratch()
        try:
            ref.write("source", data)
            dialogue("z", "source", "archive", ref.path)
            return ref.read("archive")
        finally:
            ref.remove()


# Deterministic sources: text that Normal codes best, a slow walk that
# Variation codes best, noise that is stored.
def text_bytes(n, start=1):
    rng = random.Random(start)
    words = b"the archive keeps one file packed with a static code of its counts".split()
    out = bytearray()
    while len(out) < n:
        out += b" ".join(rng.choice(words) for _ in range(rng.randint(4, 11))) + b"\n"
    return bytes(out[:n])


def walk_bytes(n, start=2):
    rng = random.Random(start)
    out = bytearray()
    value = 128
    for _ in range(n):
        value = (value + rng.choice((-1, 0, 0, 1))) & 0xFF
        out.append(value)
    return bytes(out)


def noise_bytes(n, start=3):
    rng = random.Random(start)
    return bytes(rng.getrandbits(8) for _ in range(n))


SOURCES = [
    # (name, bytes, method word of its archive)
    ("empty", b"", 2),
    ("one-byte", b"x", 2),
    ("text-1284", text_bytes(1284), 2),
    ("text", text_bytes(45000), 0),
    ("text-10000", text_bytes(10000), 0),
    ("walk", walk_bytes(30000), 1),
    ("noise", noise_bytes(20000), 2),
    ("all-equal", b"\0" * 2000, 0),
]


def ordinary_user():
    """A preexec_fn that drops to nobody when the tests run as root, or None
    when they already run as an ordinary user."""
    if os.getuid() != 0:
        return None

    def drop():
        os.setgroups([])
        os.setgid(65534)
        os.setuid(65534)
    return drop
