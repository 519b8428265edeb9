#!/usr/bin/env python3
"""The command line, run from outside through files, pipes and standard
streams: options, archives equal to the dialogue's, refusals, metadata,
several files, -t and -l, and failures that leave nothing behind.

Usage: cli_test.py VEXLAN [TEST...]
"""

import os
import random
import re
import resource
import signal
import stat
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_support as cs  # noqa: E402
from cli_support import SOURCES, run  # noqa: E402

HEAD = 6
CODED_HEAD = 1034


class Case(cs.Case):
    def packed(self, data, name="source"):
        self.dir.write(name, data)
        self.run_ok([name])
        return self.dir.read(name + ".vxp")


class Options(Case):
    def test_help_and_version(self):
        for args in (["--help"], ["-h"], ["--he"], ["-h", "-z"], ["-hV"], ["-h", "--bad"]):
            with self.subTest(args=args):
                result = self.run_ok(args)
                self.assertTrue(result.out.startswith(b"Usage: vexlan [OPTION]... [FILE]...\n"), result)
                self.assertEqual(result.err, "")
        for args in (["--version"], ["-V"], ["--vers"], ["-Vh"]):
            with self.subTest(args=args):
                result = self.run_ok(args)
                self.assertRegex(result.out.decode(), r"^vexlan \d+\.\d+\.\d+\n$")
        self.assertEqual(self.dir.names(), [])

    def test_every_option_is_in_the_help(self):
        text = self.run_ok(["--help"]).out.decode()
        for option in ("-z, --compress", "-d, --decompress", "-u, --uncompress", "-c, --stdout",
                       "-o, --output=NAME", "-k, --keep", "--rm", "-f, --force", "-t, --test", "-l, --list",
                       "-T, --threads=N", "-q, --quiet", "-v, --verbose", "-h, --help", "-V, --version"):
            self.assertIn(option, text)

    USAGE_ERRORS = [
        (["-x"], "vexlan: invalid option -- 'x'"),
        (["--frobnicate"], "vexlan: unrecognized option '--frobnicate'"),
        (["--ver"], "vexlan: option '--ver' is ambiguous"),
        (["-T"], "vexlan: option requires a value -- 'T'"),
        (["--threads"], "vexlan: option '--threads' requires a value"),
        (["-T", "two"], "vexlan: invalid number of threads 'two'"),
        (["-T-1"], "vexlan: invalid number of threads '-1'"),
        (["--threads=4x"], "vexlan: invalid number of threads '4x'"),
        (["--force=yes", "a"], "vexlan: option '--force' takes no value"),
        (["-o"], "vexlan: option requires a value -- 'o'"),
        (["-o", "x", "a", "b"], "vexlan: -o names one output, for one FILE"),
        (["-o", "x", "-c", "a"], "vexlan: -o and -c name two outputs; give one"),
        (["-t", "-o", "x", "a"], "vexlan: -o names an output, but -t and -l write none"),
        (["-o", "", "a"], "vexlan: -o needs a name"),
    ]

    def test_usage_errors_end_with_status_1_and_do_nothing(self):
        self.dir.write("a", b"some text")
        for args, message in self.USAGE_ERRORS:
            with self.subTest(args=args):
                result = self.run_fails(args, message)
                self.assertEqual(result.err.splitlines()[-1], "Try 'vexlan --help' for more information.")
                self.assertEqual(result.out, b"")
                self.assertEqual(self.dir.names(), ["a"])

    def test_double_dash_ends_the_options(self):
        self.dir.write("-v", b"a file whose name looks like an option")
        result = self.run_ok(["--", "-v"])
        self.assertEqual(result.err, "")  # not verbose: -v was a name
        self.assertEqual(self.dir.read("-v.vxp"), self.reference_archive(b"a file whose name looks like an option"))

    def test_options_after_the_files_count_too(self):
        self.dir.write("a", cs.text_bytes(3000))
        self.run_ok(["a", "-c", "-q"], stdout_file=open(self.dir.file("out"), "wb"))
        self.assertEqual(self.dir.read("out"), self.reference_archive(cs.text_bytes(3000)))
        self.assertFalse(os.path.exists(self.dir.file("a.vxp")))

    def test_the_last_operation_given_wins(self):
        data = cs.text_bytes(5000)
        archive = self.packed(data, "a")
        for args, wanted in ((["-d", "-z", "-c", "a"], archive), (["-z", "-d", "-c", "a.vxp"], data),
                             (["-u", "-c", "a.vxp"], data), (["--uncompress", "-c", "a.vxp"], data),
                             (["--decompress", "--stdout", "a.vxp"], data), (["--compress", "-c", "a"], archive)):
            with self.subTest(args=args):
                self.assertEqual(self.run_ok(args).out, wanted)


