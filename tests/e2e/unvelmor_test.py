#!/usr/bin/env python3
"""The reader, unvelmor, end to end: real trees packed by velmor come back
byte for byte; damaged archives give code 2 with the offset of the damaged
part and leave no half-written file; hostile names and planted links never
reach outside the destination.

Usage: unvelmor_test.py PATH_TO_VELMOR PATH_TO_UNVELMOR
"""
import os
import re
import shutil
import signal
import stat
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import zlib

from archive_bytes import archive, entry, folder, layout
from waits import wait

if len(sys.argv) > 2:
    UNVELMOR = os.path.abspath(sys.argv.pop(2))
    VELMOR = os.path.abspath(sys.argv.pop(1))
else:
    VELMOR = UNVELMOR = None

DAMAGED, SKIPPED, WRITE_FAILED = 2, 3, 4
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]


def ratio(size, packed):
    """The share compression saved, rounded to the nearest percent (halves
    away from zero)."""
    if size == 0:
        return 0
    saved = abs(size - packed) * 200
    percent = (saved + size) // (2 * size)
    return -percent if packed > size else percent


def tree_files(root):
    """Relative path -> bytes of every file below root; folders with None."""
    found = {}
    for folder_path, folders, files in os.walk(root):
        for name in folders:
            found[os.path.relpath(os.path.join(folder_path, name), root)] = None
        for name in files:
            path = os.path.join(folder_path, name)
            with open(path, "rb") as f:
                found[os.path.relpath(path, root)] = f.read()
    return found


class Reader(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="unvelmor-")
        self.work = self.scratch.name
        os.chmod(self.work, 0o755)  # reachable by the unprivileged user
        os.umask(0o022)

    def tearDown(self):
        for folder_path, folders, _ in os.walk(self.work):
            for name in folders:
                if not os.path.islink(os.path.join(folder_path, name)):
                    os.chmod(os.path.join(folder_path, name), 0o755)
        self.scratch.cleanup()

    def path(self, *parts):
        return os.path.join(self.work, *parts)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def run_reader(self, *arguments, prefix=(), **options):
        options.setdefault("stdout", subprocess.PIPE)
        return subprocess.run(list(prefix) + [UNVELMOR] + list(arguments), cwd=self.work,
                              stderr=subprocess.PIPE, timeout=wait(60), **options)

    def assertRun(self, result, code, stdout=None, stderr=None):
        self.assertEqual(result.returncode, code, result.stderr)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout)
        if stderr is not None:
            self.assertEqual(result.stderr, stderr)


class RoundTrip(Reader):
    """A real tree: velmor packs it, unvelmor tests, lists and extracts it."""

    def make_tree(self):
        tree = self.path("tree")
        os.mkdir(tree)
        # A few hundred real files: the top of /usr/include and part of
        # /usr/include/linux, copied so that no link is packed.
        copied = 0
        for top, limit in (("/usr/include", 150), ("/usr/include/linux", 250)):
            target = os.path.join(tree, os.path.relpath(top, "/usr"))
            os.makedirs(target, exist_ok=True)
            names = sorted(n for n in os.listdir(top)
                           if os.path.isfile(os.path.join(top, n)))[:limit]
            for name in names:
                shutil.copyfile(os.path.join(top, name), os.path.join(target, name))
            copied += len(names)
        self.assertGreater(copied, 300, "too little of /usr/include to test with")
        # Names with code page 1252 letters, an empty folder and file, and
        # read-only items (the folder's file goes in before its attribute).
        letters = os.path.join(tree, "caf\u00e9 \u00c6r\u00f8")
        os.mkdir(letters)
        self.write(os.path.join(letters, "na\u00efve\u2014\u20acuro \u0152uvre.txt"),
                   b"1252 letters\n")
        os.mkdir(os.path.join(tree, "empty folder"))
        self.write(os.path.join(tree, "empty file"), b"")
        self.write(os.path.join(tree, "locked.txt"), b"read-only\n")
        os.chmod(os.path.join(tree, "locked.txt"), 0o444)
        os.mkdir(os.path.join(tree, "locked folder"))
        self.write(os.path.join(tree, "locked folder", "inside.txt"), b"inside\n")
        os.chmod(os.path.join(tree, "locked folder"), 0o555)
        return tree

    def test_pack_test_list_extract_and_diff(self):
        tree = self.make_tree()
        sample = os.path.abspath(os.path.join(os.path.dirname(__file__), "..", "..", "sample",
                                              "tree"))
        packed = subprocess.run([VELMOR, "A=" + tree, "B=" + sample], cwd=self.work,
                                capture_output=True, timeout=wait(120))
        self.assertEqual(packed.returncode, 0, packed.stderr)
        expected = dict((("A", k), v) for k, v in tree_files(tree).items())
        expected.update((("B", k), v) for k, v in tree_files(sample).items())
        files = sum(1 for v in expected.values() if v is not None)
        folders = len(expected) - files

        tested = self.run_reader("-t", "VELMORED.Z")
        self.assertRun(tested, 0, stderr=b"")
        lines = tested.stdout.decode().splitlines()
        self.assertEqual(lines[-1], "No errors detected in VELMORED.Z (%d files, %d folders)"
                         % (files, folders))
        self.assertEqual(sorted(lines[:-1]),
                         sorted("OK  %s\\%s" % (k[0], k[1].replace("/", "\\")) for k in expected))
        listed = self.run_reader("-l", "VELMORED.Z")
        self.assertRun(listed, 0, stderr=b"")
        lines = listed.stdout.decode().splitlines()
        self.assertEqual(lines[0], "Archive: VELMORED.Z")
        self.assertEqual(len(lines), 3 + len(expected) + 2)
        self.assertTrue(lines[-1].endswith("  %d files, %d folders" % (files, folders)))
        packed_size = len(zlib.compress(b"read-only\n", 9))
        self.assertIn("A    -r            10  %10d  %4d%%  A\\locked.txt"
                      % (packed_size, ratio(10, packed_size)), lines)

        extracted = self.run_reader("-d", "out", "VELMORED.Z")
        self.assertRun(extracted, 0, stderr=b"")
        # A line per file begun and per folder made (the letters' too).
        self.assertEqual(extracted.stdout.count(b"VELMORED.Z => out/"), len(expected) + 2)
        self.assertEqual(len(re.findall(b"(?m)^VELMORED.Z => out/.*/$", extracted.stdout)),
                         folders + 2)
        self.assertTrue(extracted.stdout.endswith(b"\n%d files extracted\n" % files))
        for letter, original in (("A", tree), ("B", sample)):
            diff = subprocess.run(["diff", "-r", original, self.path("out", letter)],
                                  capture_output=True)
            self.assertEqual(diff.returncode, 0, diff.stdout + diff.stderr)
        for name, mode in (("locked.txt", 0o444), ("locked folder", 0o555),
                           ("empty file", 0o644), ("empty folder", 0o755)):
            self.assertEqual(stat.S_IMODE(os.lstat(self.path("out", "A", name)).st_mode),
                             mode, name)

        # Again: nothing is replaced without -o, every file is said to be
        # skipped; with -o all are written again.
        again = self.run_reader("-d", "out", "VELMORED.Z")
        self.assertRun(again, SKIPPED, stdout=b"0 files extracted, %d skipped\n" % files)
        self.assertEqual(again.stderr.count(b" exists (-o replaces it)\n"), files)
        self.assertRun(self.run_reader("-d", "out", "-o", "VELMORED.Z"), 0, stderr=b"")
        diff = subprocess.run(["diff", "-r", tree, self.path("out", "A")], capture_output=True)
        self.assertEqual(diff.returncode, 0, diff.stdout + diff.stderr)
        self.assertEqual(sorted(tree_files(self.path("out"))),
                         sorted([os.path.join(*k) for k in expected] + ["A", "B"]))

    def test_what_does_not_come_back(self):
        # The README's list: times, execute bits and owners are not kept;
        # names outside the code page collide, the second being skipped.
        tree = self.path("tree")
        os.mkdir(tree)
        for name, data in (("\u0416", b"zhe"), ("\u0426", b"tse"), ("run.sh", b"#!/bin/sh\n")):
            self.write(os.path.join(tree, name), data)
        os.chmod(os.path.join(tree, "run.sh"), 0o755)
        os.chown(os.path.join(tree, "run.sh"), 65534, 65534)
        os.utime(os.path.join(tree, "run.sh"), (1000000000, 1000000000))
        packed = subprocess.run([VELMOR, "A=" + tree], cwd=self.work, capture_output=True,
                                timeout=wait(60))
        self.assertEqual(packed.returncode, 0, packed.stderr)
        self.assertRun(self.run_reader("-q", "-d", "out", "VELMORED.Z"), SKIPPED,
                       stdout=b"2 files extracted, 1 skipped\n",
                       stderr=b"unvelmor: skipped A\\_: out/A/_ exists (-o replaces it)\n")
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/_": b"zhe", "A/run.sh": b"#!/bin/sh\n"})
        info = os.lstat(self.path("out", "A", "run.sh"))
        self.assertEqual((stat.S_IMODE(info.st_mode), info.st_uid), (0o644, 0))
        self.assertGreater(info.st_mtime, 1000000000 + 86400)
        self.assertRun(self.run_reader("-qo", "-d", "out", "VELMORED.Z"), 0, stderr=b"")
        self.assertEqual(tree_files(self.path("out"))["A/_"], b"tse")

    def test_read_only_folder_as_an_unprivileged_user(self):
        # Only the folder's attribute coming after its contents lets a user
        # without root's rights write them.
        data = archive(folder("A", b"ro", 0x11), entry("A", 0x01, b"ro\\f.txt", b"kept"),
                       folder("A", b"ro\\sub", 0x11), entry("A", 0, b"ro\\sub\\g", b"g"))
        self.write("ro.z", data)
        os.mkdir(self.path("out"))
        os.chown(self.path("out"), 65534, 65534)
        result = self.run_reader("-d", "out", "ro.z", prefix=NOBODY)
        self.assertRun(result, 0, stderr=b"")
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/ro": None, "A/ro/f.txt": b"kept", "A/ro/sub": None,
                          "A/ro/sub/g": b"g"})
        for name, mode in (("ro", 0o555), ("ro/sub", 0o555), ("ro/f.txt", 0o444),
                           ("ro/sub/g", 0o644)):
            self.assertEqual(stat.S_IMODE(os.lstat(self.path("out", "A", name)).st_mode),
                             mode, name)


