#!/usr/bin/env python3
"""The Linux program on a shared machine, with real processes: no output
through links, runs that exclude each other, read-only files and other
users' files kept, listing failures reported, names that cannot forge lines,
sources checked once open, and interrupted or failed runs that leave no
partial archive and never delete another run's.

Cases that need permissions to bite run as an unprivileged user (uid and gid
65534), in a folder that user can reach.

Usage: linux_rules_test.py PATH_TO_VELMOR PATH_TO_ARCHIVE_CHECK
"""
import os
import resource
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from waits import WAIT_SCALE, wait

VELMOR = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
ARCHIVE_CHECK = os.path.abspath(sys.argv.pop(1)) if len(sys.argv) > 1 else None
BOM = b"\xef\xbb\xbf"
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"]
# A second unprivileged user, for cases between two users.
SOMEONE = ["setpriv", "--reuid=65533", "--regid=65533", "--clear-groups"]
IO_ERROR = b"File IO error\n"
# Incompressible files that take a run a while, long enough to stop, signal
# or change it on the way; where the build is many times slower (the
# sanitizers'), half of it takes longer still.
NOISE = 40 * 1000 * 1000 if WAIT_SCALE == 1 else 20 * 1000 * 1000


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def read(path):
    with open(path, "rb") as f:
        return f.read()


# Renames a second name of FILE and a plain file over NAME in turn, without
# end: python3 -c RENAMER NAME FILE TAG (TAG tells racers' own names apart).
RENAMER = """
import os, sys
name, victim, tag = sys.argv[1], sys.argv[2], sys.argv[3]
hard, plain = name + ".hard" + tag, name + ".plain" + tag
print("renaming", flush=True)
while True:
    try:
        os.unlink(hard)
    except FileNotFoundError:
        pass
    os.link(victim, hard)
    os.rename(hard, name)
    with open(plain, "wb") as f:
        f.write(b"plain")
    os.rename(plain, name)
"""


