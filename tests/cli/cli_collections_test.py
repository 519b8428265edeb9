#!/usr/bin/env python3
"""The command line with collections of old archives and shell habits:
suffixes in any case and -S, -r over a tree with links in it, --salvage,
broken pipes and full disks, --rm and links, unnamed temporary outputs and
signals while an output is put in place.

Usage: cli_collections_test.py VEXLAN [TEST...]
"""

import os
import resource
import signal
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cli_support as cs  # noqa: E402
from cli_support import run  # noqa: E402

CODED_HEAD = 1034


def listed_names(result):
    """The last column of -l's lines under its header: names, then "(totals)"."""
    return [line.split()[-1] for line in result.out.decode().splitlines()[1:]]


def walk(root):
    """Every name under root, relative to it, links not followed."""
    found = []
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            found.append(os.path.relpath(os.path.join(folder, name), root))
    return sorted(found)


class Case(cs.Case):
    def setUp(self):
        super().setUp()
        self.interposer = os.environ.get("VEXLAN_FAULT_LIBRARY", "")

    def faulted(self, args, env, **kw):
        if not self.interposer:
            self.skipTest("the fault interposer is not built")
        return run(args, self.dir.path, env=dict(env, LD_PRELOAD=self.interposer), **kw)


class Names(Case):
    DATA = cs.text_bytes(5000)

    # (files there first, args, status, stderr lines, names after, name -> bytes expected)
    CASES = [
        ("capitals restore", ["REPORT.VXP"], ["-d", "REPORT.VXP"], 0, [], ["REPORT", "REPORT.VXP"], {"REPORT": "data"}),
        ("mixed case restores", ["a.Vxp"], ["-d", "a.Vxp"], 0, [], ["a", "a.Vxp"], {"a": "data"}),
        ("-S packs", ["a"], ["-S", ".old", "a"], 0, [], ["a", "a.old"], {"a.old": "archive"}),
        ("-S restores in any case", ["A.OLD"], ["-d", "--suffix=.old", "A.OLD"], 0, [], ["A", "A.OLD"],
         {"A": "data"}),
        ("-S leaves .vxp alone", ["a.vxp"], ["-d", "-S", ".old", "a.vxp"], 1,
         ["vexlan: a.vxp: unknown suffix, not .old -- ignored (-o names the output)"], ["a.vxp"], {}),
        ("an archive is not packed again", ["a.vxp"], ["a.vxp"], 1,
         ["vexlan: a.vxp: already has .vxp suffix -- unchanged"], ["a.vxp"], {}),
        ("nor in capitals", ["A.VXP"], ["A.VXP"], 1, ["vexlan: A.VXP: already has .VXP suffix -- unchanged"],
         ["A.VXP"], {}),
        ("nor with -S", ["a.old"], ["-S", ".old", "a.old"], 1, ["vexlan: a.old: already has .old suffix -- unchanged"],
         ["a.old"], {}),
        ("unless forced", ["a.vxp"], ["-f", "a.vxp"], 0, [], ["a.vxp", "a.vxp.vxp"], {}),
        ("-c packs it as asked", ["a.vxp"], ["-c", "a.vxp"], 0, [], ["a.vxp"], {}),
        ("the suffix alone", [".vxp"], ["-d", ".vxp"], 1,
         ["vexlan: .vxp: is only the suffix .vxp, no name is left to restore -- ignored (-o names the output)"],
         [".vxp"], {}),
        ("the suffix alone in a folder", ["sub/.VXP"], ["-d", "sub/.VXP"], 1,
         ["vexlan: sub/.VXP: is only the suffix .vxp, no name is left to restore -- ignored (-o names the output)"],
         ["sub", "sub/.VXP"], {}),
        ("the suffix alone with -o", [".vxp"], ["-d", "-o", "out", ".vxp"], 0, [], [".vxp", "out"], {"out": "data"}),
    ]

    def test_suffixes_and_names(self):
        archive = self.reference_archive(self.DATA)
        for name, there, args, status, err, after, contents in self.CASES:
            with self.subTest(case=name):
                for leftover in walk(self.dir.path)[::-1]:
                    path = self.dir.file(leftover)
                    os.rmdir(path) if os.path.isdir(path) else os.unlink(path)
                for file in there:
                    os.makedirs(os.path.dirname(self.dir.file(file)), exist_ok=True)
                    self.dir.write(file, archive if file.lower().endswith((".vxp", ".old")) else self.DATA)
                result = run(args, self.dir.path)
                self.assertEqual((result.status, result.err.splitlines()), (status, err), result)
                self.assertEqual(walk(self.dir.path), after)
                for file, what in contents.items():
                    self.assertEqual(self.dir.read(file), self.DATA if what == "data" else archive, file)

    def test_usage_errors_write_nothing(self):
        self.dir.write("a", self.DATA)
        self.dir.write("b", self.DATA)
        one_archive = "vexlan: one archive holds one file: pack one FILE onto standard output, or restore with -dc"
        for args, message in (
                (["-c", "a", "b"], one_archive),
                (["-o", "-", "a", "b"], one_archive),
                (["-", "a", "-"], one_archive),
                (["-r", "-c", "."], "vexlan: -c packs one FILE into one archive, but -r may find many"),
                (["-r", "-o", "x", "."], "vexlan: -o names one output, but -r may find many files"),
                (["-S", "", "a"], "vexlan: invalid suffix ''"),
                (["--suffix=x/y", "a"], "vexlan: invalid suffix 'x/y'"),
                (["--salvage", "a"], "vexlan: --salvage keeps what a damaged archive restores: it goes with -d"),
                (["-t", "--salvage", "a"], "vexlan: --salvage keeps what a damaged archive restores: it goes with -d"),
                (["-t", "-o", "-", "a"], "vexlan: -o names an output, but -t and -l write none")):
            with self.subTest(args=args):
                result = run(args, self.dir.path)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err.splitlines(), [message, "Try 'vexlan --help' for more information."])
                self.assertEqual(result.out, b"")
                self.assertEqual(self.dir.names(), ["a", "b"])

    def test_dash_and_dev_stdout_are_standard_output(self):
        self.dir.write("a", self.DATA)
        archive = self.reference_archive(self.DATA)
        for output in ("-", "/dev/stdout"):
            with self.subTest(output=output):
                # A regular file as standard output: written, never renamed over.
                with open(self.dir.file("out"), "wb") as out:
                    self.run_ok(["-o", output, "a"], stdout_file=out)
                self.assertEqual(self.dir.read("out"), archive)
                with open(self.dir.file("back"), "wb") as out:
                    self.run_ok(["-d", "-o", output, "out"], stdout_file=out)
                self.assertEqual(self.dir.read("back"), self.DATA)
                self.assertTrue(os.path.islink("/dev/stdout"))
                self.assertEqual(cs.temporaries(os.listdir("/dev")), [])
                self.assertEqual(self.dir.names(), ["a", "back", "out"])


