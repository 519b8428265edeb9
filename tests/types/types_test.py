#!/usr/bin/env python3
"""Holds data/vexlan.magic and data/vexlan.xml to the archives the program writes.

  types_test.py magic VEXLAN DATA_DIR   file -m vexlan.magic names a Normal, a
                                        Variation and a stored archive, and
                                        nothing else
  types_test.py mime VEXLAN DATA_DIR    update-mime-database builds a scratch
                                        database from vexlan.xml, and gio (when
                                        installed) finds the type in it by name
                                        and by content
  types_test.py xml DATA_DIR            xmllint validates vexlan.xml against
                                        the DTD of the installed freedesktop.org.xml

Exits 77 (a skip for CTest) with the reason when the tool is missing.
The archives come from the program's dialogue. Every child process runs under
a timeout; every file goes to a scratch folder under /tmp that the test removes.
"""

import os
import re
import shutil
import subprocess
import sys
import tempfile

SKIP = 77
TIMEOUT = 60  # seconds; only to detect a hang
SYSTEM_MIME_SOURCE = "/usr/share/mime/packages/freedesktop.org.xml"

failures = []


def check(condition, what):
    print(("ok    " if condition else "FAIL  ") + what)
    if not condition:
        failures.append(what)


def skip(reason):
    print("skipped: " + reason)
    sys.exit(SKIP)


def run(args, cwd=None, stdin=b"", env=None):
    return subprocess.run(args, cwd=cwd, input=stdin, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                          timeout=TIMEOUT)


def pack(vexlan, folder, name, content):
    """Packs content with the dialogue; returns the archive's path."""
    source = os.path.join(folder, name + ".src")
    with open(source, "wb") as f:
        f.write(content)
    archive = name + ".vxp"
    done = run([vexlan], cwd=folder, stdin=("z\n%s.src\n%s\n" % (name, archive)).encode())
    if done.returncode != 0 or not os.path.exists(os.path.join(folder, archive)):
        sys.exit("the dialogue did not pack %s: status %d, %r" % (name, done.returncode, done.stdout[-300:]))
    return os.path.join(folder, archive)


def written(folder, name, content):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(content)
    return path


def method_of(path):
    with open(path, "rb") as f:
        head = f.read(6)
    return int.from_bytes(head[4:6], "little")


# Sources that the program codes under each method (docs/format.md, section 8):
# 1285 equal bytes are coded Normal, 3000 bytes counting up Variation, and a
# short text is stored.
NORMAL_SOURCE = b"A" * 1285
VARIATION_SOURCE = bytes((i + 1) % 256 for i in range(3000))
TEXT_SOURCE = b"hello\n"


def archives(vexlan, folder):
    """(name, path, method, description): archives of the three methods."""
    return [
        ("Normal", pack(vexlan, folder, "normal", NORMAL_SOURCE), 0,
         "Vexlan archive, Normal code, original size 1285 bytes"),
        ("Variation", pack(vexlan, folder, "variation", VARIATION_SOURCE), 1,
         "Vexlan archive, Variation code, original size 3000 bytes"),
        ("stored", pack(vexlan, folder, "stored", TEXT_SOURCE), 2, "Vexlan archive, stored"),
        ("stored empty", pack(vexlan, folder, "empty", b""), 2, "Vexlan archive, stored"),
    ]


def file_says(magic, path, *flags):
    done = run(["file", "-b", "-m", magic] + list(flags) + [path])
    if done.returncode != 0:
        return "file exited %d: %s" % (done.returncode, done.stderr.decode("utf-8", "replace").strip())
    return done.stdout.decode("utf-8", "replace").strip()


def system_magic():
    """The database file reads by default, from the second line of file --version."""
    lines = run(["file", "--version"]).stdout.decode("utf-8", "replace").splitlines()
    found = re.match(r"magic file from (\S+)", lines[1]) if len(lines) > 1 else None
    return found.group(1) if found else None


def test_magic(vexlan, data, folder):
    if shutil.which("file") is None:
        skip("file not found (Debian: apt-get install file)")
    magic = os.path.join(data, "vexlan.magic")
    coded = archives(vexlan, folder)
    with open(coded[0][1], "rb") as f:
        normal = f.read()
    others = [
        # A head the program rejects still carries the signature; the method
        # is read unsigned.
        ("method 65535", written(folder, "wide_method.vxp", b"VXPK\xff\xffdata"),
         "Vexlan archive, unknown method 65535"),
        # Cut inside the size field: the method, no size.
        ("coded, cut at 1031 bytes", written(folder, "cut.vxp", normal[:1031]), "Vexlan archive, Normal code"),
        # A negative size is damage, not a length.
        ("coded, size -1", written(folder, "negative.vxp", normal[:1030] + b"\xff\xff\xff\xff" + normal[1034:]),
         "Vexlan archive, Normal code"),
    ]
    strangers = [
        ("the text itself", written(folder, "text.vxp", TEXT_SOURCE)),
        ("the signature at offset 1", written(folder, "shifted.vxp", b"\x00VXPK\x00\x00" + b"\x00" * 64)),
        ("a signature with one byte off", written(folder, "vxpl.vxp", b"VXPL\x00\x00" + b"\x00" * 64)),
        ("three bytes of the signature", written(folder, "short.vxp", b"VXP")),
    ]

    for name, path, method, description in coded:
        check(method_of(path) == method, "%s: the program wrote method %d" % (name, method))
        said = file_says(magic, path)
        check(said == description, "%s: file says %r (expected %r)" % (name, said, description))
        mime = file_says(magic, path, "--mime-type")
        check(mime == "application/x-vexlan", "%s: MIME type %r" % (name, mime))
        extension = file_says(magic, path, "--extension")
        check(extension == "vxp", "%s: extension %r" % (name, extension))
    for name, path, description in others:
        said = file_says(magic, path)
        check(said == description, "%s: file says %r (expected %r)" % (name, said, description))
    for name, path in strangers:
        said = file_says(magic, path)
        mime = file_says(magic, path, "--mime-type")
        check("Vexlan" not in said and mime != "application/x-vexlan",
              "%s: not an archive for file (%r, %r)" % (name, said, mime))

    # As the manual says to use it: before the system's database, which must
    # neither hide nor change the description.
    default = system_magic()
    if default is None or not all(os.path.exists(p) or os.path.exists(p + ".mgc") for p in default.split(":")):
        print("note: the system's magic database was not found (%r): the fragment was tried alone" % default)
        return
    for name, path, _, description in coded:
        said = file_says(magic + ":" + default, path)
        check(said == description, "%s, with %s: file says %r" % (name, default, said))