class Output(Reader):
    def test_list_of_the_worked_example(self):
        self.write("a.z", archive(folder("A", b"docs"), entry("A", 0, b"docs\\a.txt", b"hello"),
                                  entry("B", 0x01, b"e", b"")))
        self.assertRun(self.run_reader("-l", "a.z"), 0, stderr=b"", stdout=(
            b"Archive: a.z\n"
            b"Vol  Attr        Size  Compressed  Ratio  Name\n"
            b"---  ----  ----------  ----------  -----  ----\n"
            b"A    d-             0           0     0%  A\\docs\n"
            b"A    --             5          13  -160%  A\\docs\\a.txt\n"
            b"B    -r             0           0     0%  B\\e\n"
            b"---  ----  ----------  ----------  -----  ----\n"
            b"                    5          13  -160%  2 files, 1 folders\n"))

    def test_names_decode_from_1252_and_show_controls_as_replacement(self):
        # Two names, each short enough in UTF-8 for a Linux file name.
        names = [bytes(range(0x80, 0xA0)), bytes(range(0xA0, 0x100))]
        controls = b"c\x01\x1b[2J\x7f"
        self.write("n.z", archive(*[entry("A", 0, n, b"h") for n in names + [controls]]))
        # Windows decodes the five bytes 1252 leaves undefined to the C1
        # controls of the same number; the rest as Python's cp1252 codec.
        decoded = ["".join(chr(b) if b in (0x81, 0x8D, 0x8F, 0x90, 0x9D)
                           else bytes([b]).decode("cp1252") for b in n) for n in names]
        shown = ["".join("\ufffd" if ord(c) < 0xA0 else c for c in d).encode() for d in decoded]
        shown.append(b"c\xef\xbf\xbd\xef\xbf\xbd[2J\xef\xbf\xbd")
        self.assertRun(self.run_reader("-d", "out", "n.z"), 0, stderr=b"", stdout=b"n.z => out/A/\n" +
                       b"".join(b"n.z => out/A/" + s + b"\n" for s in shown) +
                       b"3 files extracted\n")
        self.assertEqual(sorted(os.listdir(self.path("out", "A").encode())),
                         sorted([d.encode() for d in decoded] + [controls]))
        packed_size = len(zlib.compress(b"h", 9))
        listed = self.run_reader("-l", "n.z").stdout.splitlines()
        self.assertEqual(listed[3:6], [b"A    --             1  %10d  %4d%%  A\\" % (
            packed_size, (1 - packed_size) * 100) + s for s in shown])

    def test_usage_errors(self):
        self.write("a.z", archive())
        cases = [([], b"no archive named"),
                 (["-y", "a.z"], b"unknown option: -y"),
                 (["-qy", "a.z"], b"unknown option: -qy"),
                 (["--list", "a.z"], b"unknown option: --list"),
                 (["a.z", "-d"], b"-d needs a folder"),
                 (["-d", "", "a.z"], b"-d needs a folder"),
                 (["a.z", "-qC"], b"-C needs a code page"),
                 (["-C", "no such code page", "a.z"], b"unknown code page: no such code page"),
                 (["-l", "-t", "a.z"], b"-l, -t and -p do not go together"),
                 (["-lp", "a.z"], b"-l, -t and -p do not go together"),
                 (["-l", "-o", "a.z"], b"-d, -o and -n go with extraction only"),
                 (["-t", "-d", "x", "a.z"], b"-d, -o and -n go with extraction only"),
                 (["-pn", "a.z"], b"-d, -o and -n go with extraction only"),
                 (["-on", "a.z"], b"-o and -n do not go together"),
                 (["-x", "a\\b", "a.z"], b"-x comes after the archive"),
                 (["-\x1b]0;x", "a.z"], b"unknown option: -\xef\xbf\xbd]0;x")]
        help_text = self.run_reader("-h")
        self.assertRun(help_text, 0, stderr=b"")
        self.assertTrue(help_text.stdout.startswith(
            b"Usage: unvelmor [-l|-t|-p] [-d DIR] [-o|-n] [-q] [-C CODEPAGE] ARCHIVE [NAME ...] "
            b"[-x NAME ...]\n"))
        self.assertRun(self.run_reader("--help"), 0, stdout=help_text.stdout)
        # The version is the project's, as CMake's project() states it.
        with open(os.path.join(os.path.dirname(__file__), "..", "..", "CMakeLists.txt")) as f:
            version = re.search(r"(?m)^project\(velmor VERSION ([0-9.]+)", f.read()).group(1)
        for arguments in (["-v"], ["--version"], ["-qv", "a.z"]):
            self.assertRun(self.run_reader(*arguments), 0, stderr=b"",
                           stdout=b"unvelmor %s\n" % version.encode())
        self.assertRun(self.run_reader("-qh"), 0, stdout=help_text.stdout)
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = self.run_reader(*arguments)
                self.assertRun(result, 1, stdout=b"",
                               stderr=b"unvelmor: " + message + b"\n" + help_text.stdout)
        # "--" ends the options: a file named -l is an archive, -x a NAME.
        self.write("-l", archive(entry("A", 0, b"-x", b"x")))
        self.assertRun(self.run_reader("-t", "--", "-l", "A/-x"), 0, stderr=b"",
                       stdout=b"OK  A\\-x\nNo errors detected in -l (1 files, 0 folders)\n")
        self.assertRun(self.run_reader("-tq", "--", "-l", "-x"), SKIPPED,
                       stderr=b"unvelmor: no entry matches -x\n",
                       stdout=b"No errors detected in -l (0 files, 0 folders)\n")
        # "-" with a terminal on standard input waits for nothing.
        import pty
        leader, follower = pty.openpty()
        try:
            result = self.run_reader("-t", "-", stdin=follower)
        finally:
            os.close(leader)
            os.close(follower)
        self.assertRun(result, 1, stdout=b"",
                       stderr=b"unvelmor: standard input is a terminal, not an archive\n" +
                       help_text.stdout)

    def test_an_archive_that_cannot_be_read(self):
        os.mkdir(self.path("folder.z"))
        self.write("empty.z", b"")
        # "/?" is a path here like any other (unvelmor.exe takes it for -h).
        cases = [("missing.z", b"cannot open missing.z: No such file or directory"),
                 ("/?", b"cannot open /?: No such file or directory"),
                 ("folder.z", b"folder.z is a folder"),
                 ("empty.z", b"empty.z is empty")]
        for name, message in cases:
            for mode in ("-t", "-l", "-p"):
                self.assertRun(self.run_reader(mode, name), DAMAGED, stdout=b"",
                               stderr=b"unvelmor: " + message + b"\n")
        # Standard input: a folder, or nothing at all.
        folder_input = os.open(self.path("folder.z"), os.O_RDONLY | os.O_DIRECTORY)
        try:
            self.assertRun(self.run_reader("-t", "-", stdin=folder_input), DAMAGED, stdout=b"",
                           stderr=b"unvelmor: - is a folder\n")
        finally:
            os.close(folder_input)
        self.assertRun(self.run_reader("-d", "out", "-", input=b""), DAMAGED, stdout=b"",
                       stderr=b"unvelmor: - is empty\n")