class Trees(Case):
    """-r over a tree with a link loop, a link to a directory, links to
    files, a file that fails and archives at several depths."""

    def setUp(self):
        super().setUp()
        self.files = {"top/a.txt": cs.text_bytes(12000, start=21), "top/e.txt": cs.text_bytes(3000, start=22),
                      "top/sub/c.txt": cs.walk_bytes(9000, start=23),
                      "top/sub/deeper/d.txt": cs.text_bytes(20000, start=24)}
        self.b = cs.noise_bytes(2000, start=25)
        self.inner = self.reference_archive(cs.text_bytes(4000, start=26))
        for name, data in self.files.items():
            os.makedirs(os.path.dirname(self.dir.file(name)), exist_ok=True)
            self.dir.write(name, data)
        self.dir.write("top/b.vxp", self.reference_archive(self.b))
        self.dir.write("top/e.txt.vxp", b"in the way")  # e.txt fails to pack, and is no archive
        self.dir.write("top/sub/deeper/twice.vxp.vxp", self.reference_archive(self.inner))  # an archive of an archive
        os.symlink("a.txt", self.dir.file("top/filelink"))
        os.symlink("b.vxp", self.dir.file("top/alias.vxp"))
        os.symlink("sub", self.dir.file("top/dirlink"))
        os.symlink("loop", self.dir.file("top/loop"))
        os.symlink("..", self.dir.file("top/sub/up"))
        os.symlink(self.dir.path, self.dir.file("top/sub/out"))
        self.links = {n: os.readlink(self.dir.file(n)) for n in
                      ("top/filelink", "top/alias.vxp", "top/dirlink", "top/loop", "top/sub/up", "top/sub/out")}

    def assert_links_kept(self):
        for name, target in self.links.items():
            self.assertEqual(os.readlink(self.dir.file(name)), target)

    def test_packing_restoring_testing_and_listing_a_tree(self):
        result = run(["-r", "top"], self.dir.path)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err.splitlines(), [
            "vexlan: top/dirlink: is a symbolic link -- ignored",
            "vexlan: top/e.txt.vxp: already exists; not overwritten (-f replaces it)",
            "vexlan: top/filelink: is a symbolic link -- ignored",
            "vexlan: top/loop: is a symbolic link -- ignored",
            "vexlan: top/sub/out: is a symbolic link -- ignored",
            "vexlan: top/sub/up: is a symbolic link -- ignored",
        ])
        for name, data in self.files.items():
            if name != "top/e.txt":
                self.assertEqual(self.dir.read(name + ".vxp"), self.reference_archive(data), name)
        self.assertEqual(self.dir.read("top/e.txt.vxp"), b"in the way")
        self.assertFalse(os.path.exists(self.dir.file("top/b.vxp.vxp")))
        self.assertEqual(sorted(os.listdir(self.dir.path)), ["top"])  # nothing outside the tree
        self.assert_links_kept()
        # Mode and times go along as for a single FILE.
        src = os.stat(self.dir.file("top/sub/deeper/d.txt"))
        out = os.stat(self.dir.file("top/sub/deeper/d.txt.vxp"))
        self.assertEqual((stat.S_IMODE(out.st_mode), out.st_mtime_ns), (stat.S_IMODE(src.st_mode), src.st_mtime_ns))

        result = run(["-trv", "top"], self.dir.path)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err.splitlines(), [
            "top/a.txt.vxp: OK",
            "vexlan: top/alias.vxp: is a symbolic link -- ignored",
            "top/b.vxp: OK (stored: only its head can be checked)",
            "vexlan: top/e.txt.vxp: not in vexlan format",
            "top/sub/c.txt.vxp: OK",
            "top/sub/deeper/d.txt.vxp: OK",
            "top/sub/deeper/twice.vxp.vxp: OK (stored: only its head can be checked)",
        ])

        listed = run(["-lr", "top"], self.dir.path)
        self.assertEqual(listed.status, 1, listed)
        self.assertEqual(listed_names(listed), ["top/a.txt", "top/b", "top/sub/c.txt", "top/sub/deeper/d.txt",
                                 "top/sub/deeper/twice.vxp", "(totals)"])

        for name in self.files:
            if name != "top/e.txt":
                os.unlink(self.dir.file(name))
        result = run(["-dr", "top"], self.dir.path)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(result.err.splitlines(), [
            "vexlan: top/alias.vxp: is a symbolic link -- ignored",
            "vexlan: top/e.txt.vxp: not in vexlan format",
        ])
        for name, data in self.files.items():
            self.assertEqual(self.dir.read(name), data, name)
        self.assertEqual(self.dir.read("top/b"), self.b)
        # Restored once: what a restore makes is not restored again in the same walk.
        self.assertEqual(self.dir.read("top/sub/deeper/twice.vxp"), self.inner)
        self.assertFalse(os.path.exists(self.dir.file("top/sub/deeper/twice")))
        self.assert_links_kept()

    def test_rm_in_a_tree_and_a_tree_named_through_a_link(self):
        os.unlink(self.dir.file("top/e.txt.vxp"))
        # A link named as FILE is refused, as for a file.
        result = run(["-r", "top/dirlink"], self.dir.path)
        self.assertEqual((result.status, result.err), (1, "vexlan: top/dirlink: is a symbolic link -- ignored\n"))
        result = run(["-r", "--rm", "top/sub"], self.dir.path)
        self.assertEqual(result.status, 1, result)
        self.assertEqual(walk(self.dir.file("top/sub")), ["c.txt.vxp", "deeper", "deeper/d.txt.vxp",
                                                          "deeper/twice.vxp.vxp", "out", "up"])
        # Testing and listing follow it, as they follow a link to a file.
        result = run(["-trv", "top/dirlink"], self.dir.path)
        self.assertEqual(result.status, 0, result)
        self.assertEqual(result.err.splitlines(), [
            "top/dirlink/c.txt.vxp: OK",
            "top/dirlink/deeper/d.txt.vxp: OK",
            "top/dirlink/deeper/twice.vxp.vxp: OK (stored: only its head can be checked)",
        ])
        listed = run(["-lr", "top/dirlink"], self.dir.path)
        self.assertEqual(listed.status, 0, listed)
        self.assertEqual(listed_names(listed), ["top/dirlink/c.txt", "top/dirlink/deeper/d.txt",
                                                "top/dirlink/deeper/twice.vxp", "(totals)"])
        self.assert_links_kept()