class Archives(Case):
    """Archives are the dialogue's bytes, and restore to the source, whatever
    the way in and out and the number of threads."""

    WAYS = [
        # (how, arguments for a file named "source", where the archive ends up)
        ("file", ["source"], "source.vxp"),
        ("-o", ["-o", "named.vxp", "source"], "named.vxp"),
        ("--output", ["--output=named.vxp", "source"], "named.vxp"),
        ("-c", ["-c", "source"], None),
        ("stdin to stdout", ["-"], None),
        ("stdin with no FILE", ["-z"], None),
        ("stdin to -o", ["-o", "named.vxp", "-"], "named.vxp"),
    ]

    def test_packing_gives_the_dialogues_archive(self):
        for name, data, method in SOURCES:
            reference = self.reference_archive(data)
            self.assertEqual(reference[4], method, name)
            for how, args, target in self.WAYS:
                with self.subTest(source=name, way=how):
                    self.dir.write("source", data)
                    stdin = data if "-" in args or "-z" in args else b""
                    result = self.run_ok(args, stdin=stdin)
                    self.assertEqual(result.err, "")
                    got = result.out if target is None else self.dir.read(target)
                    self.assertEqual(got, reference)
                    self.assertEqual(self.dir.read("source"), data, "the input is kept")
                    for leftover in set(self.dir.names()) - {"source"}:
                        os.unlink(self.dir.file(leftover))

    def test_restoring_gives_the_dialogues_bytes(self):
        for name, data, _ in SOURCES:
            archive = self.reference_archive(data)
            for how, args, target in [
                ("file", ["-d", "source.vxp"], "source"),
                ("-o", ["-d", "-o", "out", "source.vxp"], "out"),
                ("-o any name", ["-d", "-o", "out", "archive.bin"], "out"),
                ("-c", ["-d", "-c", "source.vxp"], None),
                ("-c any name", ["-dc", "archive.bin"], None),
                ("stdin", ["-d"], None),
                ("stdin as -", ["-d", "-"], None),
                ("stdin to -o", ["-d", "-o", "out", "-"], "out"),
            ]:
                with self.subTest(source=name, way=how):
                    self.dir.write("source.vxp", archive)
                    self.dir.write("archive.bin", archive)
                    result = self.run_ok(args, stdin=archive)
                    self.assertEqual(result.err, "")
                    self.assertEqual(result.out if target is None else self.dir.read(target), data)
                    for leftover in set(self.dir.names()) - {"source.vxp", "archive.bin"}:
                        os.unlink(self.dir.file(leftover))

    def test_the_number_of_threads_changes_nothing(self):
        data = cs.text_bytes(3_000_000, start=7)  # above the size where threads may start
        reference = self.reference_archive(data)
        self.dir.write("big", data)
        # More than the process may run on are not started (it would run out).
        for threads in ("0", "1", "2", "4", "64", "100000"):
            with self.subTest(threads=threads):
                archive = self.run_ok(["-T", threads, "-c", "big"]).out
                self.assertEqual(archive, reference)
                self.dir.write("big.vxp", archive)
                self.assertEqual(self.run_ok(["--threads=" + threads, "-dc", "big.vxp"]).out, data)

    def test_threads_the_system_refuses_change_nothing(self):
        # A process limit of one leaves no thread to start: the work is done
        # on the one there is, and the archive is the same.
        drop = cs.ordinary_user()

        def no_threads():
            if drop is not None:
                drop()
            resource.setrlimit(resource.RLIMIT_NPROC, (1, 1))
        os.chmod(self.dir.path, 0o777)
        data = cs.text_bytes(3_000_000, start=11)
        self.dir.write("big", data)
        # A sanitizer build's leak check needs a thread of its own at exit.
        env = {"ASAN_OPTIONS": "detect_leaks=0"}
        archive = self.run_ok(["-T", "4", "-c", "big"], preexec_fn=no_threads, env=env).out
        self.assertEqual(archive, self.reference_archive(data))
        self.dir.write("big.vxp", archive)
        self.assertEqual(self.run_ok(["-T", "4", "-dc", "big.vxp"], preexec_fn=no_threads, env=env).out, data)

    def test_threads_run_at_once_and_never_more_than_asked(self):
        # While the archive waits in a full pipe, the run's threads are
        # counted in /proc: never more than -T, and more than one when the
        # machine has the cores.
        self.dir.write("big", cs.text_bytes(1 << 20, start=4) * 12)
        cores = len(os.sched_getaffinity(0))
        for threads in (1, 3):
            with self.subTest(threads=threads):
                proc = subprocess.Popen([cs.VEXLAN, "-T", str(threads), "-c", "big"], cwd=self.dir.path,
                                        stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                most = 0
                deadline = time.time() + 3
                while time.time() < deadline and proc.poll() is None and most < threads:
                    try:
                        most = max(most, len(os.listdir("/proc/%d/task" % proc.pid)))
                    except FileNotFoundError:
                        break
                    time.sleep(0.002)
                # A last look, once the run stands in its full pipe.
                time.sleep(0.2)
                try:
                    most = max(most, len(os.listdir("/proc/%d/task" % proc.pid)))
                except FileNotFoundError:
                    pass
                out, _ = proc.communicate(timeout=60)
                self.assertEqual(proc.returncode, 0)
                self.assertLessEqual(most, threads)
                if threads > 1 and cores > 1:
                    self.assertGreater(most, 1, "the run never had a second thread")

    def test_verbose_gives_a_line_per_file_with_its_ratio(self):
        text = cs.text_bytes(45000)
        self.dir.write("notes", text)
        self.dir.write("empty", b"")
        result = self.run_ok(["-v", "notes", "empty"])
        size = len(self.dir.read("notes.vxp"))
        rate = "%.2f%%" % (100 - 100 * size / len(text))
        self.assertEqual(result.err.splitlines(), [
            "notes -> notes.vxp: %s (normal, 45000 -> %d bytes)" % (rate, size),
            "empty -> empty.vxp: - (stored, 0 -> 6 bytes)",
        ])
        os.unlink(self.dir.file("notes"))
        result = self.run_ok(["-dv", "notes.vxp"])
        self.assertEqual(result.err, "notes.vxp -> notes: %s (normal, %d -> 45000 bytes)\n" % (rate, size))
        # -q after -v silences it again.
        os.unlink(self.dir.file("notes"))
        self.assertEqual(self.run_ok(["-dvq", "notes.vxp"]).err, "")


class Outputs(Case):
    def test_an_existing_output_is_refused_unless_forced(self):
        data = cs.text_bytes(20000)
        self.dir.write("a", data)
        for args, existing, message in [
            (["a"], "a.vxp", "vexlan: a.vxp: already exists; not overwritten (-f replaces it)"),
            (["-o", "b", "a"], "b", "vexlan: b: already exists; not overwritten (-f replaces it)"),
        ]:
            with self.subTest(args=args):
                self.dir.write(existing, b"precious")
                self.run_fails(args, message, stdin=b"y\n")  # not a terminal: no question
                self.assertEqual(self.dir.read(existing), b"precious")
                self.assertEqual(cs.temporaries(self.dir.names()), [])
                self.run_ok(["-f"] + args)
                self.assertEqual(self.dir.read(existing), self.reference_archive(data))
                os.unlink(self.dir.file(existing))
        archive = self.packed(data, "a")
        self.dir.write("a", b"precious")
        self.run_fails(["-d", "a.vxp"], "vexlan: a: already exists; not overwritten (-f replaces it)")
        self.assertEqual(self.dir.read("a"), b"precious")
        self.run_ok(["-d", "--force", "a.vxp"])
        self.assertEqual(self.dir.read("a"), data)
        self.assertEqual(self.dir.read("a.vxp"), archive)

    def test_a_replaced_output_is_a_new_file_and_its_links_keep_the_old_one(self):
        self.dir.write("a", cs.text_bytes(20000))
        self.dir.write("a.vxp", b"old")
        os.link(self.dir.file("a.vxp"), self.dir.file("other-link"))
        self.run_ok(["-f", "a"])
        self.assertEqual(self.dir.read("other-link"), b"old")
        self.assertEqual(self.dir.read("a.vxp"), self.reference_archive(cs.text_bytes(20000)))

    def test_rm_removes_the_input_only_after_success(self):
        data = cs.walk_bytes(20000)
        self.dir.write("a", data)
        self.run_ok(["--rm", "a"])
        self.assertEqual(self.dir.names(), ["a.vxp"])
        self.run_ok(["-d", "--rm", "a.vxp"])
        self.assertEqual(self.dir.names(), ["a"])
        self.assertEqual(self.dir.read("a"), data)
        # -k after --rm keeps it; --rm never touches standard input; -c keeps the input.
        self.run_ok(["--rm", "-k", "a"])
        self.assertEqual(self.dir.names(), ["a", "a.vxp"])
        os.unlink(self.dir.file("a.vxp"))
        self.run_ok(["--rm", "-c", "a"])
        self.assertEqual(self.dir.names(), ["a"])
        # A failure keeps the input.
        self.dir.write("a.vxp", b"in the way")
        self.run_fails(["--rm", "a"], "vexlan: a.vxp: already exists; not overwritten (-f replaces it)")
        self.assertEqual(self.dir.read("a"), data)
        self.dir.write("bad.vxp", b"VXPK\0\0" + b"\0" * 10)
        self.run_fails(["-d", "--rm", "bad.vxp"], "vexlan: bad.vxp: archive is cut short")
        self.assertEqual(self.dir.read("bad.vxp"), b"VXPK\0\0" + b"\0" * 10)

    def test_a_new_output_keeps_no_more_disk_than_its_bytes(self):
        # Room is reserved ahead for a new output (an archive gets its
        # source's size) and what it did not use is given back once it is
        # in place: text packs to about two thirds of its size.
        data = cs.text_bytes(4 << 20)
        self.dir.write("a", data)
        self.run_ok(["a"])
        os.rename(self.dir.file("a"), self.dir.file("original"))
        self.run_ok(["-d", "a.vxp"])
        self.assertEqual(self.dir.read("a"), data)
        for name in ("a.vxp", "a"):
            with self.subTest(output=name):
                facts = os.stat(self.dir.file(name))
                self.assertLess(facts.st_size, len(data) * 9 // 10 if name == "a.vxp" else len(data) + 1)
                self.assertLessEqual(facts.st_blocks * 512, facts.st_size + 64 * 1024)

    def test_restoring_needs_the_suffix_or_a_named_output(self):
        archive = self.packed(b"restore me", "plain")
        self.dir.write("plain.bin", archive)
        self.dir.write(".vxp", archive)
        for args, message in (
                (["-d", "plain.bin"], "plain.bin: unknown suffix, not .vxp -- ignored (-o names the output)"),
                (["-d", "-S", ".old", "plain.vxp"], "plain.vxp: unknown suffix, not .old -- ignored (-o names the output)"),
                (["-d", ".vxp"], ".vxp: is only the suffix .vxp, no name is left to restore -- ignored "
                                 "(-o names the output)")):
            with self.subTest(args=args):
                self.run_fails(args, "vexlan: " + message)
        self.assertEqual(sorted(self.dir.names()), [".vxp", "plain", "plain.bin", "plain.vxp"])
        self.assertEqual(self.run_ok(["-dc", "plain.bin"]).out, b"restore me")

    def test_the_input_itself_is_never_the_output(self):
        self.dir.write("a", cs.text_bytes(20000))
        os.link(self.dir.file("a"), self.dir.file("a-link"))
        for args, name in ((["-f", "-o", "a", "a"], "a"), (["-f", "-o", "a-link", "a"], "a-link"),
                           (["-f", "-o", "a", "-"], "a")):
            with self.subTest(args=args):
                self.run_fails(args, "vexlan: %s: is the input file itself" % name,
                               stdin_file=open(self.dir.file("a"), "rb"))
                self.assertEqual(self.dir.read("a"), cs.text_bytes(20000))

    def test_an_existing_device_is_written_in_place_when_forced(self):
        self.dir.write("a", cs.text_bytes(5000))
        self.run_fails(["-o", "/dev/null", "a"], "vexlan: /dev/null: already exists; not overwritten (-f replaces it)")
        self.run_ok(["-f", "-o", "/dev/null", "a"])
        self.assertTrue(stat.S_ISCHR(os.stat("/dev/null").st_mode))
        self.assertEqual(self.dir.names(), ["a"])

    def test_a_directory_is_no_output(self):
        self.dir.write("a", b"x")
        os.mkdir(self.dir.file("a.vxp"))
        self.run_fails(["-f", "a"], "vexlan: a.vxp: Is a directory")
        self.run_fails(["-f", "-o", "missing/a.vxp", "a"], "vexlan: missing/a.vxp: No such file or directory")

    def test_archives_are_not_written_to_a_closed_standard_output(self):
        self.dir.write("a", b"x")
        result = subprocess.run("exec %s -c a >&-" % cs.VEXLAN, shell=True, cwd=self.dir.path,
                                stderr=subprocess.PIPE, timeout=cs.TIMEOUT)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr.decode(), "vexlan: stdout: Bad file descriptor\n")


class Inputs(Case):
    def test_inputs_that_are_not_regular_files_are_refused_unless_forced(self):
        os.mkfifo(self.dir.file("fifo"))
        os.mkdir(self.dir.file("dir"))
        for args, message in [
            (["fifo"], "vexlan: fifo: not a regular file (-f reads it)"),
            (["/dev/zero"], "vexlan: /dev/zero: not a regular file (-f reads it)"),
            (["dir"], "vexlan: dir: Is a directory"),
            (["-f", "dir"], "vexlan: dir: Is a directory"),
            (["missing"], "vexlan: missing: No such file or directory"),
            (["-d", "fifo.vxp"], "vexlan: fifo.vxp: No such file or directory"),
        ]:
            with self.subTest(args=args):
                self.run_fails(args, message)
        self.assertEqual(self.dir.names(), ["dir", "fifo"])

    def test_a_fifo_is_read_as_a_stream_when_forced(self):
        data = cs.text_bytes(60000)
        os.mkfifo(self.dir.file("fifo"))

        def feed():
            with open(self.dir.file("fifo"), "wb") as f:
                f.write(data)
        writer = threading.Thread(target=feed, daemon=True)
        writer.start()
        self.run_ok(["-f", "-o", "out.vxp", "fifo"])
        writer.join(cs.TIMEOUT)
        self.assertEqual(self.dir.read("out.vxp"), self.reference_archive(data))
        self.assertEqual(self.run_ok(["-f", "-c", "/dev/null"]).out, self.reference_archive(b""))

    def test_several_files_one_failing_the_others_done(self):
        files = {"a": cs.text_bytes(12000), "c": cs.walk_bytes(12000), "e": b""}
        for name, data in files.items():
            self.dir.write(name, data)
        self.dir.write("d", b"")
        self.dir.write("d.vxp", b"in the way")
        result = run(["a", "b", "c", "d", "e"], self.dir.path)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err.splitlines(), [
            "vexlan: b: No such file or directory",
            "vexlan: d.vxp: already exists; not overwritten (-f replaces it)",
        ])
        for name, data in files.items():
            self.assertEqual(self.dir.read(name + ".vxp"), self.reference_archive(data), name)
        self.assertEqual(self.dir.read("d.vxp"), b"in the way")
        # Restoring them with a stranger among them.
        for name in list(files) + ["d"]:
            os.unlink(self.dir.file(name))
        result = run(["-d", "a.vxp", "d.vxp", "c.vxp", "e.vxp"], self.dir.path)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, "vexlan: d.vxp: not in vexlan format\n")
        for name, data in files.items():
            self.assertEqual(self.dir.read(name), data, name)

    def test_a_read_only_input_is_packed_and_restored_by_an_ordinary_user(self):
        drop = cs.ordinary_user()
        os.chmod(self.dir.path, 0o777)
        data = cs.text_bytes(30000)
        source = self.dir.write("notes", data)
        os.chmod(source, 0o444)
        self.run_ok(["notes"], preexec_fn=drop)
        archive = self.dir.file("notes.vxp")
        self.assertEqual(self.dir.read("notes.vxp"), self.reference_archive(data))
        self.assertEqual(stat.S_IMODE(os.stat(archive).st_mode), 0o444)
        os.unlink(source)
        self.run_ok(["-d", "notes.vxp"], preexec_fn=drop)
        self.assertEqual(self.dir.read("notes"), data)
        self.assertEqual(stat.S_IMODE(os.stat(source).st_mode), 0o444)
        if drop is not None:
            # Owned by the user who ran it: the owner could not be given away.
            self.assertEqual(os.stat(source).st_uid, 65534)

    def test_unreadable_input_gives_the_systems_reason(self):
        drop = cs.ordinary_user()
        os.chmod(self.dir.path, 0o777)
        source = self.dir.write("secret", b"x")
        os.chmod(source, 0o000)
        if drop is None and os.access(source, os.R_OK):
            self.skipTest("the file stays readable to this user")
        self.run_fails(["secret"], "vexlan: secret: Permission denied", preexec_fn=drop)
        self.assertEqual(self.dir.names(), ["secret"])


