#!/bin/sh
# The deflate engine with 32-bit pointers and positions, as the 32-bit
# Windows program runs it, against 32-bit zlib: bench/engine_bench built for
# i386 and run under qemu-i386, which needs no 32-bit support in the kernel.
# Each input is compressed alone, with one worker and with three, and every
# stream must be zlib's, byte for byte.
#
#   i386_test.sh C++-COMPILER SOURCE-DIR WORK-DIR PLATFORM-SOURCE...
# (the POSIX layer's sources, relative to SOURCE-DIR)
set -eu

compiler=$1
source=$2
work=$3
shift 3

fail() {
    echo "engine_i386: $*" >&2
    exit 1
}

command -v qemu-i386 >/dev/null 2>&1 || fail "qemu-i386 not found (Debian package qemu-user)"
command -v python3 >/dev/null 2>&1 || fail "python3 not found"
rm -rf "$work"
mkdir -p "$work"

cd "$source"
"$compiler" -m32 -O2 -std=c++17 -Iapp -Iarchive -Iarchive/deflate -Iplatform \
    bench/engine_bench.cpp archive/pool.cpp archive/deflate/engine.cpp archive/deflate/blocks.cpp \
    "$@" -lz -lpthread -o "$work/engine_bench" ||
    fail "cannot build for i386 (Debian packages g++-multilib and lib32z1-dev)"

# Inputs of the shapes where the engine has its hard places: text, text
# with random bytes, random bytes, periodic data and one byte's run (where
# parses ahead never meet the true one), 16-bit text, sizes off the 1 MiB
# reads and past several slides of zlib's window.
python3 - "$work" <<'PY'
import glob, os, random, sys
work = sys.argv[1]
rng = random.Random(20)
text = b""
for name in sorted(glob.glob("/usr/include/*.h")):
    with open(name, "rb") as f:
        text += f.read()
    if len(text) >= 3 << 20:
        break
if len(text) < 1 << 20:
    sys.exit("not enough header text in /usr/include")
noise = bytes(rng.getrandbits(8) for _ in range(1 << 20))
mixed = b"".join(text[i * 61440:(i + 1) * 61440] + noise[i * 4096:(i + 1) * 4096]
                 for i in range(len(text) // 61440))
inputs = {
    "text": text[:(3 << 20) - 12345],
    "mixed": mixed + mixed[:5000],
    "random": noise + noise[:1],
    "periodic": (b"abcdefghij" * 300000)[:(2 << 20) + 7],
    "run": b"\0" * ((2 << 20) + 262),
    "wide": text[:(1 << 20) + 3].decode("latin-1").encode("utf-16-le"),
}
for name, data in inputs.items():
    with open(os.path.join(work, name), "wb") as f:
        f.write(data)
PY

for input in text mixed random periodic run wide; do
    for workers in 0 1 3; do
        if ! qemu-i386 -L / "$work/engine_bench" "$work/$input" "$workers" 1 >"$work/out" 2>&1; then
            cat "$work/out" >&2
            fail "$input with $workers workers: the stream is not zlib's"
        fi
        grep -q "^same bytes$" "$work/out" || fail "$input with $workers workers: no verdict"
    done
done
echo "engine_i386: 6 inputs x 3 worker counts, every stream zlib's"