class Salvage(Case):
    def setUp(self):
        super().setUp()
        self.data = cs.text_bytes(60000, start=31)
        self.archive = self.reference_archive(self.data)
        self.assertEqual(self.archive[4], 0)

    def salvage_line(self, name, kept):
        return "vexlan: %s: salvaged from a damaged archive: %d bytes restored, %d missing" % (
            name, kept, len(self.data) - kept)

    def test_the_bytes_up_to_the_damage_are_kept_and_said(self):
        cut = self.archive[:CODED_HEAD + (len(self.archive) - CODED_HEAD) // 2]
        flipped = bytearray(self.archive)
        flipped[CODED_HEAD + 20000] ^= 0x10
        for name, damaged, damage in (
                ("cut", cut, "its stream ends before its size is restored"),
                ("flipped", bytes(flipped), None)):
            with self.subTest(case=name):
                self.dir.write("x.vxp", damaged)
                result = run(["-d", "--salvage", "x.vxp"], self.dir.path)
                self.assertEqual(result.status, 1, result)
                lines = result.err.splitlines()
                self.assertEqual(len(lines), 2, result)
                self.assertTrue(lines[0].startswith("vexlan: x.vxp: damaged archive: "), result)
                if damage is not None:
                    self.assertEqual(lines[0], "vexlan: x.vxp: damaged archive: " + damage)
                kept = self.dir.read("x")
                self.assertEqual(lines[1], self.salvage_line("x", len(kept)))
                # The stream's bytes up to the damage, and no zero fill.
                self.assertGreater(len(kept), 10000)
                self.assertEqual(kept[:10000], self.data[:10000])
                if name == "cut":
                    self.assertLess(len(kept), len(self.data))
                    self.assertEqual(kept, self.data[:len(kept)])
                # Standard output gets the same bytes, and the same account.
                result = run(["-dc", "--salvage", "x.vxp"], self.dir.path)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.out, kept)
                self.assertEqual(result.err.splitlines()[1], self.salvage_line("stdout", len(kept)))
                # Without --salvage nothing is kept, as before.
                os.unlink(self.dir.file("x"))
                result = run(["-d", "x.vxp"], self.dir.path)
                self.assertEqual(result.status, 1, result)
                self.assertEqual(self.dir.names(), ["x.vxp"])