class LinuxRules(unittest.TestCase):
    def setUp(self):
        # Reachable by the unprivileged user, unlike a 0700 temporary folder.
        self.cwd = tempfile.mkdtemp(prefix="velmor-rules-", dir="/tmp")
        os.chmod(self.cwd, 0o755)
        self.src = os.path.join(self.cwd, "src")
        os.mkdir(self.src)
        write(os.path.join(self.src, "a.txt"), b"alpha")
        os.mkdir(os.path.join(self.src, "sub"))
        write(os.path.join(self.src, "sub", "b.txt"), b"beta")

    def tearDown(self):
        shutil.rmtree(self.cwd)

    def path(self, *names):
        return os.path.join(self.cwd, *names)

    def run_packer(self, arguments, user=None, cwd=None, preexec_fn=None):
        return subprocess.run((user or []) + [VELMOR] + arguments, cwd=cwd or self.cwd,
                              capture_output=True, timeout=wait(120), preexec_fn=preexec_fn)

    def check_archive(self, archive, *roots):
        result = subprocess.run([ARCHIVE_CHECK, archive] + list(roots), capture_output=True)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def make_big_tree(self, name="big"):
        """A tree that takes the packer a while: incompressible data."""
        root = self.path(name)
        os.mkdir(root)
        for i in range(2):
            write(os.path.join(root, "noise%d" % i), os.urandom(NOISE))
        return root

    def start_until_packing(self, arguments, preexec_fn=None, user=None, env=None):
        """Starts a run and returns it once it packs its first file: its
        archive is then created, locked and guarded, which its mere
        existence does not yet prove."""
        if os.path.exists(self.path("VELMOR.LOG")):
            os.unlink(self.path("VELMOR.LOG"))
        run = subprocess.Popen((user or []) + [VELMOR] + arguments, cwd=self.cwd,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                               preexec_fn=preexec_fn, env=env)
        deadline = time.monotonic() + wait(30)
        while True:
            try:
                if b" => VELMORED.Z\r\n" in read(self.path("VELMOR.LOG")):
                    break
            except FileNotFoundError:
                pass
            self.assertIsNone(run.poll(), "the run ended before it was seen packing")
            self.assertLess(time.monotonic(), deadline)
            time.sleep(0.0005)
        self.assertTrue(os.path.exists(self.path("VELMORED.Z")))
        return run

    # ---- Links at the output names -----------------------------------------

    def test_the_log_is_never_written_through_a_link_or_over_another_name(self):
        outside = self.path("notes.txt")
        makers = {"symbolic link": os.symlink, "hard link": os.link}
        for what, make in makers.items():
            with self.subTest(what):
                write(outside, b"precious notes")
                make(outside, self.path("VELMOR.LOG"))
                result = self.run_packer(["A=src"])
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(read(outside), b"precious notes")
                self.assertEqual(os.path.islink(self.path("VELMOR.LOG")), what == "symbolic link")
                self.check_archive(self.path("VELMORED.Z"), "A=" + self.src)
                os.unlink(self.path("VELMOR.LOG"))

    def test_an_archive_link_that_cannot_be_removed_is_not_followed(self):
        # The folder is not writable for the user, so the link at the
        # archive's name stays; its target is writable, and must stay whole.
        target = self.path("src", "victim")
        write(target, b"not an archive")
        os.chmod(target, 0o666)
        os.symlink(target, self.path("src", "VELMORED.Z"))
        result = self.run_packer(["A=sub"], user=NOBODY, cwd=self.src)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stderr, IO_ERROR)
        self.assertEqual(read(target), b"not an archive")
        self.assertTrue(os.path.islink(self.path("src", "VELMORED.Z")))

    def test_a_file_swapped_in_at_an_output_name_is_never_written(self):
        # A process keeps renaming, atomically, a second name of someone's
        # file and a plain file in turn over the output name, so that the
        # file's link count drops and rises again between any two looks.
        # Whatever the run ends with, that file keeps its bytes.
        victim = self.path("victim")
        precious = b"someone's file\n" * 1000
        runs = int(os.environ.get("VELMOR_RACE_RUNS", "40"))
        for name in ("VELMOR.LOG", "VELMORED.Z"):
            for cores in (1, 2):
                with self.subTest(name=name, cores=cores):
                    write(victim, precious)
                    # Two of them, so that the name changes more often.
                    racers = [subprocess.Popen(
                        [sys.executable, "-c", RENAMER, self.path(name), victim, str(i)],
                        stdout=subprocess.PIPE) for i in range(2)]
                    try:
                        for racer in racers:
                            self.assertEqual(racer.stdout.readline(), b"renaming\n")
                        codes = set()
                        for _ in range(runs):
                            result = subprocess.run(
                                [VELMOR, "A=src"], cwd=self.cwd, capture_output=True,
                                timeout=wait(60), env=dict(os.environ, VELMOR_TEST_CORES=str(cores)))
                            codes.add(result.returncode)
                            self.assertEqual(read(victim), precious,
                                             "written after %d runs" % (_ + 1))
                    finally:
                        for racer in racers:
                            racer.kill()
                            racer.wait()
                            racer.stdout.close()
                    self.assertLessEqual(codes, {0, 3})
                    for leftover in os.listdir(self.cwd):
                        if leftover.startswith(name):
                            os.unlink(self.path(leftover))

    # ---- Read-only files ----------------------------------------------------

    def test_read_only_outputs_are_kept_even_for_root(self):
        write(self.path("VELMOR.LOG"), b"old log")
        os.chmod(self.path("VELMOR.LOG"), 0o444)
        result = self.run_packer(["A=src"])
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(read(self.path("VELMOR.LOG")), b"old log")
        os.chmod(self.path("VELMOR.LOG"), 0o644)
        os.unlink(self.path("VELMOR.LOG"))

        write(self.path("VELMORED.Z"), b"old archive")
        os.chmod(self.path("VELMORED.Z"), 0o444)
        result = self.run_packer(["A=src"])
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, IO_ERROR)
        self.assertEqual(read(self.path("VELMORED.Z")), b"old archive")
        self.assertTrue(read(self.path("VELMOR.LOG")).endswith(b"File IO error\r\n"))

    # ---- Two runs -----------------------------------------------------------

    def test_a_second_run_cannot_take_the_first_runs_archive_or_log(self):
        big = self.make_big_tree()
        first = self.start_until_packing(["A=big"])
        first.send_signal(signal.SIGSTOP)
        try:
            # In the same folder: no archive of its own, no log, nothing
            # of the first run's deleted.
            second = self.run_packer(["A=src"])
            self.assertEqual(second.returncode, 3)
            self.assertEqual(second.stderr, IO_ERROR)
            # Elsewhere, with the first run's open log and archive in its
            # tree: as with its own.
            with tempfile.TemporaryDirectory(prefix="velmor-elsewhere-") as elsewhere:
                third = self.run_packer(["A=" + self.cwd], cwd=elsewhere)
                self.assertEqual(third.returncode, 3)
                self.assertEqual(third.stderr, IO_ERROR)
        finally:
            first.send_signal(signal.SIGCONT)
        stdout, stderr = first.communicate(timeout=wait(120))
        self.assertEqual(first.returncode, 0, stderr)
        self.check_archive(self.path("VELMORED.Z"), "A=" + big)
        log = read(self.path("VELMOR.LOG"))
        self.assertTrue(log.startswith(BOM + big.encode() + b"/noise0 => VELMORED.Z\r\n"), log)
        self.assertTrue(log.endswith(b"\r\n2 files packed\r\n"), log)
        self.assertEqual(log.count(b"\r\n"), 3)

    # ---- Listing failures ---------------------------------------------------

    def test_listing_failures_end_the_run(self):
        def limit_descriptors(count):
            return lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (count, count))
        cases = [("5 descriptors", limit_descriptors(5), 3),
                 ("6 descriptors", limit_descriptors(6), 3),
                 ("7 descriptors", limit_descriptors(7), 0)]
        for what, preexec, code in cases:
            with self.subTest(what):
                result = self.run_packer(["A=src"], preexec_fn=preexec)
                self.assertEqual(result.returncode, code, result.stderr)
                if code == 0:
                    self.check_archive(self.path("VELMORED.Z"), "A=" + self.src)
                else:
                    self.assertEqual(result.stderr, IO_ERROR)
                    self.assertFalse(os.path.exists(self.path("VELMORED.Z")))

    def test_link_loops_end_the_run(self):
        loops = {"link to itself": ("x", "x"), "link to its own folder": (".", "a")}
        for what, (target, name) in loops.items():
            with self.subTest(what):
                os.symlink(target, os.path.join(self.src, name))
                result = self.run_packer(["A=src"])
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(result.stderr, IO_ERROR)
                self.assertFalse(os.path.exists(self.path("VELMORED.Z")))
                os.unlink(os.path.join(self.src, name))

    def test_folders_the_user_may_not_search_or_read_hold_no_items(self):
        out = self.path("out")
        os.mkdir(out)
        os.chown(out, 65534, 65534)
        for mode in (0o644, 0o311):
            with self.subTest(mode=oct(mode)):
                os.chmod(self.path("src", "sub"), mode)
                result = self.run_packer(["A=" + self.src], user=NOBODY, cwd=out)
                self.assertEqual(result.returncode, 0, result.stderr)
                line = self.src.encode() + b"/a.txt => VELMORED.Z"
                self.assertEqual(result.stdout, line + b"\n1 files packed\n")
                # The folder's own entry is there, and nothing below it.
                archive = read(os.path.join(out, "VELMORED.Z"))
                self.assertEqual(archive[:4], b"CB\x00\x02")
                self.assertTrue(archive.endswith(b"sub\x00"), archive)
                os.chmod(self.path("src", "sub"), 0o755)

    # ---- Names --------------------------------------------------------------

    def test_control_characters_cannot_forge_lines(self):
        names = [b"a\nb", b"c\rd", b"e\x1b[31mf", b"g\x7fh", b"i\xc2\x85j", b"k\t9 files packed"]
        os.mkdir(self.path("odd"))
        for name in names:
            write(os.path.join(os.fsencode(self.path("odd")), name), b"x")
        result = self.run_packer(["A=odd"])
        self.assertEqual(result.returncode, 0, result.stderr)
        prefix = self.path("odd").encode() + b"/"
        shown = sorted(name.replace(b"\n", b"\xef\xbf\xbd").replace(b"\r", b"\xef\xbf\xbd")
                       .replace(b"\x1b", b"\xef\xbf\xbd").replace(b"\x7f", b"\xef\xbf\xbd")
                       .replace(b"\xc2\x85", b"\xef\xbf\xbd").replace(b"\t", b"\xef\xbf\xbd")
                       for name in names)
        lines = [prefix + name + b" => VELMORED.Z" for name in shown]
        log_lines = read(self.path("VELMOR.LOG"))[len(BOM):].split(b"\r\n")
        self.assertEqual(sorted(log_lines[:-2]), lines)
        self.assertEqual(log_lines[-2:], [b"6 files packed", b""])
        self.assertEqual(sorted(result.stdout.split(b"\n")[:-2]), lines)

    # ---- Interrupted and failed runs ----------------------------------------

    def test_an_interrupted_run_leaves_no_archive_and_dies_by_the_signal(self):
        big = self.make_big_tree()
        # Signals whose default ends the process, and that can be caught:
        # the common ones, the rarer ones and the real-time ones.
        numbers = (signal.SIGINT, signal.SIGTERM, signal.SIGHUP, signal.SIGQUIT, signal.SIGUSR1,
                   signal.SIGUSR2, signal.SIGALRM, signal.SIGVTALRM, signal.SIGPROF,
                   signal.SIGXCPU, signal.SIGPWR, signal.SIGIO, signal.SIGSTKFLT, signal.SIGSYS,
                   signal.SIGTRAP, signal.SIGABRT, signal.SIGRTMIN, signal.SIGRTMIN + 1,
                   signal.SIGRTMAX)
        # No core files from the signals that dump one.
        no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        for number in numbers:
            with self.subTest(signal=number):
                run = self.start_until_packing(["A=big"], preexec_fn=no_core)
                os.kill(run.pid, number)
                run.communicate(timeout=wait(60))
                self.assertEqual(run.returncode, -number)
                self.assertFalse(os.path.exists(self.path("VELMORED.Z")))
                # The log is not the archive: it stays, with what was done.
                self.assertEqual(read(self.path("VELMOR.LOG")),
                                 BOM + big.encode() + b"/noise0 => VELMORED.Z\r\n")

    def test_an_ignored_signal_stays_ignored(self):
        big = self.make_big_tree()
        ignore = lambda: signal.signal(signal.SIGINT, signal.SIG_IGN)
        run = self.start_until_packing(["A=big"], preexec_fn=ignore)
        os.kill(run.pid, signal.SIGINT)
        run.communicate(timeout=wait(120))
        self.assertEqual(run.returncode, 0)
        self.check_archive(self.path("VELMORED.Z"), "A=" + big)

    def test_a_failed_run_never_deletes_the_archive_of_a_later_run(self):
        # Run 1 fails at its second file, too large; it is stopped while it
        # packs the first, its archive is moved away, and run 2 writes its
        # own. Run 1 then fails: it removes its own archive, not run 2's.
        big = self.path("big")
        os.mkdir(big)
        write(os.path.join(big, "noise0"), os.urandom(NOISE))
        with open(os.path.join(big, "too_large"), "wb") as f:
            f.truncate(104857601)
        first = self.start_until_packing(["A=big"])
        first.send_signal(signal.SIGSTOP)
        try:
            os.rename(self.path("VELMORED.Z"), self.path("moved.z"))
            second = self.run_packer(["A=src"], cwd=self.cwd)
            self.assertEqual(second.returncode, 0, second.stderr)
        finally:
            first.send_signal(signal.SIGCONT)
        first.communicate(timeout=wait(120))
        self.assertEqual(first.returncode, 4)
        self.check_archive(self.path("VELMORED.Z"), "A=" + self.src)
        self.assertEqual(read(self.path("moved.z")), b"")

    def test_a_run_deletes_no_archive_it_cannot_open(self):
        # Run 1 keeps its archive to itself (umask 077) in a folder that
        # everyone may write; run 2 comes as another user, who cannot open it
        # to look for run 1's lock, or with hardly a descriptor to spare (the
        # loader needs the fourth before the program starts).
        big = self.make_big_tree()
        os.chmod(self.cwd, 0o777)
        umask = lambda: os.umask(0o077)
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
        cases = [("another user", SOMEONE, None), ("4 descriptors", None, limit)]
        for what, user, preexec in cases:
            with self.subTest(what):
                first = self.start_until_packing(["A=big"], preexec_fn=umask, user=NOBODY)
                first.send_signal(signal.SIGSTOP)
                try:
                    second = self.run_packer(["A=src"], user=user, preexec_fn=preexec)
                finally:
                    first.send_signal(signal.SIGCONT)
                    stdout, stderr = first.communicate(timeout=wait(120))
                self.assertEqual(second.returncode, 3, second.stderr)
                self.assertEqual(first.returncode, 0, stderr)
                self.check_archive(self.path("VELMORED.Z"), "A=" + big)
                os.unlink(self.path("VELMORED.Z"))

    def test_other_users_output_files_are_left_alone(self):
        # In a sticky folder that everyone may write, another user has made
        # both output names their own files, open to all.
        shared = self.path("shared")
        os.mkdir(shared)
        os.chmod(shared, 0o1777)
        for name in ("VELMORED.Z", "VELMOR.LOG"):
            subprocess.run(NOBODY + ["sh", "-c", "umask 0; printf 'planted' >" + name],
                           cwd=shared, check=True)
        for what, user in (("root", None), ("another user", SOMEONE)):
            with self.subTest(what):
                result = self.run_packer(["A=" + self.src], user=user, cwd=shared)
                self.assertEqual(result.returncode, 3, result.stderr)
                self.assertEqual(result.stderr, IO_ERROR)
                for name in ("VELMORED.Z", "VELMOR.LOG"):
                    path = os.path.join(shared, name)
                    self.assertEqual(read(path), b"planted")
                    self.assertEqual(os.stat(path).st_uid, 65534)
                    self.assertEqual(os.stat(path).st_mode & 0o7777, 0o666)

    # ---- Sources ------------------------------------------------------------

    def test_a_source_swapped_for_a_device_or_pipe_is_never_read(self):
        big = self.path("big")
        os.mkdir(big)
        write(os.path.join(big, "noise0"), os.urandom(NOISE))
        small = os.path.join(big, "small")
        swaps = {"link to /dev/zero": lambda: os.symlink("/dev/zero", small),
                 "pipe": lambda: os.mkfifo(small)}
        # One processor: the run opens every file itself (the workers' check
        # of the file they read is their own rule).
        env = dict(os.environ, VELMOR_TEST_CORES="1")
        for what, swap in swaps.items():
            with self.subTest(what):
                write(small, b"small file")
                run = self.start_until_packing(["A=big"], env=env)
                run.send_signal(signal.SIGSTOP)
                try:
                    os.unlink(small)
                    swap()
                finally:
                    run.send_signal(signal.SIGCONT)
                stdout, stderr = run.communicate(timeout=wait(120))
                self.assertEqual(run.returncode, 3, stderr)
                self.assertEqual(stderr, IO_ERROR)
                self.assertFalse(os.path.exists(self.path("VELMORED.Z")))
                os.unlink(small)

    def test_an_old_archive_that_cannot_be_removed_is_never_written(self):
        # The user's own old archive, which the user may write but, in a
        # folder not theirs, not delete: its name cannot go to a new file,
        # and it is not written into either.
        write(self.path("src", "VELMORED.Z"), b"old archive")
        os.chown(self.path("src", "VELMORED.Z"), 65534, 65534)
        result = self.run_packer(["A=sub"], user=NOBODY, cwd=self.src)
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertEqual(result.stderr, IO_ERROR)
        self.assertEqual(read(self.path("src", "VELMORED.Z")), b"old archive")

if __name__ == "__main__":
    for tool in (VELMOR, ARCHIVE_CHECK):
        if tool is None or not os.access(tool, os.X_OK):
            sys.exit("usage: linux_rules_test.py PATH_TO_VELMOR PATH_TO_ARCHIVE_CHECK")
    if shutil.which("setpriv") is None:
        sys.exit("setpriv is missing (util-linux)")
    unittest.main(verbosity=2)
