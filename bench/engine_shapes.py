#!/usr/bin/env python3
"""engine_shapes.py ENGINE_BENCH [MIB [ROUNDS]]

The engine on one thread against zlib on each hard shape: data built at
deflate's constants (periods and copies at 258, 4,096, 32,506, 32,768 and
65,274 bytes, runs of 257 to 259, 3-byte matches 4,095 to 4,097 back, hash
chains of 4,096 candidates, and of 1,024 after a match over 32, stride-2
samples), besides random bytes and text. Each file is MIB MiB (default 8),
made in a temporary folder; engine_bench runs on it with no worker, ROUNDS times
(default 5), and the table gives its medians: CPU time of the engine over
zlib's. A shape whose streams differ fails the script.
"""
import os
import random
import re
import subprocess
import sys
import tempfile


def periodic(period, size, rng):
    block = rng.randbytes(period)
    return (block * (size // period + 1))[:size]


def runs(size, rng):
    out = bytearray()
    while len(out) < size:
        out += bytes([rng.getrandbits(8)]) * rng.randint(257, 259)
        out += rng.randbytes(rng.randint(1, 8))
    return bytes(out[:size])


def far_triples(size, rng):
    # Three bytes that recur 4,095 to 4,097 back, then a byte that breaks the
    # match: only 3-byte matches at zlib's TOO_FAR distance.
    out = bytearray(rng.randbytes(4100))
    while len(out) < size:
        back = rng.randint(4095, 4097)
        out += out[len(out) - back:len(out) - back + 3]
        out += bytes([rng.getrandbits(8)])
    return bytes(out[:size])


def long_chains(copies, size, rng):
    # The same three bytes every 8 bytes, so that every hash chain in the
    # window holds 4,096 candidates, none of which goes on past 4 bytes: the
    # walk meets its whole limit at each step. With `copies`, every 64th
    # unit is followed by 40 bytes copied from 1,000 back, a match over 32
    # that lowers the next step's limit to 1,024.
    out = bytearray()
    unit = 0
    while len(out) < size:
        out += b"xyz" + rng.randbytes(5)
        unit += 1
        if copies and unit % 64 == 0 and len(out) > 1040:
            out += out[len(out) - 1000:len(out) - 960]
    return bytes(out[:size])


def stride2(size, rng):
    out = bytearray()
    value = 0
    while len(out) < size:
        value = (value + rng.randint(-300, 300)) & 0xFFFF
        out += value.to_bytes(2, "little")
    return bytes(out[:size])


def text(size):
    words = []
    for root, _, files in os.walk("/usr/include"):
        for name in sorted(files):
            if name.endswith(".h"):
                with open(os.path.join(root, name), "rb") as f:
                    words.append(f.read())
            if sum(map(len, words)) > size:
                return b"".join(words)[:size]
    data = b"".join(words)
    return (data * (size // max(len(data), 1) + 1))[:size]


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    bench = sys.argv[1]
    size = int(sys.argv[2]) * 1048576 if len(sys.argv) > 2 else 8 * 1048576
    rounds = sys.argv[3] if len(sys.argv) > 3 else "5"
    rng = random.Random(20261218)
    shapes = [("period 258", lambda: periodic(258, size, rng)),
              ("period 4,096", lambda: periodic(4096, size, rng)),
              ("period 32,506", lambda: periodic(32506, size, rng)),
              ("period 32,768", lambda: periodic(32768, size, rng)),
              ("period 65,274", lambda: periodic(65274, size, rng)),
              ("runs of 257 to 259", lambda: runs(size, rng)),
              ("3-byte matches 4,095 to 4,097 back", lambda: far_triples(size, rng)),
              ("chains of 4,096", lambda: long_chains(False, size, rng)),
              ("chains of 4,096 and 1,024 after long matches", lambda: long_chains(True, size, rng)),
              ("stride-2 samples", lambda: stride2(size, rng)),
              ("random bytes", lambda: os.urandom(size)),
              ("header text", lambda: text(size))]
    failed = False
    print("| shape | zlib CPU s | engine CPU s | engine / zlib |")
    print("|---|---:|---:|---:|")
    with tempfile.TemporaryDirectory() as work:
        for name, make in shapes:
            path = os.path.join(work, "shape")
            with open(path, "wb") as f:
                f.write(make())
            result = subprocess.run([bench, path, "0", rounds], capture_output=True, text=True)
            zlib = re.search(r"zlib\s+wall \S+ cpu (\S+)", result.stdout)
            engine = re.search(r"engine wall \S+ cpu (\S+).*cpu/zlib (\S+)", result.stdout)
            if result.returncode != 0 or zlib is None or engine is None:
                print("| %s | streams differ or the bench failed | | |" % name)
                sys.stderr.write(result.stdout + result.stderr)
                failed = True
                continue
            print("| %s | %s | %s | %s |" % (name, zlib.group(1), engine.group(1), engine.group(2)))
            sys.stdout.flush()
    sys.exit(1 if failed else 0)


main()
