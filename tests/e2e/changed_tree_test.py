#!/usr/bin/env python3
"""A file changed between the workers' read and the run's own, with real
processes: the run is stopped (SIGSTOP) once the log shows it packing a
large file that it compresses itself, the next file of that folder (listed
already) is changed, and the run goes on (SIGCONT). One processor and two give the same exit code, console,
log and archive, whatever the change, and a run that succeeds holds the
bytes the file has when the run reads it.

The runs are the user nobody's (setpriv), so that a file made unreadable is
unreadable to them; the tree is in a folder that user can reach.

Usage: changed_tree_test.py PATH_TO_VELMOR
"""
import os
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import archive_bytes  # noqa: E402
from waits import WAIT_SCALE, wait  # noqa: E402

VELMOR = sys.argv[1] if len(sys.argv) > 1 else None
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
SMALL = 100000
# The large file, too large for the workers to hold ahead (a zlib bound over
# 3 MiB), takes the run long enough to be stopped in it. Where the build is
# many times slower (the sanitizers'), half of it takes longer still, and the
# 18 runs the test makes are that much cheaper.
BIG = 8000000 if WAIT_SCALE == 1 else 4000000


def text(size, seed):
    out = bytearray()
    i = seed
    while len(out) < size:
        out += b"line %d of %d: %d\n" % (i, seed, (i * 2654435761) % 1000003)
        i += 1
    return bytes(out[:size])


def entry_data(archive, wanted):
    """The inflated data of the entry of this name."""
    for start, stream, end in archive_bytes.layout(archive):
        name = archive[start + 20:stream - 1]
        if name == wanted:
            return zlib.decompress(archive[stream:end]) if end > stream else b""
    return None


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def delete(top):
    os.unlink(top + "/r/d/b_small")


def truncate(top):
    os.truncate(top + "/r/d/b_small", SMALL // 2)


def make_unreadable(top):
    os.chmod(top + "/r/d/b_small", 0)


def replace_by_fifo(top):
    os.unlink(top + "/r/d/b_small")
    os.mkfifo(top + "/r/d/b_small", 0o666)


def replace_by_folder(top):
    os.unlink(top + "/r/d/b_small")
    os.mkdir(top + "/r/d/b_small")


def rewrite_same_size(top):
    time.sleep(0.03)  # past a tick of the file system's clock
    with open(top + "/r/d/b_small", "r+b") as f:
        f.write(text(SMALL, 77))


def replace_by_link(top):
    os.unlink(top + "/r/d/b_small")
    os.symlink("../../other/same_size", top + "/r/d/b_small")


def rename_and_recreate(top):
    os.rename(top + "/r/d/b_small", top + "/other/moved")
    write(top + "/r/d/b_small", text(SMALL, 77))


def swap_folder_for_link(top):
    os.rename(top + "/r/d", top + "/other/d_before")
    os.symlink("../other/d", top + "/r/d")


# (what, change, exit code or None where it is the platform's choice for
# a link, bytes packed for b_small when the run succeeds)
CASES = [
    ("deleted", delete, 3, None),
    ("truncated", truncate, 3, None),
    ("made unreadable", make_unreadable, 3, None),
    ("replaced by a FIFO", replace_by_fifo, 3, None),
    ("replaced by a folder", replace_by_folder, 3, None),
    ("rewritten with the same size", rewrite_same_size, 0, text(SMALL, 77)),
    ("replaced by a link to a file of that size", replace_by_link, None, text(SMALL, 5)),
    ("renamed away and recreated", rename_and_recreate, 0, text(SMALL, 77)),
    ("its folder swapped for a link to another", swap_folder_for_link, 0, text(SMALL, 6)),
]


class ChangedTree(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="velmor-changed-")
        os.chmod(self.top, 0o777)

    def tearDown(self):
        shutil.rmtree(self.top)

    def make_tree(self):
        for name in os.listdir(self.top):
            path = os.path.join(self.top, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.unlink(path)
        for folder in ("r", "r/d", "r/e", "other", "other/d"):
            os.mkdir(os.path.join(self.top, folder))
        write(self.top + "/r/a0", text(2000, 1))
        # Too large to be held ahead: the run compresses it itself, which
        # takes long enough to stop the run in the middle, once it has
        # listed the folder that b_small is in.
        write(self.top + "/r/d/a_big", text(BIG, 2))
        write(self.top + "/r/d/b_small", text(SMALL, 3))
        write(self.top + "/r/e/z", text(5000, 4))
        write(self.top + "/other/same_size", text(SMALL, 5))
        write(self.top + "/other/d/b_small", text(SMALL, 6))
        for folder, _, files in os.walk(self.top):
            os.chmod(folder, 0o777)
            for name in files:
                os.chmod(os.path.join(folder, name), 0o644)

    def pack_changed(self, cores, change):
        self.make_tree()
        log = os.path.join(self.top, "VELMOR.LOG")
        process = subprocess.Popen(
            NOBODY + [VELMOR, "A=r"], cwd=self.top, stdout=subprocess.PIPE,
            stderr=subprocess.PIPE, env=dict(os.environ, VELMOR_TEST_CORES=str(cores)))
        deadline = time.monotonic() + wait(60)
        while time.monotonic() < deadline:
            if os.path.exists(log) and b"a_big" in open(log, "rb").read():
                break
            time.sleep(0.002)
        # Time for the workers to read the later files, then the change.
        time.sleep(0.2)
        process.send_signal(signal.SIGSTOP)
        try:
            log_then = open(log, "rb").read()
            self.assertIn(b"a_big", log_then)
            self.assertNotIn(b"b_small", log_then, "the run passed b_small before the change")
            change(self.top)
        finally:
            process.send_signal(signal.SIGCONT)
        stdout, stderr = process.communicate(timeout=wait(120))
        archive = os.path.join(self.top, "VELMORED.Z")
        return (process.returncode, stdout, stderr, open(log, "rb").read(),
                open(archive, "rb").read() if os.path.exists(archive) else None)

    def test_every_change_ends_as_on_one_processor(self):
        for what, change, code, packed in CASES:
            with self.subTest(what):
                alone = self.pack_changed(1, change)
                ahead = self.pack_changed(2, change)
                for name, a, b in zip(("exit code", "console", "errors", "log", "archive"),
                                      alone, ahead):
                    self.assertTrue(a == b, "%s differs: %r / %r" % (name, a, b)
                                    if name == "exit code" else "%s differs" % name)
                if code is not None:
                    self.assertEqual(alone[0], code, alone[2])
                if alone[0] == 0:
                    self.assertTrue(entry_data(alone[4], b"d\\b_small") == packed,
                                    "b_small's bytes are not those the run found")


if __name__ == "__main__":
    if VELMOR is None or not os.access(VELMOR, os.X_OK):
        sys.exit("usage: changed_tree_test.py PATH_TO_VELMOR")
    suite = unittest.TestLoader().loadTestsFromTestCase(ChangedTree)
    sys.exit(0 if unittest.TextTestRunner(verbosity=2).run(suite).wasSuccessful() else 1)
