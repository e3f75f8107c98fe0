#!/usr/bin/env python3
"""The exact edges of the count and size limits, through the real program:
65,536 entries (one more than the count holds) end with 4, and an archive of
exactly 104,857,600 bytes is kept while one byte more ends with 4.

The streams' lengths come from Python's zlib at level 9 fed the whole file,
which gives the same bytes as the program's 1 MiB reads; the test checks
that as well.

Usage: limits_test.py PATH_TO_VELMOR
"""
import os
import struct
import subprocess
import sys
import tempfile
import unittest
import zlib

from waits import wait

VELMOR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
LIMIT = 104857600
TOO_MANY = b"Too many or too large files"


class Limits(unittest.TestCase):
    def setUp(self):
        # In memory where there is such a file system: removing 65,536
        # folders from a disk can take minutes.
        memory = "/dev/shm" if os.access("/dev/shm", os.W_OK) else None
        self.scratch = tempfile.TemporaryDirectory(prefix="velmor-limits-", dir=memory)
        self.cwd = self.scratch.name
        self.root = os.path.join(self.cwd, "root")
        os.mkdir(self.root)

    def tearDown(self):
        self.scratch.cleanup()

    def path(self, *names):
        return os.path.join(self.cwd, *names)

    def pack(self):
        return subprocess.run([VELMOR, "A=root"], cwd=self.cwd, capture_output=True, timeout=wait(600))

    def assertTooMany(self, result):
        self.assertEqual(result.returncode, 4, result.stderr)
        self.assertEqual(result.stderr, TOO_MANY + b"\n")
        self.assertFalse(os.path.exists(self.path("VELMORED.Z")))

    def test_one_entry_more_than_the_count_holds(self):
        for i in range(65536):
            os.mkdir(os.path.join(self.root, "%05d" % i))
        self.assertTooMany(self.pack())

    def test_an_archive_of_exactly_the_largest_size(self):
        # One big file "a" of incompressible data, and a second one whose
        # size makes the archive exact: archive header, two entry headers
        # (20 bytes and the name with its NUL) and the two streams. Where
        # deflate's block overhead skips the length needed, a longer name
        # for the second file moves the target by one byte.
        big = os.urandom(100000000)
        big_stream = zlib.compress(big, 9)
        with open(os.path.join(self.root, "a"), "wb") as f:
            f.write(big)
        noise = os.urandom(5000000)
        found = None
        for name_length in range(1, 20):
            target = LIMIT - 8 - (20 + 2) - len(big_stream) - (20 + name_length + 1)
            size = target - 6
            for _ in range(8):
                stream = zlib.compress(noise[:size], 9)
                if len(stream) == target:
                    found = ("b" * name_length, size, stream)
                    break
                size += target - len(stream)
            if found:
                break
        self.assertIsNotNone(found, "no size gives the exact archive")
        name, size, stream = found
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(noise[:size])

        result = self.pack()
        self.assertEqual(result.returncode, 0, result.stderr)
        with open(self.path("VELMORED.Z"), "rb") as f:
            archive = f.read()
        self.assertEqual(len(archive), LIMIT)
        # Both streams as zlib makes them from the whole file.
        header = struct.pack(">HcBII", 22, b"A", 0, len(big), len(big_stream)) + bytes(8) + b"a\0"
        self.assertEqual(archive[:8], b"CB\x00\x02\x00\x00\x00\x00")
        self.assertEqual(archive[8:30], header)
        self.assertTrue(archive[30:30 + len(big_stream)] == big_stream, "the first stream differs")
        self.assertTrue(archive[-len(stream):] == stream, "the second stream differs")

        # One byte more, through a name one byte longer.
        os.rename(os.path.join(self.root, name), os.path.join(self.root, name + "b"))
        self.assertTooMany(self.pack())


if __name__ == "__main__":
    unittest.main()