class Messages(Case):
    def setUp(self):
        super().setUp()
        self.big = cs.text_bytes(3_000_000, start=41)
        self.dir.write("big", self.big)
        self.run_ok(["big"])

    def test_a_broken_pipe_ends_as_a_filter_does(self):
        # SIGPIPE as the shell left it: killed by it, quietly (a shell shows
        # 141); ignored: one line and status 1, as gzip does.
        for args in (["-dc", "big.vxp"], ["-c", "big"], ["-l", "big.vxp"] * 2000):
            for ignored, status, err in ((False, -signal.SIGPIPE, b""), (True, 1, b"vexlan: stdout: Broken pipe\n")):
                with self.subTest(args=args[:2], ignored=ignored):
                    pre = (lambda: signal.signal(signal.SIGPIPE, signal.SIG_IGN)) if ignored else None
                    proc = subprocess.Popen([cs.VEXLAN] + args, cwd=self.dir.path, stdout=subprocess.PIPE,
                                            stderr=subprocess.PIPE, preexec_fn=pre)
                    self.assertEqual(len(proc.stdout.read(1)), 1)
                    proc.stdout.close()
                    got = proc.stderr.read()
                    self.assertEqual((proc.wait(cs.TIMEOUT), got), (status, err))
                    proc.stderr.close()
                    self.assertEqual(self.dir.names(), ["big", "big.vxp"])

    def test_a_full_disk_and_a_file_too_large_say_so(self):
        def file_limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100000, 100000))
        for args, output in ((["-f", "big"], "big.vxp"), (["-d", "-o", "out", "big.vxp"], "out")):
            with self.subTest(args=args, limit="ENOSPC"):
                result = self.faulted(args, {"VEXLAN_FAULT_OP": "write", "VEXLAN_FAULT_NTH": "1",
                                             "VEXLAN_FAULT_ERRNO": "28"})
                self.assertEqual((result.status, result.err), (1, "vexlan: %s: No space left on device\n" % output))
                self.assertEqual(self.dir.names(), ["big", "big.vxp"])
            with self.subTest(args=args, limit="RLIMIT_FSIZE"):
                result = run(args, self.dir.path, preexec_fn=file_limit)
                self.assertEqual((result.status, result.err), (1, "vexlan: %s: File too large\n" % output))
                self.assertEqual(self.dir.names(), ["big", "big.vxp"])