class Metadata(Case):
    def test_mode_and_times_go_from_input_to_output(self):
        data = cs.text_bytes(25000)
        source = self.dir.write("a", data)
        for mode in (0o600, 0o640, 0o755, 0o444):
            with self.subTest(mode=oct(mode)):
                os.chmod(source, mode)
                os.utime(source, ns=(1_000_000_123_456_789, 1_100_000_987_654_321))
                self.run_ok(["-f", "a"])
                st = os.stat(self.dir.file("a.vxp"))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                self.assertEqual(st.st_mtime_ns, 1_100_000_987_654_321)
                os.utime(self.dir.file("a.vxp"), ns=(1_200_000_000_000_001, 1_300_000_000_000_002))
                self.run_ok(["-d", "-f", "-o", "back", "a.vxp"])
                st = os.stat(self.dir.file("back"))
                self.assertEqual(stat.S_IMODE(st.st_mode), mode)
                self.assertEqual(st.st_mtime_ns, 1_300_000_000_000_002)
                self.assertEqual(self.dir.read("back"), data)

    def test_an_output_from_standard_input_gets_the_creation_mode(self):
        umask = os.umask(0o027)
        os.umask(umask)
        self.run_ok(["-o", "a.vxp", "-"], stdin=b"from a pipe",
                    preexec_fn=lambda: os.umask(0o027))
        self.assertEqual(stat.S_IMODE(os.stat(self.dir.file("a.vxp")).st_mode), 0o640)

    @unittest.skipUnless(os.getuid() == 0, "giving a file to another owner needs root")
    def test_the_owner_goes_along_where_permitted(self):
        source = self.dir.write("a", cs.text_bytes(5000))
        os.chown(source, 65534, 65534)
        os.chmod(source, 0o2755)
        self.run_ok(["a"])
        st = os.stat(self.dir.file("a.vxp"))
        self.assertEqual((st.st_uid, st.st_gid, stat.S_IMODE(st.st_mode)), (65534, 65534, 0o2755))