class Damage(Reader):
    """Every damaged form of one small archive: its code, the offset of the
    part it spoils, and nothing half-written."""

    ENTRIES = [folder("A", b"docs"),
               entry("A", 0, b"docs\\a.txt", b"hello"),
               entry("A", 0x01, b"empty", b""),
               entry("B", 0, b"noise.bin", bytes((i * 7919) % 251 for i in range(600))),
               folder("B", b"last", 0x11)]
    ENTRY_FILES = [None, "A/docs/a.txt", "A/empty", "B/noise.bin", None]
    EXTRA = entry("B", 0, b"extra", b"x")
    FILES = {"A/docs/a.txt": b"hello", "A/empty": b"",
             "B/noise.bin": bytes((i * 7919) % 251 for i in range(600)), "B/extra": b"x"}

    def expect_damage(self, data, offset, what, intact=0):
        """-t and extraction both give code 2 at `offset`, said once; damage
        in an entry's stream or data names the entry first. What extraction
        leaves is whole and nothing but the archive's files, and the files
        of the first `intact` entries are there."""
        self.write("d.z", data)
        tested = self.run_reader("-t", "d.z")
        self.assertEqual(tested.returncode, DAMAGED, what)
        said = re.fullmatch(br"unvelmor: (?:(.+) in )?d\.z is damaged at offset (\d+): (.*)\n",
                            tested.stderr)
        self.assertIsNotNone(said, (what, tested.stderr))
        self.assertEqual(int(said.group(2)), offset, (what, tested.stderr))
        in_data = re.match(br"the stream at |the archive ends at offset \d+, inside the entry's",
                           said.group(3)) is not None
        # The entry as its sound header names it.
        name = data[offset + 2:offset + 3] + b"\\" + data[offset + 20:data.find(b"\0", offset + 20)]
        self.assertEqual(said.group(1), name if in_data else None, (what, tested.stderr))
        if offset not in (0, 4):  # a bad archive header ends the run before any entry
            self.assertIn(b"\nErrors detected in d.z: 1 damaged (", b"\n" + tested.stdout,
                          (what, tested.stdout))
        shutil.rmtree(self.path("out"), ignore_errors=True)
        extracted = self.run_reader("-d", "out", "d.z")
        self.assertEqual(extracted.returncode, DAMAGED, what)
        self.assertTrue(extracted.stderr.endswith(tested.stderr), (what, extracted.stderr))
        left = tree_files(self.path("out"))
        for name, contents in left.items():
            if contents is not None:
                self.assertEqual(contents, self.FILES.get(name), (what, name))
        for name in self.ENTRY_FILES[:intact]:
            if name is not None:
                self.assertIn(name, left, what)
        return tested

    def test_truncated_anywhere(self):
        data = archive(*self.ENTRIES)
        parts = layout(data)
        for cut in range(1, len(data)):
            if cut < 8:
                offset = 0
            elif any(cut == start for start, _, _ in parts):
                offset = 2  # whole entries: the count is what disagrees
            else:
                offset = max(start for start, _, _ in parts if start < cut)
            whole = sum(1 for _, _, end in parts if end <= cut)
            self.expect_damage(data[:cut], offset, "cut at %d" % cut, whole)

    def test_a_flipped_byte_in_a_header_or_a_stream(self):
        data = archive(*self.ENTRIES)
        # (byte, offset reported, entries before it)
        places = [(0, 0, 0), (1, 0, 0), (2, 2, 5), (3, 2, 5)] + [(i, 4, 0) for i in range(4, 8)]
        for index, (start, stream_start, end) in enumerate(layout(data)):
            # Every fixed field, the NUL and every stream byte. A flipped
            # name byte other than the NUL is another name: nothing to see.
            places += [(i, start, index) for i in range(start, start + 20)]
            places += [(i, start, index) for i in [stream_start - 1] + list(range(stream_start, end))]
        for at, offset, intact in places:
            damaged = bytearray(data)
            damaged[at] ^= 0xFF
            self.expect_damage(bytes(damaged), offset, "byte %d flipped" % at, intact)

    def test_count_and_trailing_junk(self):
        data = archive(*self.ENTRIES)
        end = len(data)
        cases = [(archive(*self.ENTRIES, count=4), 2, "count one short"),
                 (archive(*self.ENTRIES, count=6), 2, "count one over"),
                 (data + b"\0", end, "one zero byte"),
                 (data + b"\0\x16", end, "a header length alone"),
                 (data + b"junk" * 20, end, "text"),
                 (data + self.EXTRA, 2, "one entry more than counted")]
        for damaged, offset, what in cases:
            self.expect_damage(damaged, offset, what, len(self.ENTRIES))

    def test_a_damaged_stream_costs_its_entry_only(self):
        # The Adler-32 of A\\docs\\a.txt spoiled: the entries before and
        # after it come out; -t says so per entry.
        data = bytearray(archive(*self.ENTRIES))
        start, _, end = layout(bytes(data))[1]
        data[end - 1] ^= 0xFF
        self.write("d.z", bytes(data))
        message = (b"unvelmor: A\\docs\\a.txt in d.z is damaged at offset %d: the stream at "
                   b"offset %d is damaged: incorrect data check\n" % (start, start + 31))
        self.assertRun(self.run_reader("-t", "d.z"), DAMAGED, stderr=message, stdout=(
            b"OK  A\\docs\nOK  A\\empty\nOK  B\\noise.bin\nOK  B\\last\n"
            b"Errors detected in d.z: 1 damaged (3 files, 2 folders read)\n"))
        result = self.run_reader("-q", "-d", "out", "d.z")
        self.assertRun(result, DAMAGED, stderr=message,
                       stdout=b"2 files extracted, 1 failed\n")
        files = dict(self.FILES)
        del files["A/docs/a.txt"], files["B/extra"]
        self.assertEqual({k: v for k, v in tree_files(self.path("out")).items() if v is not None},
                         files)
        self.assertEqual(stat.S_IMODE(os.lstat(self.path("out", "B", "last")).st_mode), 0o555)
        # A damaged header ends the reading; the count line still comes.
        damaged = bytearray(archive(*self.ENTRIES))
        damaged[layout(bytes(damaged))[3][0] + 2] = ord("Z")
        self.write("h.z", bytes(damaged))
        shutil.rmtree(self.path("out"))
        result = self.run_reader("-q", "-d", "out", "h.z")
        self.assertRun(result, DAMAGED, stdout=b"2 files extracted\n",
                       stderr=b"unvelmor: h.z is damaged at offset %d: entry header: volume "
                              b"letter byte 5A is not A to E\n" % layout(bytes(damaged))[3][0])

    def test_a_wrong_compressed_size_is_one_damage(self):
        # The stream of A\\mid is whole; its header says 100 bytes more or 3
        # fewer. The step over it then ends in the archive's end or in the
        # next entry: one fault, said once, for the entry it belongs to.
        stream = zlib.compress(b"middle " * 40, 9)

        def mid(packed):
            return struct.pack(">HcBII8x", 24, b"A", 0, 280, packed) + b"mid\0" + stream
        first, last = entry("A", 0, b"first", b"1"), entry("B", 0, b"last", b"L" * 300)
        start = 8 + len(first)
        cases = [((first, mid(len(stream) + 100)), b"ends 100 bytes before its compressed size"),
                 ((first, mid(len(stream) + 100), last),
                  b"ends 100 bytes before its compressed size"),
                 ((first, mid(len(stream) - 3), last),
                  b"is cut short: it has not ended at its compressed size of %d bytes"
                  % (len(stream) - 3))]
        for entries, problem in cases:
            with self.subTest(entries=len(entries), problem=problem):
                self.write("s.z", archive(*entries))
                message = (b"unvelmor: A\\mid in s.z is damaged at offset %d: the stream at "
                           b"offset %d %s\n" % (start, start + 24, problem))
                self.assertRun(self.run_reader("-t", "s.z"), DAMAGED, stderr=message, stdout=(
                    b"OK  A\\first\nErrors detected in s.z: 1 damaged (2 files, 0 folders read)\n"))
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.assertRun(self.run_reader("-q", "-d", "out", "s.z"), DAMAGED, stderr=message,
                               stdout=b"1 files extracted, 1 failed\n")
                # -p has given what the stream gave before its damage showed.
                printed = self.run_reader("-p", "s.z")
                self.assertRun(printed, DAMAGED, stderr=message)
                self.assertEqual(printed.stdout[:1], b"1")
                self.assertTrue((b"middle " * 40).startswith(printed.stdout[1:]))

    def test_the_worst_outcome_is_the_exit_code(self):
        import resource

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        exists = entry("A", 0, b"exists", b"new")
        too_big = entry("A", 0, b"big", os.urandom(70000))
        good = entry("A", 0, b"good", b"g")
        spoiled = bytearray(entry("A", 0, b"spoiled", b"s" * 100))
        spoiled[-1] ^= 0xFF
        cases = [((good,), 0), ((exists, good), SKIPPED), ((exists, too_big, good), WRITE_FAILED),
                 ((too_big, exists), WRITE_FAILED), ((bytes(spoiled), too_big, exists), DAMAGED),
                 ((exists, too_big, bytes(spoiled)), DAMAGED)]
        for entries, code in cases:
            with self.subTest(code=code, entries=len(entries)):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                os.makedirs(self.path("out", "A"))
                self.write("out/A/exists", b"old")
                self.write("w.z", archive(*entries))
                result = self.run_reader("-q", "-d", "out", "w.z", preexec_fn=limit)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(tree_files(self.path("out")).get("A/good"),
                                 b"g" if good in entries else None)

    def test_streams_held_to_their_sizes(self):
        big = b"z" * 100000
        stream = zlib.compress(big, 9)
        in_stream = b"the stream at offset 30 "
        cases = [
            (entry("A", 0, b"f", big, size=10),
             in_stream + b"gives more than the 10 bytes of its entry"),
            (entry("A", 0, b"f", big, size=100001),
             in_stream + b"gives 100000 bytes, its entry says 100001"),
            (entry("A", 0, b"f", size=100000, stream=stream + b"\0"),
             in_stream + b"ends 1 bytes before its compressed size"),
            (entry("A", 0, b"f", size=5, stream=b"\x78\xda"),
             in_stream + b"is cut short: it has not ended at its compressed size of 2 bytes"),
            (entry("A", 0, b"f", size=5, stream=b"\x78\x9c" + stream[2:]),
             in_stream + b"does not begin 78 DA"),
            (entry("A", 0, b"f", size=5, stream=b"\x78\xda\xff\xff\xff\xff"),
             in_stream + b"is damaged: invalid block type"),
            (entry("A", 0, b"f", size=104857601, stream=stream),
             b"file size 104857601 is over the limit of 104857600 bytes"),
            (entry("A", 0x10, b"d", size=0, stream=stream),
             b"folder entry with size 0 and %d data bytes" % len(stream)),
            (entry("A", 0, b"f", size=0, stream=stream),
             b"file of 0 bytes with %d data bytes" % len(stream)),
            (entry("A", 0x02, b"f", b"x"),
             b"entry header: attributes 02 use bits other than 10 and 01"),
            (entry("F", 0, b"f", b"x"), b"entry header: volume letter byte 46 is not A to E"),
        ]
        for one, message in cases:
            tested = self.expect_damage(archive(one), 8, message)
            named = b"A\\f in " if message.startswith(in_stream) else b""
            self.assertEqual(tested.stderr,
                             b"unvelmor: " + named + b"d.z is damaged at offset 8: " + message +
                             b"\n")
            self.assertEqual([n for n, v in tree_files(self.path("out")).items()
                              if v is not None], [], message)
        # 1000 files are the most the packer writes.
        many = [entry("A", 0, b"%d" % i) for i in range(1001)]
        data = archive(*many)
        self.write("d.z", data)
        self.assertRun(self.run_reader("-t", "d.z"), DAMAGED,
                       stderr=b"unvelmor: d.z is damaged at offset %d: more than 1000 files\n"
                       % layout(data)[1000][0])

    def test_a_file_of_the_largest_size_is_taken_whole(self):
        # 104,857,600 bytes, the most a file may hold: -t, -l and -d take it
        # as any other.
        data = bytes(range(256)) * (104857600 // 256)
        stream = zlib.compress(data, 9)
        self.write("big.z", archive(entry("A", 0, b"f", stream=stream, size=len(data))))
        self.assertRun(self.run_reader("-t", "big.z"), 0, stderr=b"",
                       stdout=b"OK  A\\f\nNo errors detected in big.z (1 files, 0 folders)\n")
        listed = self.run_reader("-qq", "-l", "big.z")
        self.assertRun(listed, 0, stderr=b"",
                       stdout=b"A    --     104857600  %10d  %4d%%  A\\f\n"
                       % (len(stream), ratio(len(data), len(stream))))
        self.assertRun(self.run_reader("-d", "out", "big.z"), 0, stderr=b"",
                       stdout=b"big.z => out/A/\nbig.z => out/A/f\n1 files extracted\n")
        with open(self.path("out", "A", "f"), "rb") as f:
            self.assertTrue(f.read() == data, "out/A/f is not the file")

class Habits(Reader):
    """What users of unzip reach for: selections, -p, -q, -n, combined
    flags."""

    ENTRIES = [folder("A", b"docs"), entry("A", 0, b"docs\\a.txt", b"a text"),
               entry("A", 0, b"docs\\b.md", b"b mark"), folder("A", b"docs\\old", 0x11),
               entry("A", 0, b"docs\\old\\c.txt", b"c old"), entry("A", 0, b"top.txt", b"top"),
               entry("B", 0, b"docs\\a.txt", b"other a"), entry("B", 0, b"x?y", b"odd"),
               entry("C", 0, b"caf\xe9.txt", b"1252")]

    def extracted(self, *arguments):
        shutil.rmtree(self.path("out"), ignore_errors=True)
        result = self.run_reader("-q", "-d", "out", "h.z", *arguments)
        made = sorted(k for k, v in tree_files(self.path("out")).items() if v is not None)
        return result, made

    def test_selection_and_exclusion(self):
        self.write("h.z", archive(*self.ENTRIES))
        everything = ["A/docs/a.txt", "A/docs/b.md", "A/docs/old/c.txt", "A/top.txt",
                      "B/docs/a.txt", "B/x?y", "C/caf\u00e9.txt"]
        # (arguments, files made, exit code)
        cases = [([], everything, 0),
                 (["A\\docs\\a.txt"], ["A/docs/a.txt"], 0),
                 (["A/docs/a.txt"], ["A/docs/a.txt"], 0),
                 (["*/docs/a.txt"], ["A/docs/a.txt", "B/docs/a.txt"], 0),
                 (["A/*"], ["A/docs/a.txt", "A/docs/b.md", "A/docs/old/c.txt", "A/top.txt"], 0),
                 (["A/*.txt"], ["A/docs/a.txt", "A/docs/old/c.txt", "A/top.txt"], 0),
                 (["A/?op.txt", "B/*"], ["A/top.txt", "B/docs/a.txt", "B/x?y"], 0),
                 (["C/caf?.txt"], ["C/caf\u00e9.txt"], 0),
                 (["B/x?y"], ["B/x?y"], 0),
                 (["*", "-x", "*.txt"], ["A/docs/b.md", "B/x?y"], 0),
                 (["-x", "A/docs/*", "B/*"], ["A/top.txt", "C/caf\u00e9.txt"], 0),
                 (["A/docs/*", "-x", "*/old/*"], ["A/docs/a.txt", "A/docs/b.md"], 0),
                 (["a/docs/a.txt", "A/docs/a.txt"], ["A/docs/a.txt"], SKIPPED),
                 # A NAME ending in a separator: the folder and all below it.
                 (["A/docs/"], ["A/docs/a.txt", "A/docs/b.md", "A/docs/old/c.txt"], 0),
                 (["A\\docs\\old\\"], ["A/docs/old/c.txt"], 0),
                 (["*/docs/", "-x", "*.md"], ["A/docs/a.txt", "A/docs/old/c.txt",
                                              "B/docs/a.txt"], 0),
                 (["A/doc/"], [], SKIPPED),
                 (["A/docs"], [], 0),        # the folder entry alone
                 (["-x", "*"], [], 0),
                 (["-x", "nothing"], everything, 0)]
        for arguments, made, code in cases:
            with self.subTest(arguments=arguments):
                result, found = self.extracted(*arguments)
                self.assertEqual(found, made)
                self.assertEqual(result.returncode, code, result.stderr)
                self.assertEqual(result.stdout, b"%d files extracted\n" % len(made))
        # A NAME that matches nothing is said, the others still count.
        result, found = self.extracted("A/top.txt", "A/nothing*", "a/top.txt")
        self.assertEqual(found, ["A/top.txt"])
        self.assertRun(result, SKIPPED, stdout=b"1 files extracted\n",
                       stderr=b"unvelmor: no entry matches A/nothing*\n"
                              b"unvelmor: no entry matches a/top.txt\n")
        # The folders on the way are made, with their attributes.
        self.assertTrue(os.path.isdir(self.path("out", "A")))
        result, found = self.extracted("A/docs/old/c.txt", "A/docs/old")
        self.assertEqual(found, ["A/docs/old/c.txt"])
        self.assertEqual(stat.S_IMODE(os.lstat(self.path("out", "A", "docs", "old")).st_mode),
                         0o555)
        # -l and -t take the same NAMEs.
        listed = self.run_reader("-lq", "h.z", "*/docs/a.txt", "-x", "B*")
        self.assertRun(listed, 0, stderr=b"")
        self.assertEqual(listed.stdout.splitlines()[2:4],
                         [b"A    --             6  %10d  %4d%%  A\\docs\\a.txt"
                          % (len(zlib.compress(b"a text", 9)), ratio(6, len(zlib.compress(b"a text", 9)))),
                          b"---  ----  ----------  ----------  -----  ----"])
        # Each name -l shows, given as a NAME, selects its own entry.
        lines = self.run_reader("-lq", "h.z").stdout.splitlines()[2:-2]
        self.assertEqual(len(lines), len(self.ENTRIES))
        for line in lines:
            with self.subTest(listed=line):
                alone = self.run_reader("-lq", "h.z", line[42:].decode("utf-8"))
                self.assertRun(alone, 0, stderr=b"")
                self.assertEqual(alone.stdout.splitlines()[2:-2], [line])
        self.assertRun(self.run_reader("-t", "h.z", "B/*"), 0, stderr=b"",
                       stdout=b"OK  B\\docs\\a.txt\nOK  B\\x?y\n"
                              b"No errors detected in h.z (2 files, 0 folders)\n")

    def test_print_to_standard_output(self):
        self.write("h.z", archive(*self.ENTRIES))
        self.assertRun(self.run_reader("-p", "h.z"), 0, stderr=b"",
                       stdout=b"a textb markc oldtopother aodd1252")
        self.assertRun(self.run_reader("-p", "h.z", "*/docs/a.txt"), 0, stderr=b"",
                       stdout=b"a textother a")
        self.assertRun(self.run_reader("-pq", "h.z", "A/*", "-x", "*.md"), 0, stderr=b"",
                       stdout=b"a textc oldtop")
        big = os.urandom(300000)
        self.write("big.z", archive(entry("A", 0, b"big", big), entry("A", 0, b"e", b""),
                                    entry("A", 0, b"n", b"\n" * 70000)))
        self.assertRun(self.run_reader("-p", "big.z"), 0, stderr=b"", stdout=big + b"\n" * 70000)
        # A damaged stream is said; the others still come.
        spoiled = bytearray(entry("A", 0, b"s", b"spoiled" * 10))
        spoiled[-1] ^= 0xFF
        self.write("d.z", archive(entry("A", 0, b"a", b"first"), bytes(spoiled),
                                  entry("A", 0, b"b", b"last")))
        result = self.run_reader("-p", "d.z")
        self.assertEqual((result.returncode, result.stdout), (DAMAGED, b"firstlast"))
        self.assertTrue(result.stderr.startswith(b"unvelmor: A\\s in d.z is damaged at offset "))
        self.assertEqual(sorted(os.listdir(self.work)), ["big.z", "d.z", "h.z"])

    def test_print_stops_at_a_closed_pipe(self):
        # unvelmor -p - | head -c 10: once head has gone, the first write
        # that fails ends the run, quietly, with 4. The rest of the archive
        # never comes, so a run that went on checking streams would wait
        # for it.
        data = archive(entry("A", 0, b"big", os.urandom(1 << 20)),
                       entry("A", 0, b"next", os.urandom(100000)))
        sent = data[:layout(data)[1][1] + 1000]
        process = subprocess.Popen([UNVELMOR, "-p", "-"], cwd=self.work, stdin=subprocess.PIPE,
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE)

        def feed():
            try:
                process.stdin.write(sent)
                process.stdin.flush()
            except OSError:  # the reader stopped first
                pass
        writer = threading.Thread(target=feed)
        writer.start()
        self.assertEqual(len(process.stdout.read(10)), 10)
        process.stdout.close()
        try:
            code = process.wait(timeout=wait(60))
        except subprocess.TimeoutExpired:
            process.kill()
            code = process.wait()
        writer.join()
        stderr = process.stderr.read()
        for stream in (process.stdin, process.stderr):
            try:
                stream.close()
            except OSError:
                pass
        self.assertEqual((code, stderr), (WRITE_FAILED, b""))

    def test_combined_flags_quiet_and_never_overwrite(self):
        self.write("h.z", archive(*self.ENTRIES[:3]))
        progress = (b"h.z => out/A/\nh.z => out/A/docs/\nh.z => out/A/docs/a.txt\n"
                    b"h.z => out/A/docs/b.md\n2 files extracted\n")
        self.assertRun(self.run_reader("-d", "out", "h.z"), 0, stderr=b"", stdout=progress)
        self.write("out/A/docs/a.txt", b"changed")
        cases = [(["-q", "-d", "out"], SKIPPED, b"0 files extracted, 2 skipped\n", 2, b"changed"),
                 (["-qn", "-d", "out"], 0, b"0 files extracted\n", 0, b"changed"),
                 (["-nqdout"], 0, b"0 files extracted\n", 0, b"changed"),
                 (["-qo", "-d", "out"], 0, b"2 files extracted\n", 0, b"a text"),
                 (["-dout", "-o"], 0, b"h.z => out/A/docs/a.txt\nh.z => out/A/docs/b.md\n"
                                     b"2 files extracted\n", 0, b"a text")]
        for arguments, code, stdout, messages, contents in cases:
            with self.subTest(arguments=arguments):
                self.write("out/A/docs/a.txt", b"changed")
                result = self.run_reader(*arguments, "h.z")
                self.assertRun(result, code, stdout=stdout)
                self.assertEqual(result.stderr.count(b"exists (-o replaces it)\n"), messages)
                with open(self.path("out", "A", "docs", "a.txt"), "rb") as f:
                    self.assertEqual(f.read(), contents)
        self.assertRun(self.run_reader("-tq", "h.z"), 0, stderr=b"",
                       stdout=b"No errors detected in h.z (2 files, 1 folders)\n")
        listed = self.run_reader("-lq", "h.z")
        self.assertRun(listed, 0, stderr=b"")
        self.assertTrue(listed.stdout.startswith(b"Vol  Attr"))

    def test_very_quiet_says_nothing_but_problems(self):
        # -qq: no closing line; -l gives its entry lines alone. Problems
        # still go to standard error with their codes.
        self.write("h.z", archive(*self.ENTRIES[:3]))
        entries = self.run_reader("-l", "h.z").stdout.splitlines(True)[3:6]
        spoiled = bytearray(entry("A", 0, b"s", b"spoiled" * 10))
        spoiled[-1] ^= 0xFF
        self.write("d.z", archive(entry("A", 0, b"a", b"a"), bytes(spoiled)))
        damage = (b"unvelmor: A\\s in d.z is damaged at offset %d: the stream at offset %d is "
                  b"damaged: incorrect data check\n" % (layout(archive(entry("A", 0, b"a", b"a"),
                                                                        bytes(spoiled)))[1][:2]))
        cases = [(["-qq", "-d", "out", "h.z"], 0, b"", b""),
                 (["-qqd", "out", "h.z"], SKIPPED, b"",
                  b"unvelmor: skipped A\\docs\\a.txt: out/A/docs/a.txt exists (-o replaces it)\n"
                  b"unvelmor: skipped A\\docs\\b.md: out/A/docs/b.md exists (-o replaces it)\n"),
                 (["-q", "-q", "-t", "h.z"], 0, b"", b""),
                 (["-tqq", "d.z"], DAMAGED, b"", damage),
                 (["-qqd", "out", "d.z"], DAMAGED, b"", damage),
                 (["-lqq", "h.z"], 0, b"".join(entries), b""),
                 (["-qqt", "h.z", "nothing"], SKIPPED, b"",
                  b"unvelmor: no entry matches nothing\n")]
        for arguments, code, stdout, stderr in cases:
            with self.subTest(arguments=arguments):
                self.assertRun(self.run_reader(*arguments), code, stdout=stdout, stderr=stderr)
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/docs": None, "A/docs/a.txt": b"a text",
                          "A/docs/b.md": b"b mark", "A/a": b"a"})

    def test_ratios_are_rounded(self):
        # -l reads no stream: the sizes alone make the ratios.
        cases = [(1000, 504, b"  50%"), (1000, 505, b"  50%"), (1000, 506, b"  49%"),
                 (1000, 1004, b"   0%"), (1000, 1005, b"  -1%"), (3, 2, b"  33%"),
                 (3, 1, b"  67%")]
        for size, packed, shown in cases:
            with self.subTest(size=size, packed=packed):
                self.write("r.z", archive(entry("A", 0, b"f", size=size, stream=b"x" * packed)))
                lines = self.run_reader("-l", "r.z").stdout.splitlines()
                self.assertEqual(lines[3],
                                 b"A    --    %10d  %10d  %s  A\\f" % (size, packed, shown))
                self.assertEqual(lines[-1][35:40], shown)
        # Sizes no packer writes (a stream 10 times its file or more) keep
        # to the column; the data is missing, so the archive is damaged too.
        cases = [(1, 10, b" -900%"), (1, 11, b" -999%"), (100, 1099, b" -999%"),
                 (1, 858993459, b" -999%"), (1, 0xFFFFFFFF, b" -999%")]
        for size, packed, shown in cases:
            with self.subTest(size=size, packed=packed):
                self.write("r.z", archive(entry("A", 0, b"f", size=size, stream=b"x" * 10)[:8] +
                                          struct.pack(">I", packed) + b"\0" * 8 + b"f\0"))
                listed = self.run_reader("-l", "r.z")
                self.assertEqual(listed.returncode, DAMAGED, listed.stderr)
                lines = listed.stdout.splitlines()
                self.assertEqual(lines[3],
                                 b"A    --    %10d  %10d %s  A\\f" % (size, packed, shown))
                self.assertEqual(lines[-1][34:40], shown)

    def test_a_folder_given_twice_is_no_conflict(self):
        self.write("t.z", archive(folder("A", b"d", 0x11), entry("A", 0, b"d\\f", b"f"),
                                  folder("A", b"d", 0x11), entry("A", 0, b"d\\g", b"g")))
        self.assertRun(self.run_reader("-d", "out", "t.z"), 0, stderr=b"", stdout=(
            b"t.z => out/A/\nt.z => out/A/d/\nt.z => out/A/d/f\nt.z => out/A/d/g\n"
            b"2 files extracted\n"))
        self.assertEqual(stat.S_IMODE(os.lstat(self.path("out", "A", "d")).st_mode), 0o555)