class Links(Case):
    def setUp(self):
        super().setUp()
        self.data = cs.text_bytes(20000, start=51)
        self.dir.write("a", self.data)

    def test_rm_leaves_a_file_rotated_in_under_the_inputs_name(self):
        # The input is moved away and a new file takes its name while the
        # output is put in place: the new file stays, and the run says so.
        archive = self.reference_archive(self.data)
        for args, name, output, expected in ((["--rm", "a"], "a", "a.vxp", archive),
                                             (["-d", "-f", "--rm", "a.vxp"], "a.vxp", "a", self.data)):
            with self.subTest(args=args):
                result = self.faulted(args, {"VEXLAN_FAULT_OP": "rename", "VEXLAN_FAULT_NTH": "1",
                                             "VEXLAN_FAULT_ERRNO": "1",
                                             "VEXLAN_FAULT_REPLACE": self.dir.file(name)})
                self.assertEqual(result.status, 1, result)
                self.assertEqual(result.err,
                                 "vexlan: %s: is no longer the file that was read -- not removed\n" % name)
                self.assertEqual(self.dir.read(name), b"rotated in\n")
                self.assertEqual(self.dir.read(output), expected)
                os.rename(self.dir.file(name + ".moved"), self.dir.file(name))
        self.assertEqual(self.dir.names(), ["a", "a.vxp"])

    def test_links_are_refused_unless_forced(self):
        archive = self.reference_archive(self.data)
        os.symlink("a", self.dir.file("link"))
        os.link(self.dir.file("a"), self.dir.file("hard"))
        cases = [
            (["link"], 1, "vexlan: link: is a symbolic link -- ignored\n", []),
            (["-d", "-o", "x", "link"], 1, "vexlan: link: is a symbolic link -- ignored\n", []),
            (["--rm", "hard"], 1, "vexlan: hard: has 1 other link -- ignored\n", []),
            (["--rm", "-c", "hard"], 0, "", []),  # -c removes nothing: no reason to refuse
            (["hard"], 0, "", ["hard.vxp"]),
            (["-f", "link"], 0, "", ["link.vxp"]),
            (["-f", "--rm", "hard"], 0, "", ["hard.vxp"]),
        ]
        for args, status, err, made in cases:
            with self.subTest(args=args):
                result = run(args, self.dir.path)
                self.assertEqual((result.status, result.err), (status, err), result)
                for name in made:
                    self.assertEqual(self.dir.read(name), archive)
                    os.unlink(self.dir.file(name))
        # The forced --rm took the name "hard"; the data stays under "a".
        self.assertEqual(self.dir.names(), ["a", "link"])
        self.assertEqual(self.dir.read("a"), self.data)
        self.assertEqual(os.stat(self.dir.file("a")).st_nlink, 1)
        self.run_ok(["a"])
        os.symlink("a.vxp", self.dir.file("link.vxp"))
        self.run_ok(["-t", "link.vxp"])  # testing and listing follow links
        self.run_ok(["-l", "link.vxp"])

    def test_a_link_to_nothing_under_the_outputs_name_is_an_existing_output(self):
        archive = self.reference_archive(self.data)
        self.dir.write("c.vxp", archive)
        cases = [
            # (args, the output's name, what -f puts there)
            (["a"], "a.vxp", archive),
            (["-o", "b", "a"], "b", archive),
            (["-d", "c.vxp"], "c", self.data),
        ]
        for args, name, expected in cases:
            with self.subTest(args=args):
                os.symlink("nowhere", self.dir.file(name))
                self.run_fails(args, "vexlan: %s: already exists; not overwritten (-f replaces it)" % name)
                self.assertEqual(os.readlink(self.dir.file(name)), "nowhere")
                self.run_ok(["-f"] + args)
                self.assertFalse(os.path.islink(self.dir.file(name)))
                self.assertEqual(self.dir.read(name), expected)
                os.unlink(self.dir.file(name))
        self.assertEqual(self.dir.names(), ["a", "c.vxp"])

    def test_an_existing_fifo_output_is_written_in_place_when_forced(self):
        os.mkfifo(self.dir.file("fifo"))
        got = []

        def drain():
            with open(self.dir.file("fifo"), "rb") as f:
                got.append(f.read())
        import threading
        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        self.run_ok(["-f", "-o", "fifo", "a"])
        reader.join(cs.TIMEOUT)
        self.assertEqual(got, [self.reference_archive(self.data)])
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.dir.file("fifo")).st_mode))