def flip(data, bit):
    out = bytearray(data)
    out[bit // 8] ^= 0x80 >> (bit % 8)
    return bytes(out)


class Test(Case):
    def setUp(self):
        super().setUp()
        self.coded = self.reference_archive(cs.text_bytes(9000, start=5))
        self.variation = self.reference_archive(cs.walk_bytes(9000, start=6))
        self.stored = self.reference_archive(cs.noise_bytes(3000))
        self.assertEqual((self.coded[4], self.variation[4], self.stored[4]), (0, 1, 2))

    def check(self, archive, via_stdin=False):
        self.dir.write("x.vxp", archive)
        if via_stdin:
            return run(["-t"], self.dir.path, stdin=archive)
        return run(["-tv", "x.vxp"], self.dir.path)

    def test_good_archives_pass_and_a_stored_one_says_what_was_checked(self):
        for archive, line in ((self.coded, "x.vxp: OK"), (self.variation, "x.vxp: OK"),
                              (self.reference_archive(b"\0" * 2000), "x.vxp: OK"),
                              (self.stored, "x.vxp: OK (stored: only its head can be checked)"),
                              (self.reference_archive(b""), "x.vxp: OK (stored: only its head can be checked)")):
            with self.subTest(line=line, method=archive[4]):
                result = self.check(archive)
                self.assertEqual((result.status, result.err, result.out), (0, line + "\n", b""))
                self.assertEqual(self.check(archive, via_stdin=True).status, 0)
        self.assertEqual(self.dir.names(), ["x.vxp"])

    def test_every_flipped_bit_in_a_sample_is_found(self):
        rng = random.Random(11)
        for archive in (self.coded, self.variation):
            bits = len(archive) * 8
            # Flips in the counts and size, and many in the stream.
            sample = rng.sample(range(HEAD * 8, CODED_HEAD * 8), 40) + \
                rng.sample(range(CODED_HEAD * 8, bits), 120)
            missed = []
            for bit in sample:
                if self.check(flip(archive, bit)).status != 1:
                    missed.append(bit)
            self.assertEqual(missed, [], "flips that -t passed, of %d" % len(sample))

    def test_damage_is_reported_by_what_is_wrong(self):
        archive = self.coded
        last = len(archive) - 1
        count_of_a = HEAD + 4 * ord("a")
        more_a = bytearray(archive)
        more_a[count_of_a] += 1
        cases = [
            ("cut in the head", archive[:4], "vexlan: x.vxp: not in vexlan format (shorter than an archive's head)"),
            ("cut in the counts", archive[:500], "vexlan: x.vxp: archive is cut short"),
            ("cut before the size", archive[:CODED_HEAD - 1], "vexlan: x.vxp: archive is cut short"),
            ("cut after the head", archive[:CODED_HEAD], "vexlan: x.vxp: damaged archive: its stream ends before its "
                                                          "size is restored"),
            ("last byte cut", archive[:last], "vexlan: x.vxp: damaged archive: its stream ends before its size is "
                                              "restored"),
            ("one byte more", archive + b"\0", "vexlan: x.vxp: damaged archive: its stream is %d bytes long, its "
                                               "codes make %d" % (last + 2 - CODED_HEAD, last + 1 - CODED_HEAD)),
            ("a block more", archive + b"\xff" * 10000, "vexlan: x.vxp: damaged archive: its stream is %d bytes long, "
                                                         "its codes make %d" % (last + 10001 - CODED_HEAD,
                                                                                last + 1 - CODED_HEAD)),
            ("a count raised", bytes(more_a), "vexlan: x.vxp: damaged archive: its counts add up to 9001, not to its "
                                              "size 9000"),
            ("signature", b"VXPQ" + archive[4:], "vexlan: x.vxp: not in vexlan format"),
            ("method 3", archive[:4] + b"\3\0" + archive[6:], "vexlan: x.vxp: not in vexlan format"),
            ("method 256", archive[:4] + b"\0\1" + archive[6:], "vexlan: x.vxp: not in vexlan format"),
        ]
        for name, damaged, message in cases:
            with self.subTest(case=name):
                result = self.check(damaged)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err, message + "\n")
                self.assertEqual(self.check(damaged, via_stdin=True).status, 1)

    def test_padding_bits_that_are_not_zero_are_found(self):
        # The codes' total decides how many low bits of the last byte are padding.
        for archive in (self.coded, self.variation):
            if archive[-1] & 1 == 0:
                damaged = archive[:-1] + bytes([archive[-1] | 1])
                result = self.check(damaged)
                # The lowest bit is padding unless the codes fill the byte.
                self.assertEqual(result.status, 1, result)
                self.assertIn(result.err, ("vexlan: x.vxp: damaged archive: its last byte's padding bits are not zero\n",
                                           "vexlan: x.vxp: damaged archive: its stream does not decode to its counts\n"))

    def test_a_stored_archive_passes_whatever_follows_its_head(self):
        for damaged in (self.stored[:HEAD], self.stored[:1000], self.stored + b"more", flip(self.stored, 8000)):
            self.assertEqual(self.check(damaged).status, 0)

    def test_a_damaged_archive_is_not_restored(self):
        for damaged in (self.coded[:-1], self.coded + b"\0", flip(self.coded, CODED_HEAD * 8 + 77)):
            with self.subTest(size=len(damaged)):
                self.dir.write("x.vxp", damaged)
                result = run(["-d", "x.vxp"], self.dir.path)
                self.assertEqual(result.status, 1, result)
                self.assertTrue(result.err.startswith("vexlan: x.vxp: damaged archive: "), result)
                self.assertEqual(self.dir.names(), ["x.vxp"])

    def test_test_writes_nothing_and_goes_on_after_a_failure(self):
        self.dir.write("good.vxp", self.coded)
        self.dir.write("bad.vxp", self.coded[:2000])
        self.dir.write("stored.vxp", self.stored)
        result = run(["-t", "good.vxp", "bad.vxp", "missing.vxp", "stored.vxp"], self.dir.path)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.err.splitlines(), [
            "vexlan: bad.vxp: damaged archive: its stream ends before its size is restored",
            "vexlan: missing.vxp: No such file or directory"])
        self.assertEqual(self.dir.names(), ["bad.vxp", "good.vxp", "stored.vxp"])