class Bounds(Reader):
    """Whatever comes, memory stays bounded and temporaries stay out of the
    way."""

    def start_measured(self, *arguments):
        """The reader under /usr/bin/time, which measures the peak RSS of the
        reader alone (a child forked from this interpreter would carry the
        interpreter's peak). Sanitizers keep no quarantine of freed memory."""
        environment = dict(os.environ)
        environment["ASAN_OPTIONS"] = environment.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
        return subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", self.path("peak"), UNVELMOR] +
                                list(arguments), cwd=self.work, env=environment,
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)

    def peak(self):
        with open(self.path("peak")) as f:
            return int(f.read().split()[-1])  # KiB

    def test_a_never_ending_pipe_of_read_only_folders(self):
        # Long names again and again, and a chain 120 folders deep: each
        # read-only folder waits only while entries below it come.
        names = [b"d" * 200 + b"%02d" % k for k in range(64)]
        names += [b"\\".join([b"n"] * depth) for depth in range(1, 121)]
        block = b"".join(folder("A", name, 0x11) for name in names)
        # A sanitizer's shadow memory comes on top: there the growth over a
        # run of one entry is what is held to a bound.
        with open(UNVELMOR, "rb") as f:
            sanitized = re.search(b"__[at]san_init", f.read()) is not None
        if sanitized:
            process = self.start_measured("-q", "-d", "small", "-")
            process.communicate(archive(folder("A", b"d", 0x11)), timeout=wait(60))
            self.assertEqual(process.returncode, 0)
            baseline = self.peak()
        process = self.start_measured("-q", "-d", "out", "-")

        def feed():
            try:
                process.stdin.write(b"CB\xff\xff\0\0\0\0")
                while True:
                    process.stdin.write(block)
            except OSError:  # the reader stopped
                pass
        writer = threading.Thread(target=feed)
        writer.start()
        # A reader that never stops is stopped here, and fails below.
        guard = threading.Timer(120, process.kill)
        guard.start()
        stdout = process.stdout.read()
        stderr = process.stderr.read()
        process.wait()
        guard.cancel()
        writer.join()
        for stream in (process.stdin, process.stdout, process.stderr):
            try:
                stream.close()
            except OSError:
                pass
        peak = self.peak()
        self.assertEqual(process.returncode, DAMAGED, stderr)
        lengths = [20 + len(name) + 1 for name in names]
        offset = 8 + sum(lengths) * (65535 // len(names)) + sum(lengths[:65535 % len(names)])
        self.assertEqual(stderr, b"unvelmor: - is damaged at offset %d: a 65,536th entry: the "
                                 b"archive header cannot count it\n" % offset)
        self.assertEqual(stdout, b"0 files extracted\n")
        if sanitized:
            print("peak RSS of the sanitized reader: %d KiB, %d KiB for one entry"
                  % (peak, baseline), file=sys.stderr)
            self.assertLess(peak - baseline, 4 * 1024)
        else:
            print("peak RSS of the reader: %d KiB" % peak, file=sys.stderr)
            self.assertLess(peak, 8 * 1024)
        for name in (names[0], names[63], names[-1]):
            path = self.path("out", "A", *name.decode().split("\\"))
            self.assertEqual(stat.S_IMODE(os.lstat(path).st_mode), 0o555, name)

    def test_names_shaped_like_temporaries(self):
        # The process's own temporary names, known once it runs: folders
        # under the first hundred, a file under the next; then files that
        # -o replaces.
        os.makedirs(self.path("out", "A"))
        for i in range(3):
            self.write("out/A/f%d" % i, b"old")
        process = subprocess.Popen([UNVELMOR, "-q", "-o", "-d", "out", "-"], cwd=self.work,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        temporary = lambda i: b".unvelmor-%d-%d.tmp" % (process.pid, i)
        entries = [folder("A", temporary(i)) for i in range(100)]
        entries.append(entry("A", 0, temporary(100), b"own"))
        entries += [entry("A", 0, b"f%d" % i, b"file %d" % i) for i in range(3)]
        stdout, stderr = process.communicate(archive(*entries), timeout=wait(60))
        self.assertEqual((process.returncode, stdout, stderr), (0, b"4 files extracted\n", b""))
        expected = {"A": None, "A/" + temporary(100).decode(): b"own"}
        expected.update(("A/" + temporary(i).decode(), None) for i in range(100))
        expected.update(("A/f%d" % i, b"file %d" % i) for i in range(3))
        self.assertEqual(tree_files(self.path("out")), expected)


class CodePages(Reader):
    """Names from a Japanese, a Cyrillic or a UTF-8 system, with -C."""

    def test_names_from_other_code_pages(self):
        # (code page, Python's codec, names): 95 5C, 83 5C and 97 5C end in
        # the byte of "\\".
        cases = [("932", "cp932", ["\u8868", "\u8868\\\u30bd.txt", "\u8868\\\u4e88\u5b9a.txt",
                                     "\uff76\uff80\uff76\uff85.txt"]),
                 ("CP1251", "cp1251", ["\u041f\u0440\u0438\u0432\u0435\u0442",
                                       "\u041f\u0440\u0438\u0432\u0435\u0442\\\u043c\u0438\u0440.txt",
                                       "\u0401\u043b\u043a\u0430.txt"]),
                 ("UTF-8", "utf-8", ["\u00e9t\u00e9", "\u00e9t\u00e9\\\u8868.txt"])]
        for code_page, codec, names in cases:
            with self.subTest(code_page=code_page):
                entries = [folder("A", names[0].encode(codec))]
                entries += [entry("A", 0, n.encode(codec), n.encode()) for n in names[1:]]
                self.write("c.z", archive(*entries))
                shutil.rmtree(self.path("out"), ignore_errors=True)
                self.assertRun(self.run_reader("-q", "-C", code_page, "-d", "out", "c.z"), 0,
                               stderr=b"", stdout=b"%d files extracted\n" % (len(names) - 1))
                self.assertEqual(tree_files(self.path("out")), dict(
                    [("A", None), ("A/" + names[0], None)] +
                    [("A/" + n.replace("\\", "/"), n.encode()) for n in names[1:]]))
                listed = self.run_reader("-lq", "-C", code_page, "c.z").stdout.splitlines()
                self.assertEqual([line[42:].decode() for line in listed[2:2 + len(names)]],
                                 ["A\\" + n for n in names])
                # NAMEs match the decoded names.
                pattern = "A/" + names[0] + "/*"
                printed = self.run_reader("-p", "-C" + code_page, "c.z", pattern)
                self.assertRun(printed, 0, stderr=b"", stdout=b"".join(
                    n.encode() for n in names if n.startswith(names[0] + "\\")))
        # Without -C the Japanese name splits at its 5C and is refused; a
        # byte 1251 leaves undefined shows as U+FFFD and is refused there.
        self.write("j.z", archive(entry("A", 0, b"\x95\x5c", b"j"), entry("A", 0, b"x\x98y", b"c"),
                                  entry("A", 0, b"ok", b"ok")))
        split = b"unvelmor: skipped A\\\xe2\x80\xa2\\: the name has an empty component\n"
        cases = [([], b"2 files extracted, 1 skipped\n", split, ["A", "A/ok", "A/x\u02dcy"]),
                 (["-C", "1251"], b"1 files extracted, 2 skipped\n",
                  split + b"unvelmor: skipped A\\x\xef\xbf\xbdy: the name does not decode from "
                          b"code page 1251\n", ["A", "A/ok"])]
        for arguments, stdout, stderr, made in cases:
            shutil.rmtree(self.path("out"), ignore_errors=True)
            self.assertRun(self.run_reader("-q", "-d", "out", "j.z", *arguments), SKIPPED,
                           stdout=stdout, stderr=stderr)
            self.assertEqual(sorted(tree_files(self.path("out"))), made)


class Hostile(Reader):
    """Names and links that try to lead out of the destination."""

    def snapshot(self):
        """Everything in the scratch folder outside `out`, links not followed."""
        state = {}
        for folder_path, folders, files in os.walk(self.work):
            for name in folders + files:
                path = os.path.join(folder_path, name)
                if os.path.relpath(path, self.work).split(os.sep)[0] == "out":
                    continue
                info = os.lstat(path)
                state[path] = (info.st_mode, info.st_size, info.st_mtime_ns)
        return state

    def test_traversal_names_are_refused(self):
        names = [b"..\\escaped", b"\\rooted", b"a\\..\\..\\escaped", b"..", b".", b"a\\.",
                 b".\\x", b"a\\\\b", b"a\\", b"a/b", b"../escaped", b"/etc\\x"]
        entries = [entry("A", 0, n, b"bad") for n in names]
        entries += [folder("A", b"..\\up"), entry("A", 0, b"c:colon", b"kept"),
                    entry("A", 0, b"..dots..", b"kept")]
        self.write("t.z", archive(*entries))
        before = self.snapshot()
        result = self.run_reader("-d", "out", "t.z")
        self.assertEqual(result.returncode, SKIPPED, result.stderr)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/c:colon": b"kept", "A/..dots..": b"kept"})
        reasons = {b"..\\escaped": b"a \".\" or \"..\" component",
                   b"\\rooted": b"starts with \"\\\"",
                   b"a\\\\b": b"an empty component", b"a\\": b"an empty component",
                   b"a/b": b"holds a \"/\"", b"../escaped": b"holds a \"/\"",
                   b"/etc\\x": b"holds a \"/\""}
        lines = result.stderr.splitlines()
        self.assertEqual(len(lines), len(names) + 1)
        for name, line in zip(names + [b"..\\up"], lines):
            reason = reasons.get(name, b"a \".\" or \"..\" component")
            self.assertEqual(line, b"unvelmor: skipped A\\" + name + b": the name " +
                             (b"has " if b"component" in reason else b"") + reason)

    def test_names_that_decode_to_a_nul_are_refused(self):
        # "..", U+0000, "\\.bashrc": opened as far as the NUL it would be
        # out/A/.. and the file out/.bashrc; a read-only folder "..<NUL>"
        # would make out read-only. A code page iconv lacks fails here.
        cases = [("UTF-7", b"..+AAAAXA-.bashrc", b"..+AAA-"),
                 ("UTF-7-IMAP", b"..&AAAAXA-.bashrc", b"..&AAA-"),
                 ("ISIRI-3342", b"..\x80\\.bashrc", b"..\x80")]
        refused = b": the name holds U+0000, which no file name can hold\n"
        for code_page, file_name, folder_name in cases:
            with self.subTest(code_page=code_page):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                os.mkdir(self.path("out"))
                self.write("out/.bashrc", b"old")
                self.write("n.z", archive(entry("A", 0, file_name, b"evil"),
                                          folder("A", folder_name, 0x11),
                                          entry("A", 0, b"ok", b"ok")))
                before = self.snapshot()
                result = self.run_reader("-o", "-q", "-C", code_page, "-d", "out", "n.z")
                self.assertRun(result, SKIPPED, stdout=b"1 files extracted, 2 skipped\n",
                               stderr=b"unvelmor: skipped A\\..\xef\xbf\xbd\\.bashrc" + refused +
                                      b"unvelmor: skipped A\\..\xef\xbf\xbd" + refused)
                self.assertEqual(self.snapshot(), before)
                self.assertEqual(tree_files(self.path("out")),
                                 {".bashrc": b"old", "A": None, "A/ok": b"ok"})
                self.assertEqual(stat.S_IMODE(os.lstat(self.path("out")).st_mode), 0o755)

    def test_planted_links_are_not_followed(self):
        outside = self.path("outside")
        os.mkdir(outside)
        self.write("outside/target", b"untouched")
        os.makedirs(self.path("out", "B"))
        os.symlink(outside, self.path("out", "A"))                  # the letter's folder
        os.symlink(outside, self.path("out", "B", "sub"))           # a folder below it
        os.symlink(self.path("outside", "target"), self.path("out", "B", "file"))  # a file
        os.symlink("../../outside", self.path("out", "B", "rel"))   # relative
        self.write("l.z", archive(entry("A", 0, b"target", b"evil"), folder("A", b"new"),
                                  entry("B", 0, b"sub\\target", b"evil"),
                                  folder("B", b"sub\\made"),
                                  entry("B", 0, b"file", b"evil"),
                                  entry("B", 0, b"rel\\target", b"evil"),
                                  entry("B", 0, b"fine", b"good")))
        before = self.snapshot()
        result = self.run_reader("-d", "out", "l.z")
        self.assertEqual(result.returncode, SKIPPED, result.stderr)
        self.assertEqual(self.snapshot(), before)
        self.assertEqual(result.stderr, (
            b"unvelmor: skipped A\\target: out/A/target goes through a link or a file\n"
            b"unvelmor: skipped A\\new: out/A/new goes through a link or a file\n"
            b"unvelmor: skipped B\\sub\\target: out/B/sub/target goes through a link or a file\n"
            b"unvelmor: skipped B\\sub\\made: out/B/sub/made goes through a link or a file\n"
            b"unvelmor: skipped B\\file: out/B/file exists (-o replaces it)\n"
            b"unvelmor: skipped B\\rel\\target: out/B/rel/target goes through a link or a file\n"))
        self.assertEqual(result.stdout, b"l.z => out/B/fine\n1 files extracted, 6 skipped\n")
        # -o replaces the link itself, never what it points to.
        result = self.run_reader("-d", "out", "-o", "l.z")
        self.assertEqual(result.returncode, SKIPPED, result.stderr)
        self.assertEqual(self.snapshot(), before)
        self.assertFalse(os.path.islink(self.path("out", "B", "file")))
        with open(self.path("out", "B", "file"), "rb") as f:
            self.assertEqual(f.read(), b"evil")

    def test_the_same_name_twice_and_names_too_long(self):
        long_name = b"\xe9" * 200  # 400 bytes in UTF-8
        self.write("s.z", archive(entry("A", 0, b"same", b"first"), entry("A", 0, b"same", b"second"),
                                  entry("A", 0, long_name, b"x"),
                                  entry("A", 0, long_name + b"\\f", b"x"),
                                  entry("A", 0, b"after", b"kept")))
        shown_long = b"\xc3\xa9" * 200
        skipped = (b"unvelmor: skipped A\\" + long_name.decode("cp1252").encode() + b": out/A/" +
                   shown_long + b" has a name too long for the file system\n"
                   b"unvelmor: skipped A\\" + shown_long + b"\\f: out/A/" + shown_long +
                   b"/f has a name too long for the file system\n")
        self.assertRun(self.run_reader("-d", "out", "s.z"), SKIPPED,
                       stderr=b"unvelmor: skipped A\\same: out/A/same exists (-o replaces it)\n" +
                       skipped)
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/same": b"first", "A/after": b"kept"})
        shutil.rmtree(self.path("out"))
        self.assertRun(self.run_reader("-o", "-d", "out", "s.z"), SKIPPED, stderr=skipped)
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/same": b"second", "A/after": b"kept"})

    def test_a_file_where_a_folder_belongs(self):
        self.write("f.z", archive(entry("A", 0, b"x", b"file"), entry("A", 0, b"x\\y", b"in"),
                                  folder("A", b"x"), folder("A", b"d"), entry("A", 0, b"d", b"f")))
        result = self.run_reader("-d", "out", "f.z")
        self.assertRun(result, SKIPPED, stderr=(
            b"unvelmor: skipped A\\x\\y: out/A/x/y goes through a link or a file\n"
            b"unvelmor: skipped A\\x: out/A/x is a file\n"
            b"unvelmor: skipped A\\d: out/A/d is a folder\n"))
        self.assertEqual(tree_files(self.path("out")), {"A": None, "A/x": b"file", "A/d": None})


class Failures(Reader):
    """A write that fails costs its own entry only; runs that are stopped
    leave no temporary file."""

    def leftovers(self):
        return [n for n in tree_files(self.path("out")) if ".unvelmor-" in n]

    def test_a_file_size_limit_fails_one_file(self):
        import resource
        self.write("big.z", archive(entry("A", 0, b"small", b"s"),
                                    entry("A", 0, b"big", os.urandom(70000)),
                                    entry("A", 0, b"after", b"a")))

        def limit():
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        result = self.run_reader("-d", "out", "big.z", preexec_fn=limit)
        self.assertRun(result, WRITE_FAILED,
                       stdout=b"big.z => out/A/\nbig.z => out/A/small\nbig.z => out/A/big\n"
                              b"big.z => out/A/after\n2 files extracted, 1 failed\n",
                       stderr=b"unvelmor: cannot write out/A/big: File too large\n")
        self.assertEqual(tree_files(self.path("out")), {"A": None, "A/small": b"s", "A/after": b"a"})

    def test_a_folder_the_user_cannot_write(self):
        # A read-only folder an earlier run made: its files fail, the rest
        # go in.
        os.makedirs(self.path("out", "A", "ro"))
        subprocess.run(["chown", "-R", "65534:65534", self.path("out")], check=True)
        os.chmod(self.path("out", "A", "ro"), 0o555)
        self.write("a.z", archive(entry("A", 0, b"ro\\f", b"x"), folder("A", b"ro\\sub"),
                                  entry("A", 0, b"ro\\g", b"y"), entry("A", 0, b"ok", b"z")))
        result = self.run_reader("-d", "out", "a.z", prefix=NOBODY)
        self.assertRun(result, WRITE_FAILED,
                       stdout=b"a.z => out/A/ok\n1 files extracted, 3 failed\n",
                       stderr=b"unvelmor: cannot write out/A/ro/f: Permission denied\n"
                              b"unvelmor: cannot write out/A/ro/sub: Permission denied\n"
                              b"unvelmor: cannot write out/A/ro/g: Permission denied\n")
        self.assertEqual(tree_files(self.path("out")), {"A": None, "A/ro": None, "A/ok": b"z"})

    def test_a_destination_that_cannot_be_made(self):
        # The unprivileged user cannot make folders in root's ro/: the reason
        # is the first folder that could not be made, not that DIR is missing.
        os.mkdir(self.path("ro"))
        self.write("file", b"f")
        self.write("a.z", archive(entry("A", 0, b"f", b"x")))
        cases = [("ro/new", b"cannot make the folder ro/new: Permission denied"),
                 ("ro/new/deeper/out", b"cannot make the folder ro/new: Permission denied"),
                 ("file/out", b"cannot open the folder file/out: Not a directory")]
        for folder_name, message in cases:
            with self.subTest(folder=folder_name):
                result = self.run_reader("-d", folder_name, "a.z", prefix=NOBODY)
                self.assertRun(result, WRITE_FAILED, stdout=b"",
                               stderr=b"unvelmor: " + message + b"\n")
        self.assertEqual(os.listdir(self.path("ro")), [])

    def test_a_folder_made_read_only_while_its_file_is_written(self):
        # A second run makes the folder read-only while this one writes a
        # file in it: that file fails and nothing of it stays; the next
        # entries go in.
        os.mkdir(self.path("out"))
        os.chown(self.path("out"), 65534, 65534)
        data = archive(folder("A", b"f"), entry("A", 0, b"f\\big", os.urandom(5000)),
                       entry("A", 0, b"next", b"n"))
        process = subprocess.Popen(NOBODY + [UNVELMOR, "-d", "out", "-"], cwd=self.work,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        split = layout(data)[1][2] - 2000
        process.stdin.write(data[:split])
        process.stdin.flush()
        lines = [process.stdout.readline() for _ in range(3)]
        self.assertEqual(lines, [b"- => out/A/\n", b"- => out/A/f/\n", b"- => out/A/f/big\n"])
        os.chmod(self.path("out", "A", "f"), 0o555)
        stdout, stderr = process.communicate(data[split:], timeout=wait(60))
        self.assertEqual(process.returncode, WRITE_FAILED, stderr)
        self.assertEqual(stderr, b"unvelmor: cannot write out/A/f/big: Permission denied\n")
        self.assertEqual(stdout, b"- => out/A/next\n1 files extracted, 1 failed\n")
        self.assertEqual(tree_files(self.path("out")), {"A": None, "A/f": None, "A/next": b"n"})
        self.assertEqual(os.listdir(self.path("out", "A", "f")), [])

    def test_a_signal_removes_the_temporary_file(self):
        # The archive comes through a pipe that stops in the middle of a
        # stream: the run waits there with its temporary file open.
        import resource
        data = archive(entry("A", 0, b"done", b"d"), entry("A", 0, b"half", os.urandom(5000)))
        no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT,
                              signal.SIGUSR1, signal.SIGALRM, signal.SIGPWR, signal.SIGIO,
                              signal.SIGSYS, signal.SIGRTMIN, signal.SIGRTMAX):
            with self.subTest(signal=signal_number):
                shutil.rmtree(self.path("out"), ignore_errors=True)
                process = subprocess.Popen([UNVELMOR, "-d", "out", "-"], cwd=self.work,
                                           stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                           stderr=subprocess.PIPE, preexec_fn=no_core)
                process.stdin.write(data[:len(data) - 2000])
                process.stdin.flush()
                # The second file is being written, to a file without a name.
                lines = [process.stdout.readline() for _ in range(3)]
                self.assertEqual(lines, [b"- => out/A/\n", b"- => out/A/done\n",
                                         b"- => out/A/half\n"])
                self.assertEqual(self.leftovers(), [])
                process.send_signal(signal_number)
                self.assertEqual(process.wait(timeout=wait(60)), -signal_number)
                process.stdin.close()
                process.stdout.close()
                process.stderr.close()
                self.assertEqual(tree_files(self.path("out")), {"A": None, "A/done": b"d"})

    def test_an_ignored_hang_up_stays_ignored(self):
        # Under nohup the run goes on through a hang-up and finishes.
        data = archive(entry("A", 0, b"done", b"d"), entry("A", 0, b"half", b"h" * 5000))
        ignore = lambda: signal.signal(signal.SIGHUP, signal.SIG_IGN)
        process = subprocess.Popen([UNVELMOR, "-d", "out", "-"], cwd=self.work,
                                   stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, preexec_fn=ignore)
        process.stdin.write(data[:len(data) - 20])
        process.stdin.flush()
        lines = [process.stdout.readline() for _ in range(3)]
        self.assertEqual(lines, [b"- => out/A/\n", b"- => out/A/done\n", b"- => out/A/half\n"])
        process.send_signal(signal.SIGHUP)
        stdout, stderr = process.communicate(data[len(data) - 20:], timeout=wait(60))
        self.assertEqual(process.returncode, 0, stderr)
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/done": b"d", "A/half": b"h" * 5000})

    def test_standard_output_that_fails(self):
        self.write("a.z", archive(folder("A", b"d"), entry("A", 0, b"d\\f", b"data" * 5000)))
        message = b"unvelmor: cannot write to standard output"
        cases = [(["-l", "a.z"], message + b"\n"),
                 (["-t", "a.z"], message + b"\n"),
                 (["-tq", "a.z"], message + b"\n"),
                 (["-p", "a.z"], message + b": No space left on device\n"),
                 (["-d", "out", "a.z"], message + b"\n")]
        for arguments, stderr in cases:
            with self.subTest(arguments=arguments):
                with open("/dev/full", "wb") as full:
                    result = self.run_reader(*arguments, stdout=full)
                self.assertEqual((result.returncode, result.stderr), (WRITE_FAILED, stderr))
        self.assertEqual(tree_files(self.path("out")),
                         {"A": None, "A/d": None, "A/d/f": b"data" * 5000})
        # Damage still comes first.
        self.write("d.z", archive(entry("A", 0, b"f", b"x"), count=2))
        with open("/dev/full", "wb") as full:
            result = self.run_reader("-t", "d.z", stdout=full)
        self.assertEqual(result.returncode, DAMAGED, result.stderr)


if __name__ == "__main__":
    if UNVELMOR is None or not os.access(UNVELMOR, os.X_OK) or not os.access(VELMOR, os.X_OK):
        sys.exit("usage: unvelmor_test.py PATH_TO_VELMOR PATH_TO_UNVELMOR")
    if shutil.which("setpriv") is None:
        sys.exit("setpriv not found; install the Debian package util-linux")
    if not os.access("/usr/bin/time", os.X_OK):
        sys.exit("/usr/bin/time not found; install the Debian package time")
    unittest.main(verbosity=2)
