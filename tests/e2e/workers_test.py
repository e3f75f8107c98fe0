#!/usr/bin/env python3
"""The hostile trees again, each packed with the workers that compress
ahead switched off (the platform layer told of one processor through
VELMOR_TEST_CORES), and on with two, four and sixteen: exit code, console,
log and archive must be the same bytes every time, and the hostile test's
own checks must hold for them.

Usage: workers_test.py PATH_TO_VELMOR
"""
import os
import resource
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import hostile_test  # noqa: E402  (takes the program's path from sys.argv)
from waits import wait  # noqa: E402


def read_or_none(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


class SameWithAndWithoutWorkers(hostile_test.Hostile):
    def pack(self, arguments=None, limit=None, timeout=60):
        seen = []
        for cores in ("1", "2", "4", "16"):
            os.environ["VELMOR_TEST_CORES"] = cores
            try:
                result = super().pack(arguments, limit, timeout)
            finally:
                del os.environ["VELMOR_TEST_CORES"]
            outcome = (result.returncode, result.stdout, result.stderr,
                       read_or_none(os.path.join(self.cwd, "VELMORED.Z")),
                       read_or_none(os.path.join(self.cwd, "VELMOR.LOG")))
            if seen:
                for what, alone, ahead in zip(("exit code", "console output", "console errors",
                                               "archive", "log"), seen[0], outcome):
                    self.assertTrue(alone == ahead, "%s differs with %s cores" % (what, cores))
            seen.append(outcome)
        return result

    def test_a_mixed_tree_in_two_roots(self):
        os.makedirs(os.path.join(self.root, "sub", "deeper"))
        os.mkdir(os.path.join(self.cwd, "second"))
        files = {
            "a": b"a",
            "empty": b"",
            "sub/text": b"".join(b"line %d of the text\n" % (i * 7919 % 100003) for i in range(90000)),
            "sub/deeper/noise": os.urandom(700000),
            "sub/deeper/small": b"small " * 300,
            "../second/big": b"".join(b"row %d\n" % (i * 31 % 99991) for i in range(700000)),
        }
        for name, data in files.items():
            with open(os.path.join(self.root, name), "wb") as f:
                f.write(data)
        os.chmod(os.path.join(self.root, "a"), 0o444)
        result = self.pack(["A=root", "B=second"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout.splitlines()[-1], b"6 files packed")

    def test_a_descriptor_limit_the_run_alone_just_fits(self):
        # Alone the run needs 7 descriptors: the three standard streams, the
        # folder it removes an interrupted archive from, the log, the
        # archive, and one at a time to list a folder or read a file. The
        # workers must never take the one it needs.
        for i in range(300):
            with open(os.path.join(self.root, "f%03d" % i), "wb") as f:
                f.write(b"file %d " % i * 50)
        seen = None
        for cores in ("1", "2", "4", "16"):
            result = subprocess.run(
                [hostile_test.VELMOR, "A=root"], cwd=self.cwd, capture_output=True,
                timeout=wait(60),
                env=dict(os.environ, VELMOR_TEST_CORES=cores),
                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (7, 7)))
            self.assertEqual(result.returncode, 0, "%s cores: %r" % (cores, result.stderr))
            outcome = (result.stdout, read_or_none(os.path.join(self.cwd, "VELMORED.Z")))
            self.assertTrue(seen is None or outcome == seen, "%s cores differ" % cores)
            seen = outcome


if __name__ == "__main__":
    if hostile_test.VELMOR is None or not os.access(hostile_test.VELMOR, os.X_OK):
        sys.exit("usage: workers_test.py PATH_TO_VELMOR")
    loader = unittest.TestLoader()
    suite = loader.loadTestsFromTestCase(SameWithAndWithoutWorkers)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)
