#!/usr/bin/env python3
"""The bash completion of unvelmor and velmor, in a real bash: the
completion functions called as bash calls them (COMP_WORDS, COMP_CWORD,
then COMPREPLY), and typed in an interactive bash on a pseudo-terminal,
where readline puts the completion on the line (spaces escaped, a folder
without a space after it).

Usage: completion_test.py PATH_TO_VELMOR PATH_TO_UNVELMOR COMPLETION_FILE
"""
import os
import pty
import select
import shutil
import subprocess
import sys
import tempfile
import unittest

VELMOR, UNVELMOR, COMPLETIONS = (os.path.abspath(sys.argv.pop(1)) for _ in range(3)) \
    if len(sys.argv) > 3 else (None, None, None)
BASH = shutil.which("bash")
WAIT = 60  # seconds for bash to answer: generous, only a hang reaches it

FILES = {
    "tree/my docs/a b.txt": b"a",
    "tree/my docs/deep/c.txt": b"c",
    "tree/maps/m.csv": b"m",
    "tree/top.txt": b"t",
}


def setUpModule():
    global work
    if BASH is None:
        raise RuntimeError("no bash on the PATH")
    work = tempfile.mkdtemp(prefix="velmor-completion-")
    for name, data in FILES.items():
        os.makedirs(os.path.join(work, os.path.dirname(name)), exist_ok=True)
        with open(os.path.join(work, name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(work, "out dir"))
    subprocess.run([VELMOR, "A=tree", "B=tree/maps"], cwd=work, check=True,
                   stdout=subprocess.DEVNULL)
    os.rename(os.path.join(work, "VELMORED.Z"), os.path.join(work, "sample one.Z"))
    for name in ("other.Z", "notes.txt", "VELMOR.LOG"):
        open(os.path.join(work, name), "ab").close()


def tearDownModule():
    shutil.rmtree(work)


SOURCE = ". '%s'\n"

# Outside of completion compopt refuses to run: the stand-in notes its options.
CALL = r"""
compopt() { options+=" $*"; }
options=
COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1))
case $1 in velmor) _velmor ;; *) _unvelmor ;; esac
printf '%s\n' "options:${options}"
printf '%s\n' "${COMPREPLY[@]}" | LC_ALL=C sort
"""


def complete(*words):
    """The candidates and compopt's options for the last of words."""
    script = SOURCE % COMPLETIONS + CALL
    result = subprocess.run([BASH, "--norc", "--noprofile", "-c", script, "bash"] + list(words),
                            cwd=work, capture_output=True, text=True)
    if result.returncode != 0 or result.stderr:
        raise AssertionError("bash: %d %s" % (result.returncode, result.stderr))
    lines = result.stdout.split("\n")[:-1]
    return [line for line in lines[1:] if line], lines[0][len("options:"):].split()


class Functions(unittest.TestCase):
    def test_unvelmor_cases(self):
        options = "-- --help --version -C -d -h -l -n -o -p -q -qq -t -v".split()
        cases = [
            # words; candidates; compopt's options
            ((UNVELMOR, ""), ["other.Z", "out dir", "sample one.Z", "tree"],
             ["-o", "filenames"]),
            ((UNVELMOR, "-"), options, []),
            ((UNVELMOR, r"sample\ one.Z", "-"), sorted(options + ["-x"]), []),
            ((UNVELMOR, "-d", ""), ["out dir", "tree"], ["-o", "filenames"]),
            ((UNVELMOR, "-qd", "o"), ["out dir"], ["-o", "filenames"]),
            ((UNVELMOR, "-C", "12"), ["1250", "1251", "1252", "1253", "1254", "1255", "1256",
                                      "1257", "1258"], []),
            ((UNVELMOR, "-C932", "sa"), ["sample one.Z"], ["-o", "filenames"]),
            ((UNVELMOR, r"sample\ one.Z", ""), ["A/", "B/"], ["-o", "filenames"]),
            ((UNVELMOR, "-l", r"sample\ one.Z", "A/"), ["A/maps/", "A/my docs/", "A/top.txt"],
             ["-o", "filenames"]),
            ((UNVELMOR, r"sample\ one.Z", r"A/my\ d"), ["A/my docs/"],
             ["-o", "filenames", "-o", "nospace"]),
            ((UNVELMOR, "'sample one.Z'", "'A/my docs/"),
             ["A/my docs/", "A/my docs/a b.txt", "A/my docs/deep/"], ["-o", "filenames"]),
            ((UNVELMOR, "-t", "sample one.Z", "A/my docs/deep/", "-x", "A/my docs/deep/"),
             ["A/my docs/deep/", "A/my docs/deep/c.txt"], ["-o", "filenames"]),
            ((UNVELMOR, "-d", "out dir", "sample one.Z", "B/m"), ["B/m.csv"],
             ["-o", "filenames"]),
            # An archive named -l after --, which is not there: no names.
            ((UNVELMOR, "--", "-l", ""), [], ["-o", "filenames"]),
            # Standard input is not read for names.
            ((UNVELMOR, "-t", "-", ""), [], ["-o", "filenames"]),
        ]
        for words, candidates, compopt in cases:
            with self.subTest(words=words[1:]):
                self.assertEqual(complete(*words), (candidates, compopt))

    def test_velmor_cases(self):
        cases = [
            (("velmor", ""), ["A=", "B=", "C=", "D=", "E="], ["-o", "nospace"]),
            (("velmor", "A", "=", "tree", ""), ["B=", "C=", "D=", "E="], ["-o", "nospace"]),
            (("velmor", "a", "=", "tree", "B=tree", "c"), ["c="], ["-o", "nospace"]),
            # = is a word of its own, and then the folder after it.
            (("velmor", "A", "="), ["out dir", "tree"], ["-o", "filenames"]),
            (("velmor", "B", "=", "t"), ["tree"], ["-o", "filenames"]),
            (("velmor", "B", "=", r"out\ d"), ["out dir"], ["-o", "filenames"]),
            # Where = breaks no words.
            (("velmor", "A=tr"), ["A=tree/"], ["-o", "filenames", "-o", "nospace"]),
            (("velmor", "A='out d"), ["A=out dir/"], ["-o", "filenames", "-o", "nospace"]),
            (("velmor", "-"), [], ["-o", "nospace"]),
        ]
        for words, candidates, compopt in cases:
            with self.subTest(words=words[1:]):
                self.assertEqual(complete(*words), (candidates, compopt))


class Terminal(unittest.TestCase):
    """Tab pressed in an interactive bash; Ctrl+T prints the line then."""

    def setUp(self):
        folder = os.path.dirname(UNVELMOR)
        environment = dict(os.environ, HOME=work, INPUTRC="/dev/null", TERM="dumb", PS1="$ ",
                           PATH=os.path.dirname(VELMOR) + ":" + folder + ":" + os.environ["PATH"])
        self.pid, self.terminal = pty.fork()
        if self.pid == 0:
            os.chdir(work)
            os.execve(BASH, [BASH, "--norc", "--noprofile", "-i"], environment)
        self.type(SOURCE % COMPLETIONS +
                  "bind -x '\"\\C-t\": printf \"<%s>\\n\" \"$READLINE_LINE\"'\n")

    def tearDown(self):
        os.write(self.terminal, b"\x15exit\n")
        os.waitpid(self.pid, 0)
        os.close(self.terminal)

    def type(self, text):
        os.write(self.terminal, text.encode())

    def line_after(self, typed):
        """The line once readline has taken typed (with its tabs)."""
        self.type("\x15" + typed + "\x14")
        seen = b""
        while True:
            ready, _, _ = select.select([self.terminal], [], [], WAIT)
            if not ready:
                self.fail("no line from bash after %r; it showed %r" % (typed, seen))
            seen += os.read(self.terminal, 4096)
            start = seen.rfind(b"\n<")
            end = seen.find(b">\r\n", start)
            if start >= 0 and end >= 0:
                return seen[start + 2:end].decode()

    def test_completions_on_the_line(self):
        cases = [
            ("unvelmor sam\t", r"unvelmor sample\ one.Z "),
            ("unvelmor -l 'sam\t", "unvelmor -l 'sample one.Z' "),
            (r"unvelmor -l sample\ one.Z A/my" + "\t", r"unvelmor -l sample\ one.Z A/my\ docs/"),
            (r"unvelmor -p sample\ one.Z A/my\ docs/a" + "\t",
             r"unvelmor -p sample\ one.Z A/my\ docs/a\ b.txt "),
            ("unvelmor -d ou\t", r"unvelmor -d out\ dir/"),
            ("unvelmor -qq\t", "unvelmor -qq "),
            ("velmor \t", "velmor "),
            ("velmor b\t", "velmor b="),
            ("velmor A=tr\t", "velmor A=tree/"),
            ("velmor A=tree B=ou\t", r"velmor A=tree B=out\ dir/"),
            ("velmor A=out\\ d\t", r"velmor A=out\ dir/"),
        ]
        for typed, line in cases:
            with self.subTest(typed=typed):
                self.assertEqual(self.line_after(typed), line)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1])