class List(Case):
    HEADER = "method      compressed  uncompressed    ratio  uncompressed_name"

    def test_a_line_for_every_archive_under_a_header(self):
        text = cs.text_bytes(45000)
        walk = cs.walk_bytes(30000)
        noise = cs.noise_bytes(3000)
        for name, data in (("text", text), ("walk", walk), ("noise", noise), ("empty", b"")):
            self.dir.write(name + ".vxp", self.reference_archive(data))
        self.dir.write("odd-name", self.reference_archive(b"x"))
        t = len(self.dir.read("text.vxp"))
        w = len(self.dir.read("walk.vxp"))
        result = self.run_ok(["-l", "text.vxp", "walk.vxp", "noise.vxp", "empty.vxp", "odd-name"])
        self.assertEqual(result.out.decode().splitlines(), [
            self.HEADER,
            "normal    %12d %13d %8s  text" % (t, 45000, "%.2f%%" % (100 - 100 * t / 45000)),
            "variation %12d %13d %8s  walk" % (w, 30000, "%.2f%%" % (100 - 100 * w / 30000)),
            "stored    %12d %13d %8s  noise" % (3006, 3000, "-0.20%"),
            "stored    %12d %13d %8s  empty" % (6, 0, "-"),
            "stored    %12d %13d %8s  odd-name" % (7, 1, "-600.00%"),
            # Several archives end with their totals, as gzip -l does.
            "          %12d %13d %8s  (totals)" % (t + w + 3006 + 6 + 7, 78001,
                                                  "%.2f%%" % (100 - 100 * (t + w + 3019) / 78001)),
        ])
        self.assertEqual(result.err, "")
        result = self.run_ok(["--list"], stdin=self.dir.read("walk.vxp"))
        self.assertEqual(result.out.decode().splitlines()[1],
                         "variation %12d %13d %8s  stdin" % (w, 30000, "%.2f%%" % (100 - 100 * w / 30000)))

    def test_a_file_that_is_no_archive_is_reported_and_the_others_listed(self):
        self.dir.write("a.vxp", self.reference_archive(b"x"))
        self.dir.write("b.vxp", b"no archive at all")
        result = run(["-l", "b.vxp", "a.vxp", "c.vxp"], self.dir.path)
        self.assertEqual(result.status, 1)
        self.assertEqual(result.out.decode().splitlines(), [self.HEADER, "stored    %12d %13d %8s  a" % (7, 1, "-600.00%")])
        self.assertEqual(result.err.splitlines(), ["vexlan: b.vxp: not in vexlan format",
                                                   "vexlan: c.vxp: No such file or directory"])


