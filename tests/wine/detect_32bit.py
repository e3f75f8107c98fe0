"""Tells whether this machine runs 32-bit x86 programs natively, which
decides whether the Wine tests can run the 32-bit velmor.exe. Prints one
line, "yes: REASON" or "no: REASON", and exits 0; exits 1 with a message
when the answer cannot be had because a package is missing.

    python3 detect_32bit.py WINE_DIR

The probe is the 32-bit wineserver of WINE_DIR (Debian's wine32:i386), run
with a time limit:
- it runs: yes;
- "Exec format error": no, the kernel was booted without 32-bit emulation;
- it exists but cannot be started for any other reason (its loader
  /lib/ld-linux.so.2 missing, say): a missing package, so the answer fails;
- it does not answer in time: no, something emulates it far too slowly.
A user-mode emulator registered for i386 programs in binfmt_misc takes them
before the kernel's own loader does, so it makes the answer "no" as well.
VELMOR_TEST_NO_NATIVE_32BIT=1 in the environment forces "no".
"""
import errno
import os
import subprocess
import sys

BINFMT_FOLDER = "/proc/sys/fs/binfmt_misc"
PROBE_SECONDS = 30
FORCE_VARIABLE = "VELMOR_TEST_NO_NATIVE_32BIT"


def i386_emulator():
    """The interpreter of an enabled binfmt_misc entry for i386 ELF files,
    or None."""
    try:
        with open(os.path.join(BINFMT_FOLDER, "status")) as status:
            if status.read().strip() != "enabled":
                return None
        names = os.listdir(BINFMT_FOLDER)
    except OSError:
        return None
    for name in sorted(names):
        if name in ("status", "register"):
            continue
        try:
            with open(os.path.join(BINFMT_FOLDER, name)) as entry:
                lines = entry.read().splitlines()
        except OSError:
            continue
        fields = dict(line.split(" ", 1) for line in lines if " " in line)
        magic = bytes.fromhex(fields.get("magic", ""))
        # ELF, 32-bit class, e_machine 3 (i386) at byte 18, from offset 0.
        if ("enabled" in lines and fields.get("offset", "0") == "0" and len(magic) >= 20
                and magic[:5] == b"\x7fELF\x01" and magic[18:20] == b"\x03\x00"):
            return fields.get("interpreter", name)
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: detect_32bit.py WINE_DIR")
    if os.environ.get(FORCE_VARIABLE) == "1":
        print("no: forced by %s=1" % FORCE_VARIABLE)
        return 0
    emulator = i386_emulator()
    if emulator:
        print("no: i386 programs go through the user-mode emulator %s" % emulator)
        return 0
    probe = os.path.join(sys.argv[1], "wineserver32")
    if not os.path.isfile(probe):
        sys.exit("FAIL: %s is missing; install the Debian package wine32:i386" % probe)
    try:
        subprocess.run([probe, "--version"], stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=PROBE_SECONDS, check=True)
    except OSError as error:
        if error.errno == errno.ENOEXEC:
            print("no: this kernel does not run 32-bit programs (Exec format error)")
            return 0
        sys.exit("FAIL: %s cannot be started (%s); its 32-bit loader is missing: "
                 "install the Debian packages libc6:i386 and wine32:i386" % (probe, error))
    except subprocess.TimeoutExpired:
        print("no: a 32-bit program did not finish within %d s" % PROBE_SECONDS)
        return 0
    except subprocess.CalledProcessError as error:
        sys.exit("FAIL: %s --version failed with %d" % (probe, error.returncode))
    print("yes: this kernel runs 32-bit programs")
    return 0


if __name__ == "__main__":
    sys.exit(main())