class TemporaryOutputs(Case):
    def unnamed_supported(self):
        try:
            fd = os.open(self.dir.path, os.O_TMPFILE | os.O_RDWR, 0o600)
        except OSError as e:
            self.skipTest("%s does not take O_TMPFILE: %s" % (self.dir.path, e.strerror))
        os.close(fd)

    def test_sigkill_leaves_no_temporary_file(self):
        self.unnamed_supported()
        data = cs.text_bytes(300000, start=61)
        archive = self.reference_archive(data)
        for args, first in ((["-o", "out.vxp", "-"], data), (["-d", "-o", "out", "-"], archive[:100000])):
            with self.subTest(args=args):
                proc = self.started(args, first)
                fds = os.listdir("/proc/%d/fd" % proc.pid)
                targets = [os.readlink("/proc/%d/fd/%s" % (proc.pid, fd)) for fd in fds]
                self.assertTrue(any(t.startswith(os.path.realpath(self.dir.path) + "/#") for t in targets), targets)
                proc.kill()
                self.assertEqual(proc.wait(cs.TIMEOUT), -signal.SIGKILL)
                self.assertEqual(os.listdir(self.dir.path), [])

    def test_without_unnamed_files_a_named_one_is_used(self):
        # O_TMPFILE refused as by a file system without it: the named file,
        # visible while the run lasts, becomes the output.
        if not self.interposer:
            self.skipTest("the fault interposer is not built")
        data = cs.text_bytes(300000, start=62)
        env = {"LD_PRELOAD": self.interposer, "VEXLAN_FAULT_OP": "open", "VEXLAN_FAULT_NTH": "1",
               "VEXLAN_FAULT_ERRNO": "95"}
        proc = self.started(["-o", "out.vxp", "-"], data, env)
        self.assertEqual(len(cs.temporaries(os.listdir(self.dir.path))), 1)
        proc.stdin.close()
        self.assertEqual(proc.wait(cs.TIMEOUT), 0)
        self.assertEqual(self.dir.read("out.vxp"), self.reference_archive(data))
        self.assertEqual(self.dir.names(), ["out.vxp"])

    def test_a_replaced_output_is_replaced_in_one_step(self):
        self.dir.write("a", cs.text_bytes(9000, start=63))
        self.dir.write("a.vxp", b"old")
        os.link(self.dir.file("a.vxp"), self.dir.file("old-link"))
        self.run_ok(["-f", "a"])
        self.assertEqual(self.dir.read("a.vxp"), self.reference_archive(cs.text_bytes(9000, start=63)))
        self.assertEqual(self.dir.read("old-link"), b"old")
        self.assertEqual(self.dir.names(), ["a", "a.vxp", "old-link"])

    def test_a_signal_while_the_output_is_put_in_place_ends_with_success(self):
        # The signal is raised inside the call that links (or renames) the
        # output into place: it waits, the output is complete and in place,
        # and the run ends there with status 0 (b is not packed).
        self.dir.write("a", cs.text_bytes(9000, start=64))
        self.dir.write("b", cs.text_bytes(9000, start=65))
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            with self.subTest(signal=sig):
                result = self.faulted(["--rm", "a", "b"], {"VEXLAN_FAULT_OP": "rename", "VEXLAN_FAULT_NTH": "1",
                                                           "VEXLAN_FAULT_ERRNO": "1", "VEXLAN_FAULT_RAISE": str(int(sig))})
                self.assertEqual((result.status, result.err), (0, ""), result)
                self.assertEqual(self.dir.names(), ["a.vxp", "b"])
                self.assertEqual(self.dir.read("a.vxp"), self.reference_archive(cs.text_bytes(9000, start=64)))
                self.run_ok(["-d", "--rm", "a.vxp"])


if __name__ == "__main__":
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    cs.VEXLAN = os.path.abspath(sys.argv[1])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[2:])