def limit_file_size(size):
    def apply():
        resource.setrlimit(resource.RLIMIT_FSIZE, (size, size))
    return apply


class FailuresLeaveNothing(Case):
    def too_large(self, args, name, limit, **kw):
        """Fails at the file size limit: the write that crosses it stores
        fewer bytes, the next one, at it, fails with EFBIG, whose words are
        the reason."""
        result = run(args, self.dir.path, preexec_fn=limit_file_size(limit), **kw)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, "vexlan: %s: File too large\n" % name)

    def test_a_failed_write_leaves_no_output_and_no_temporary(self):
        data = cs.text_bytes(400000)
        self.dir.write("a", data)
        self.too_large(["a"], "a.vxp", 50000)
        self.assertEqual(self.dir.names(), ["a"])
        # From standard input: the spool fits, its stored archive (6 bytes more) does not.
        noise = cs.noise_bytes(100000)
        self.too_large(["-o", "b.vxp", "-"], "b.vxp", len(noise) + 3, stdin=noise)
        self.assertEqual(self.dir.names(), ["a"])
        # Unpacking: the archive fits, the restored file does not.
        self.run_ok(["a"])
        os.unlink(self.dir.file("a"))
        self.too_large(["-d", "a.vxp"], "a", 300000)
        self.assertEqual(self.dir.names(), ["a.vxp"])
        # An existing output stays as it was.
        self.dir.write("a", b"precious")
        self.too_large(["-d", "-f", "a.vxp"], "a", 300000)
        self.assertEqual(self.dir.read("a"), b"precious")
        self.assertEqual(self.dir.names(), ["a", "a.vxp"])

    def test_a_full_spool_directory_is_reported(self):
        # The spool goes under TMPDIR; one that cannot be written is a reason.
        result = run(["-c", "-"], self.dir.path, stdin=b"abc", env={"TMPDIR": self.dir.file("missing")})
        self.assertEqual(result.status, 1)
        self.assertEqual(result.err, "vexlan: stdin: cannot make a spool file: No such file or directory\n")

    def interrupted(self, args, first_part, sig, tmpdir):
        """Starts vexlan reading from a pipe that stays open after
        first_part, waits for its temporary output, then sends sig; returns
        the exit status."""
        proc = self.started(args, first_part, {"TMPDIR": tmpdir})
        proc.send_signal(sig)
        return proc.wait(cs.TIMEOUT)

    def test_a_break_leaves_no_output_no_temporary_and_no_spool(self):
        spool_dir = self.dir.file("spool")
        os.mkdir(spool_dir)
        data = cs.text_bytes(200000)
        archive = self.reference_archive(data)
        # Packing is still spooling, unpacking has half its archive.
        for args, first_part in ((["-o", "out.vxp", "-"], data), (["-d", "-o", "out", "-"], archive[:50000])):
            for sig, status in ((signal.SIGINT, 255), (signal.SIGTERM, 128 + signal.SIGTERM),
                                (signal.SIGHUP, 128 + signal.SIGHUP)):
                with self.subTest(args=args, signal=sig):
                    self.assertEqual(self.interrupted(args, first_part, sig, spool_dir), status)
                    self.assertEqual(self.dir.names(), ["spool"])
                    self.assertEqual(os.listdir(spool_dir), [])


COMPLETION = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "completion", "vexlan")