def test_mime(vexlan, data, folder):
    if shutil.which("update-mime-database") is None:
        skip("update-mime-database not found (Debian: apt-get install shared-mime-info)")
    root = os.path.join(folder, "share")
    packages = os.path.join(root, "mime", "packages")
    os.makedirs(packages)
    shutil.copy(os.path.join(data, "vexlan.xml"), packages)
    # With the scratch folder in the search path, update-mime-database has
    # nothing to note: whatever it writes is about vexlan.xml.
    env = dict(os.environ, XDG_DATA_HOME=root, XDG_DATA_DIRS=root)
    done = run(["update-mime-database", os.path.join(root, "mime")], env=env)
    errors = done.stderr.decode("utf-8", "replace").strip()
    check(done.returncode == 0 and not errors, "update-mime-database reads vexlan.xml (status %d, %r)"
          % (done.returncode, errors))

    def lines(name):
        with open(os.path.join(root, "mime", name), encoding="utf-8", errors="replace") as f:
            return [line.rstrip("\n") for line in f if not line.startswith("#")]

    # globs2 is weight:type:pattern[:flags]; a "cs" flag would make the glob
    # case-sensitive.
    check(lines("globs2") == ["50:application/x-vexlan:*.vxp"], "globs2 holds *.vxp in any case: %r" % lines("globs2"))
    check(lines("types") == ["application/x-vexlan"], "types holds application/x-vexlan: %r" % lines("types"))
    with open(os.path.join(root, "mime", "magic"), "rb") as f:
        magic = f.read()
    check(b"[50:application/x-vexlan]\n>0=\x00\x04VXPK\n" in magic, "magic holds VXPK at offset 0: %r" % magic)

    if shutil.which("gio") is None:
        print("note: gio not found: the type was not looked up by name and content")
        return
    archive = pack(vexlan, folder, "normal", NORMAL_SOURCE)
    with open(archive, "rb") as f:
        content = f.read()
    cases = [
        ("an archive named .vxp", "normal.vxp", content, "application/x-vexlan"),
        ("an archive without extension (magic)", "archive", content, "application/x-vexlan"),
        ("a text named .VXP (glob, any case)", "NOTES.VXP", TEXT_SOURCE, "application/x-vexlan"),
        ("a text named .txt", "notes.txt", TEXT_SOURCE, "text/plain"),
    ]
    for name, file_name, body, expected in cases:
        path = written(folder, file_name, body)
        done = run(["gio", "info", "-a", "standard::content-type", path], env=env)
        found = re.search(r"standard::content-type: (\S+)", done.stdout.decode("utf-8", "replace"))
        got = found.group(1) if found else "nothing (status %d)" % done.returncode
        check(got == expected, "gio, %s: %s (expected %s)" % (name, got, expected))


def test_xml(data, folder):
    if shutil.which("xmllint") is None:
        skip("xmllint not found (Debian: apt-get install libxml2-utils)")
    if not os.path.exists(SYSTEM_MIME_SOURCE):
        skip("%s not found, which holds the DTD (Debian: apt-get install shared-mime-info)" % SYSTEM_MIME_SOURCE)
    with open(SYSTEM_MIME_SOURCE, encoding="utf-8") as f:
        found = re.search(r"<!DOCTYPE mime-info \[(.*?)\]>", f.read(), re.S)
    if not found:
        skip("no DTD in %s" % SYSTEM_MIME_SOURCE)
    dtd = written(folder, "mime-info.dtd", found.group(1).encode("utf-8"))
    done = run(["xmllint", "--noout", "--dtdvalid", dtd, os.path.join(data, "vexlan.xml")])
    check(done.returncode == 0, "xmllint validates vexlan.xml: %s" % done.stderr.decode("utf-8", "replace").strip())


def main():
    if len(sys.argv) != {"magic": 4, "mime": 4, "xml": 3}.get(sys.argv[1] if len(sys.argv) > 1 else "", 0):
        sys.exit(__doc__)
    mode = sys.argv[1]
    folder = tempfile.mkdtemp(prefix="vexlan-types.", dir="/tmp")
    try:
        if mode == "xml":
            test_xml(os.path.abspath(sys.argv[2]), folder)
        else:
            vexlan, data = os.path.abspath(sys.argv[2]), os.path.abspath(sys.argv[3])
            (test_magic if mode == "magic" else test_mime)(vexlan, data, folder)
    finally:
        shutil.rmtree(folder, ignore_errors=True)
    if failures:
        sys.exit("%d checks failed" % len(failures))
    print("all checks passed")


if __name__ == "__main__":
    main()
