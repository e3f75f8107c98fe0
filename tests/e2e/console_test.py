#!/usr/bin/env python3
"""The real program's console: standard output and error, exact bytes.

Usage: console_test.py PATH_TO_VELMOR
"""
import os
import subprocess
import sys
import tempfile
import unittest

VELMOR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
BOM = b"\xef\xbb\xbf"


def run(arguments, cwd, **streams):
    return subprocess.run([VELMOR] + arguments, cwd=cwd, **streams)


class Console(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory(prefix="velmor-console-")
        self.cwd = self.scratch.name
        os.makedirs(os.path.join(self.cwd, "data", "docs"))
        with open(os.path.join(self.cwd, "data", "docs", "a.txt"), "wb") as f:
            f.write(b"hello")
        # The log ends its lines with CR LF; the console with LF, as this
        # system's programs do.
        line = (self.cwd + "/data/docs/a.txt => VELMORED.Z").encode()
        self.progress = line + b"\r\n"
        self.console_progress = line + b"\n"

    def tearDown(self):
        self.scratch.cleanup()

    def log(self):
        with open(os.path.join(self.cwd, "VELMOR.LOG"), "rb") as f:
            return f.read()

    def test_success_prints_progress_and_count_on_standard_output(self):
        result = run(["A=data"], self.cwd, capture_output=True)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, self.console_progress + b"1 files packed\n")
        self.assertEqual(result.stderr, b"")
        self.assertEqual(self.log(), BOM + self.progress + b"1 files packed\r\n")

    def test_failures_go_to_standard_error_only(self):
        cases = [([], 2, b"Syntax error"), (["A=missing"], 1, b"Path not found"),
                 (["G=data"], 2, b"Syntax error")]
        for arguments, code, message in cases:
            with self.subTest(arguments=arguments):
                result = run(arguments, self.cwd, capture_output=True)
                self.assertEqual(result.returncode, code)
                self.assertEqual(result.stdout, b"")
                self.assertEqual(result.stderr, message + b"\n")
                self.assertEqual(self.log(), BOM + message + b"\r\n")
                self.assertFalse(os.path.exists(os.path.join(self.cwd, "VELMORED.Z")))

    def test_closed_streams_lose_nothing_from_the_log(self):
        # With standard output and error closed, the log and the archive must
        # not be handed their descriptors.
        for closed in ([1, 2], [1], [2], [0, 1, 2]):
            with self.subTest(closed=closed):
                def close_streams():
                    for descriptor in closed:
                        os.close(descriptor)
                result = run(["A=data"], self.cwd, preexec_fn=close_streams)
                self.assertEqual(result.returncode, 0)
                self.assertEqual(self.log(), BOM + self.progress + b"1 files packed\r\n")
                with open(os.path.join(self.cwd, "VELMORED.Z"), "rb") as f:
                    self.assertEqual(f.read(4), b"CB\x00\x02")

    def test_a_closed_pipe_does_not_kill_the_run(self):
        reader, writer = os.pipe()
        os.close(reader)
        result = run(["A=data"], self.cwd, stdout=writer, stderr=subprocess.DEVNULL)
        os.close(writer)
        self.assertEqual(result.returncode, 0)
        self.assertEqual(self.log(), BOM + self.progress + b"1 files packed\r\n")


if __name__ == "__main__":
    if VELMOR is None or not os.access(VELMOR, os.X_OK):
        sys.exit("usage: console_test.py PATH_TO_VELMOR")
    unittest.main(verbosity=2)