class StandardOutputIsAStream(Case):
    """-c and -dc write from where standard output stands, whatever it is:
    nothing written before is cut or overwritten."""

    def setUp(self):
        super().setUp()
        self.a = cs.text_bytes(1500000, start=11)  # over 1 MB: several threads
        self.b = cs.walk_bytes(40000, start=12)
        self.dir.write("a", self.a)
        self.dir.write("b", self.b)
        self.run_ok(["a", "b"])
        self.a_vxp = self.dir.read("a.vxp")

    def test_restores_go_behind_what_standard_output_holds(self):
        earlier = b"line\n" * 3000
        cases = [
            # (name, how the file is opened, bytes written to it first, args, expected)
            (">> after existing content", "ab", earlier, ["-dc", "a.vxp"], earlier + self.a),
            ("two archives into one > file", "wb", b"", ["-dc", "a.vxp", "b.vxp"], self.a + self.b),
            ("after another writer in the same file", "wb", b"header\n", ["-dc", "a.vxp"], b"header\n" + self.a),
            ("packed behind another writer", "wb", b"header\n", ["-c", "a"], b"header\n" + self.a_vxp),
            ("packed with >>", "ab", earlier, ["-c", "a"], earlier + self.a_vxp),
        ]
        for name, mode, first, args, expected in cases:
            for threads in ("1", "4"):
                with self.subTest(case=name, threads=threads):
                    path = self.dir.file("out")
                    if mode == "ab":
                        with open(path, "wb") as f:
                            f.write(first)
                        first_here = b""
                    else:
                        first_here = first
                    with open(path, mode) as out:
                        out.write(first_here)
                        out.flush()
                        self.run_ok(["-T", threads] + args, stdout_file=out)
                    self.assertEqual(self.dir.read("out"), expected)

    def test_a_non_blocking_pipe_with_a_slow_reader_is_waited_for(self):
        import fcntl
        for args, expected in ((["-dc", "a.vxp"], self.a), (["-c", "a"], self.a_vxp)):
            with self.subTest(args=args):
                r, w = os.pipe()
                fcntl.fcntl(w, fcntl.F_SETFL, fcntl.fcntl(w, fcntl.F_GETFL) | os.O_NONBLOCK)
                proc = subprocess.Popen([cs.VEXLAN] + args, cwd=self.dir.path, stdout=w, stderr=subprocess.PIPE)
                os.close(w)
                got = bytearray()
                while True:
                    time.sleep(0.0002)
                    chunk = os.read(r, 65536)
                    if not chunk:
                        break
                    got += chunk
                os.close(r)
                _, err = proc.communicate(timeout=60)
                self.assertEqual((proc.returncode, err), (0, b""))
                self.assertEqual(bytes(got), expected)

    def test_a_file_packed_onto_itself_is_refused_and_kept(self):
        with open(self.dir.file("a"), "ab") as out:
            self.run_fails(["-c", "a"], "vexlan: a: is the standard output itself", stdout_file=out)
        self.assertEqual(self.dir.read("a"), self.a)
        with open(self.dir.file("a.vxp"), "ab") as out:
            self.run_fails(["-dc", "a.vxp"], "vexlan: a.vxp: is the standard output itself", stdout_file=out)
        self.assertEqual(self.dir.read("a.vxp"), self.a_vxp)

    def test_standard_input_that_is_the_standard_output_file_is_refused_and_kept(self):
        # A stored archive is read to its end: restored onto itself it
        # would read what it writes for ever (the size limit ends it).
        self.dir.write("n", cs.noise_bytes(200000))
        self.run_ok(["n"])
        for args, name in ((["-d"], "n.vxp"), (["-d", "-o", "-", "-"], "n.vxp"), (["-"], "n")):
            with self.subTest(args=args):
                before = self.dir.read(name)
                with open(self.dir.file(name), "rb") as source, open(self.dir.file(name), "ab") as out:
                    self.run_fails(args, "vexlan: stdin: is the standard output itself", stdin_file=source,
                                   stdout_file=out, preexec_fn=limit(resource.RLIMIT_FSIZE, 4 << 20))
                self.assertEqual(self.dir.read(name), before)

    def test_a_source_changing_while_appended_leaves_the_collection_as_it_was(self):
        # The source is rewritten while it is packed; the run may finish
        # first, so it is tried a few times. Whatever the outcome, the
        # collection keeps its bytes, and a change seen is a failure.
        collection = b"older archives\n" * 1000
        big = cs.noise_bytes(1 << 20) * 48
        seen = False
        for attempt in range(6):
            self.dir.write("big", big)
            self.dir.write("collection", collection)
            with open(self.dir.file("collection"), "ab") as out:
                proc = subprocess.Popen([cs.VEXLAN, "-T", "1", "-c", "big"], cwd=self.dir.path, stdout=out,
                                        stderr=subprocess.PIPE)
                deadline = time.time() + 30
                while os.path.getsize(self.dir.file("collection")) <= len(collection) + HEAD and \
                        proc.poll() is None and time.time() < deadline:
                    time.sleep(0.001)
                with open(self.dir.file("big"), "r+b") as f:
                    f.seek(len(big) - 4096)
                    f.write(b"\0" * 4096)
                err = proc.communicate(timeout=60)[1].decode()
            held = self.dir.read("collection")
            self.assertEqual(held[:len(collection)], collection, "the collection lost its bytes")
            if proc.returncode != 0:
                self.assertEqual(err, "vexlan: big: file changed while it was being packed\n")
                seen = True
                break
        self.assertTrue(seen, "the change was never seen")


def limit(kind, size):
    def apply():
        resource.setrlimit(kind, (size, size))
    return apply


class Limits(Case):
    """Address-space and stack limits that one thread can live with: the
    run takes fewer threads, or keeps its large arrays off the stack."""

    def test_restoring_300_mb_on_15_threads_under_a_100_mb_address_space(self):
        # A sanitizer's shadow memory alone is beyond any such limit.
        probe = run(["--version"], self.dir.path, preexec_fn=limit(resource.RLIMIT_AS, 100000 * 1024))
        if probe.status != 0:
            self.skipTest("the program does not start under a 100 MB address space (a sanitizer build)")
        block = cs.text_bytes(1 << 20, start=9)
        with open(self.dir.file("big"), "wb") as f:
            for _ in range(300):
                f.write(block)
        self.run_ok(["big"])
        os.unlink(self.dir.file("big"))
        for attempt in range(3):
            with self.subTest(attempt=attempt):
                with open(self.dir.file("restored"), "wb") as out:
                    self.run_ok(["-T", "15", "-dc", "big.vxp"], stdout_file=out,
                                preexec_fn=limit(resource.RLIMIT_AS, 100000 * 1024))
                with open(self.dir.file("restored"), "rb") as f:
                    for _ in range(300):
                        self.assertEqual(f.read(len(block)), block)
                    self.assertEqual(f.read(1), b"")

    def test_a_one_symbol_archive_restores_on_a_64_kb_stack(self):
        data = b"q" * 3000000
        self.dir.write("ones", data)
        self.run_ok(["ones"])
        self.assertEqual(self.dir.read("ones.vxp")[4], 0)  # coded: a lone leaf
        result = self.run_ok(["-dc", "ones.vxp"], preexec_fn=limit(resource.RLIMIT_STACK, 64 * 1024))
        self.assertEqual(result.out, data)


