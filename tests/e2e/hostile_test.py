#!/usr/bin/env python3
"""Hostile trees through the real program: each ends with its code and one
clear message, or packs correctly; no archive is left after a failure, and
the source is never changed.

Usage: hostile_test.py PATH_TO_VELMOR
"""
import hashlib
import os
import resource
import socket
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from waits import wait

VELMOR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None


def snapshot(root):
    """Every path below root (links not followed) with its kind and digest."""
    state = {}
    for folder, folders, files in os.walk(root, followlinks=False):
        for name in folders + files:
            path = os.path.join(folder, name)
            info = os.lstat(path)
            digest = ""
            if os.path.isfile(path) and not os.path.islink(path):
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
            state[os.fsencode(path)] = (info.st_mode, info.st_size, digest)
    return state


def read_entries(archive):
    """(name bytes, attributes, data) of each entry; checks the layout."""
    assert archive[:2] == b"CB", archive[:8]
    count = struct.unpack(">H", archive[2:4])[0]
    entries, offset = [], 8
    while offset < len(archive):
        length, letter, attributes, size, packed = struct.unpack(">HcBII", archive[offset:offset + 12])
        name = archive[offset + 20:offset + length - 1]
        offset += length
        data = zlib.decompress(archive[offset:offset + packed]) if packed else b""
        assert len(data) == size or attributes & 0x10
        offset += packed
        entries.append((name, attributes, data))
    assert count == len(entries) & 0xFFFF
    return entries


class Hostile(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="velmor-hostile-")
        self.cwd = self.scratch.name
        self.root = os.path.join(self.cwd, "root")
        os.mkdir(self.root)

    def tearDown(self):
        self.scratch.cleanup()

    def pack(self, arguments=None, limit=None, timeout=60):
        before = snapshot(self.root)
        preexec = None
        if limit is not None:
            def preexec():
                resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        result = subprocess.run([VELMOR] + (arguments or ["A=root"]), cwd=self.cwd,
                                capture_output=True, timeout=wait(timeout), preexec_fn=preexec)
        self.assertEqual(snapshot(self.root), before, "the source changed")
        return result

    def assertFails(self, result, code, message):
        self.assertEqual(result.returncode, code, result.stderr)
        self.assertEqual(result.stderr, message + b"\n")
        self.assertFalse(os.path.exists(os.path.join(self.cwd, "VELMORED.Z")))
        with open(os.path.join(self.cwd, "VELMOR.LOG"), "rb") as f:
            self.assertTrue(f.read().endswith(message + b"\r\n"))

    def archive(self):
        with open(os.path.join(self.cwd, "VELMORED.Z"), "rb") as f:
            return read_entries(f.read())

    def test_a_link_to_an_ancestor_ends_when_the_path_is_full(self):
        # Each turn of the loop adds 30 units, so the path fills up before
        # the system's own limit of 40 links in one path is reached.
        os.mkdir(os.path.join(self.root, "a" * 20))
        os.symlink("..", os.path.join(self.root, "a" * 20, "up" * 4))
        self.assertFails(self.pack(), 4, b"Too many or too large files")

    def test_a_tree_deeper_than_the_path_buffer_under_a_long_root(self):
        long_root = os.path.join(self.root, "r" * 200, "s" * 200)
        os.makedirs(os.path.join(long_root, "t" * 100, "u" * 100))
        self.assertFails(self.pack(["A=" + long_root]), 4, b"Too many or too large files")

    def test_more_entries_than_the_count_can_hold(self):
        for i in range(66000):
            os.mkdir(os.path.join(self.root, "%05d" % i))
        self.assertFails(self.pack(timeout=300), 4, b"Too many or too large files")

    def test_the_most_entries_the_count_can_hold(self):
        for i in range(65535):
            os.mkdir(os.path.join(self.root, "%05d" % i))
        result = self.pack(timeout=300)
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(os.path.join(self.cwd, "VELMORED.Z"), "rb") as f:
            self.assertEqual(f.read(4), b"CB\xff\xff")

    def test_odd_names_pack_and_read_back(self):
        names = {
            b"bad\xffutf8": b"bad_utf8",          # not UTF-8, still opened
            b"back\\slash": b"back_slash",       # not a separator in the archive
            "caf\u00e9".encode(): b"caf\xe9",     # in code page 1252
            "\u4e2d".encode(): b"_",             # no fit in 1252
        }
        for name in names:
            with open(os.path.join(os.fsencode(self.root), name), "wb") as f:
                f.write(b"contents of " + name)
        result = self.pack()
        self.assertEqual(result.returncode, 0, result.stderr)
        stored = {entry[0]: entry[2] for entry in self.archive()}
        self.assertEqual(stored, {names[n]: b"contents of " + n for n in names})
        # The log shows the byte that is not UTF-8 as U+FFFD.
        with open(os.path.join(self.cwd, "VELMOR.LOG"), "rb") as f:
            self.assertIn(b"/root/bad\xef\xbf\xbdutf8 => VELMORED.Z\r\n", f.read())

    def test_special_files_are_empty_and_never_opened(self):
        os.mkfifo(os.path.join(self.root, "fifo"))
        server = socket.socket(socket.AF_UNIX)
        server.bind(os.path.join(self.root, "sock"))
        os.symlink("nowhere", os.path.join(self.root, "dangling"))
        os.symlink(os.path.join(self.root, "fifo"), os.path.join(self.root, "to-fifo"))
        result = self.pack(timeout=20)
        server.close()
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(self.archive(), [(b"dangling", 0, b""), (b"fifo", 0, b""),
                                          (b"sock", 0, b""), (b"to-fifo", 0, b"")])

    def test_the_current_directory_as_root(self):
        with open(os.path.join(self.root, "f"), "wb") as f:
            f.write(b"x")
        result = subprocess.run([VELMOR, "A=."], cwd=self.root, capture_output=True,
                                timeout=wait(20))
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, b"File IO error\n")
        self.assertFalse(os.path.exists(os.path.join(self.root, "VELMORED.Z")))

    def test_a_file_size_limit_fails_the_write_not_the_process(self):
        with open(os.path.join(self.root, "noise"), "wb") as f:
            f.write(os.urandom(200000))
        self.assertFails(self.pack(limit=65536), 3, b"File IO error")


if __name__ == "__main__":
    if VELMOR is None or not os.access(VELMOR, os.X_OK):
        sys.exit("usage: hostile_test.py PATH_TO_VELMOR")
    unittest.main(verbosity=2)
