#!/usr/bin/env python3
"""Workers never cost the run its memory: under every address-space limit
(ulimit -v) of a sweep at which the program packs a tree on one processor,
it packs the tree on two and on four as well, with the same exit code, log
and archive. The trees:

- twelve files of about 500 KB, which the workers compress ahead, under
  limits from 5,000 to 20,000 KiB in steps of 500; the limits below 9,000
  KiB reach down to where one processor barely packs, so that the workers'
  stacks must be given back when the run needs the room;
- one 4 MiB file, and a 4 MiB file among small files, which the run
  compresses with the deflate engine where there are workers, under limits
  from 5,000 to 11,000 KiB in steps of 500: where the engine cannot have
  its memory even once the workers have given theirs back, the file goes
  to zlib, as on one processor.

The processors are named through VELMOR_TEST_CORES. A program built with a
sanitizer reserves terabytes of shadow memory and cannot start under such a
limit, so CMake runs this test in the plain build only.

Usage: memory_test.py PATH_TO_VELMOR
"""
import os
import random
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest

from waits import wait

VELMOR = sys.argv[1] if len(sys.argv) > 1 else None
LIMITS_KIB = range(5000, 20001, 500)
LARGE_LIMITS_KIB = range(5000, 11001, 500)
LARGE = 4 * 1024 * 1024


def make_text(size, seed):
    lines = []
    length = 0
    i = seed
    while length < size:
        line = b"record %d of file %d: %d\n" % (i, seed, (i * 2654435761) % 1000003)
        lines.append(line)
        length += len(line)
        i += 1
    return b"".join(lines)[:size]


class MemoryLimit(unittest.TestCase):
    def setUp(self):
        self.cwd = tempfile.mkdtemp(prefix="velmor-memory-")
        self.root = os.path.join(self.cwd, "src")
        os.mkdir(self.root)

    def tearDown(self):
        shutil.rmtree(self.cwd)

    def add_file(self, name, size, seed):
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(make_text(size, seed))

    def add_noise(self, name, size, seed):
        # Random bytes: the engine and zlib need all their memory for them
        # too, and get through them fast.
        with open(os.path.join(self.root, name), "wb") as f:
            f.write(random.Random(seed).randbytes(size))

    def pack(self, cores, limit_kib):
        for name in ("VELMORED.Z", "VELMOR.LOG"):
            if os.path.exists(os.path.join(self.cwd, name)):
                os.unlink(os.path.join(self.cwd, name))
        limit = limit_kib * 1024
        result = subprocess.run(
            [VELMOR, "A=src"], cwd=self.cwd, capture_output=True, timeout=wait(120),
            env=dict(os.environ, VELMOR_TEST_CORES=str(cores)),
            preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_AS, (limit, limit)))
        outcome = [result.returncode, result.stdout, result.stderr]
        for name in ("VELMORED.Z", "VELMOR.LOG"):
            path = os.path.join(self.cwd, name)
            outcome.append(open(path, "rb").read() if os.path.exists(path) else None)
        return outcome

    def sweep(self, limits):
        packed_alone = []
        for limit in limits:
            alone = self.pack(1, limit)
            if alone[0] != 0:
                print("%5d KiB: 1 processor ends with %d" % (limit, alone[0]))
                continue
            packed_alone.append(limit)
            codes = []
            for cores in (2, 4):
                ahead = self.pack(cores, limit)
                codes.append(ahead[0])
                with self.subTest(limit=limit, cores=cores):
                    self.assertEqual(ahead[0], 0, ahead[2])
                    for what, a, b in zip(("console", "errors", "archive", "log"),
                                          alone[1:], ahead[1:]):
                        self.assertTrue(a == b, "%s differs" % what)
            print("%5d KiB: 1 processor 0, 2 and 4 processors %s" % (limit, codes))
        # The sweep must reach limits that one processor packs within.
        self.assertGreaterEqual(len(packed_alone), len(limits) // 2, packed_alone)

    def test_more_processors_pack_wherever_one_does(self):
        for i in range(12):
            self.add_file("file%02d.txt" % i, 500000 + 1000 * i, i)
        self.sweep(LIMITS_KIB)

    def test_a_large_file_packs_wherever_one_processor_packs_it(self):
        self.add_noise("large.bin", LARGE, 40)
        self.sweep(LARGE_LIMITS_KIB)

    def test_a_large_file_among_small_ones_packs_wherever_one_processor_packs_it(self):
        for i in range(6):
            self.add_file("before%d.txt" % i, 30000 + 1000 * i, i)
        self.add_noise("large.bin", LARGE, 40)
        for i in range(6):
            self.add_file("small%d.txt" % i, 20000 + 1000 * i, 20 + i)
        self.sweep(LARGE_LIMITS_KIB)


if __name__ == "__main__":
    if VELMOR is None or not os.access(VELMOR, os.X_OK):
        sys.exit("usage: memory_test.py PATH_TO_VELMOR")
    suite = unittest.TestLoader().loadTestsFromTestCase(MemoryLimit)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