class FaultsAtAnyThreadCount(Case):
    """The message for a fault is the same whichever thread met it."""

    def setUp(self):
        super().setUp()
        self.interposer = os.environ.get("VEXLAN_FAULT_LIBRARY", "")
        if not self.interposer:
            self.skipTest("the fault interposer is not built")

    def faulted(self, args, family, nth, errno_value, **kw):
        env = {"LD_PRELOAD": self.interposer, "VEXLAN_FAULT_OP": family, "VEXLAN_FAULT_NTH": str(nth),
               "VEXLAN_FAULT_ERRNO": str(errno_value)}
        return run(args, self.dir.path, env=env, **kw)

    def test_a_failed_read_says_the_same_at_one_and_four_threads(self):
        self.dir.write("a", cs.text_bytes(3000000, start=5))
        self.run_ok(["a"])
        for args in (["-t", "a.vxp"], ["-dc", "a.vxp"], ["-c", "a"]):
            errs = set()
            for threads in ("1", "4"):
                with self.subTest(args=args, threads=threads):
                    result = self.faulted(["-T", threads] + args, "read", 3, 75)  # EOVERFLOW
                    self.assertEqual(result.status, 1, result)
                    errs.add(result.err)
            self.assertEqual(errs, {"vexlan: %s: %s\n" % (args[-1], os.strerror(75))})

    def test_a_failed_write_is_the_outputs(self):
        self.dir.write("a", cs.text_bytes(50000))
        self.run_ok(["-k", "a"])
        os.rename(self.dir.file("a"), self.dir.file("a.kept"))
        for args, output in ((["-d", "a.vxp"], "a"), (["-f", "a.kept"], "a.kept.vxp")):
            with self.subTest(args=args):
                result = self.faulted(args, "write", 1, 5)  # EIO
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err, "vexlan: %s: %s\n" % (output, os.strerror(5)))
                self.assertEqual(cs.temporaries(self.dir.names()), [])

    def test_a_failed_rename_leaves_no_output_and_no_temporary(self):
        self.dir.write("a", cs.text_bytes(50000))
        result = self.faulted(["a"], "rename", 1, 18)  # EXDEV
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err, "vexlan: a.vxp: %s\n" % os.strerror(18))
        self.assertEqual(self.dir.names(), ["a"])


class Completion(Case):
    def complete(self, *words):
        """What the bash completion offers for the last of words."""
        script = 'source "$1"; shift; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _vexlan; ' \
                 'printf "%s\\n" "${COMPREPLY[@]}"'
        proc = subprocess.run(["bash", "-c", script, "_", COMPLETION, "vexlan"] + list(words), cwd=self.dir.path,
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=cs.TIMEOUT)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        return sorted(filter(None, proc.stdout.decode().split("\n")))

    def test_the_completion_offers_the_options_of_the_help(self):
        helped = set(re.findall(r"(?<![\w-])(--?[a-zA-Z][\w-]*=?)", self.run_ok(["--help"]).out.decode()))
        helped -= {"-"}
        offered = set(self.complete("-"))
        self.assertEqual(offered, helped)
        self.assertEqual(self.complete("--dec"), ["--decompress"])
        self.assertEqual(self.complete("--thr"), ["--threads="])

    def test_archives_are_offered_when_restoring_testing_or_listing(self):
        for name in ("a.vxp", "b.vxp", "notes.txt"):
            self.dir.write(name, b"")
        os.mkdir(self.dir.file("sub"))
        everything = ["a.vxp", "b.vxp", "notes.txt", "sub"]
        archives = ["a.vxp", "b.vxp", "sub"]
        for words, offered in [
            (("",), everything), (("-d", ""), archives), (("-kd", ""), archives), (("-t", ""), archives),
            (("--list", ""), archives), (("-u", ""), archives), (("-d", "-z", ""), everything),
            (("-dz", ""), everything), (("-o", ""), everything), (("-od", ""), everything),
            (("-T", ""), ["0", "1", "16", "2", "4", "8"]),
        ]:
            with self.subTest(words=words):
                self.assertEqual(self.complete(*words), offered)


ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class Manual(unittest.TestCase):
    """Every reason the command line writes in its own words is in the
    manual, and so is every option of the help."""

    @classmethod
    def setUpClass(cls):
        env = dict(os.environ, LC_ALL="C.UTF-8")
        out = subprocess.run(["groff", "-man", "-Tutf8", "-P-cbou", "-rLL=180n",
                              os.path.join(ROOT, "docs", "vexlan.1")],
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env, timeout=cs.TIMEOUT)
        if out.returncode != 0:
            raise unittest.SkipTest("groff cannot render the manual")
        cls.text = " ".join(out.stdout.decode().split()).replace("\u2010", "-").replace("\u2212", "-")

    def reasons_in_code(self):
        reasons = set()
        for name in ("command_line.cpp", "file_jobs.cpp", "reasons.cpp"):
            with open(os.path.join(ROOT, "app", name), encoding="utf-8") as f:
                code = " ".join(f.read().split())
            # Complain(name, "reason..." and the literal words of ReasonOf.
            reasons |= set(re.findall(r'Complain\([^,]+, (?:std::string\()?"([^"]+)"', code))
            if name in ("reasons.cpp", "file_jobs.cpp"):
                reasons |= set(re.findall(r'return "((?:its|[a-z]+ )[^"]+)"', code))
        return {r.rstrip(": ") for r in reasons}

    def test_every_reason_of_the_command_line_is_in_the_manual(self):
        reasons = self.reasons_in_code()
        self.assertGreater(len(reasons), 12)  # the scan found them
        for reason in sorted(reasons):
            with self.subTest(reason=reason):
                self.assertTrue(reason in self.text, "not in the manual: %r" % reason)

    def test_every_option_is_in_the_manual(self):
        with open(os.path.join(ROOT, "app", "command_line.cpp"), encoding="utf-8") as f:
            names = re.findall(r'\{"([a-z]+)", (?:true|false), ', f.read())
        self.assertGreater(len(names), 12)
        for name in names:
            self.assertIn("--" + name, self.text)
        self.assertIn("/usr/share/doc/vexlan/format.md", self.text)


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cs.VEXLAN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
