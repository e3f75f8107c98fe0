#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test: the unit and
# whole-run tests, the end-to-end and Wine tests, the packages (made,
# installed and removed again), the same suite again under
# AddressSanitizer and UndefinedBehaviorSanitizer, again under
# ThreadSanitizer with the workers that compress ahead on, and the fuzzers.
#
# The Wine tests run the 32-bit velmor.exe and its 64-bit twin where the
# kernel runs 32-bit programs, and the twin alone where it does not; the
# line "Wine tests run ..." below says which, and why. To try the second way
# on a machine of the first kind, set VELMOR_TEST_NO_NATIVE_32BIT=1: the
# configure step then answers "no" without asking the kernel.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh test

# Every processor the machine has, for the builds and for the tests.
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=ON
cmake --build build -j"$jobs"
cat build/wine-programs.txt
ctest --test-dir build --output-on-failure -j"$jobs"

# The .deb and the Windows zip, made by scripts/package.sh: lintian, the man
# pages' lint, the .deb installed and removed for real, the zip under Wine.
bash tests/package/package_test.sh "$PWD/build-package"

# The sanitizer build runs the tests of the Linux program; the Windows
# program is not built with sanitizers.
cmake -S . -B build-sanitize -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_TESTS=ON -DVELMOR_SANITIZE=ON
cmake --build build-sanitize -j"$jobs"
ASAN_OPTIONS=detect_leaks=1 ctest --test-dir build-sanitize --output-on-failure -j"$jobs"

# ThreadSanitizer: the Linux program's suite with two workers, whatever the
# machine has (VELMOR_TEST_CORES); the unit suite's pass without workers and
# the suites that start no thread (label no_threads) have no threads to
# watch and are left out. Any report fails its test.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMOR_TESTS=ON -DVELMOR_SANITIZE_THREAD=ON
cmake --build build-tsan -j"$jobs"
VELMOR_TEST_CORES=2 TSAN_OPTIONS="halt_on_error=1 exitcode=66" \
    ctest --test-dir build-tsan --output-on-failure -j"$jobs" -E '^workers_off[.]' -LE '^no_threads$'

bash tests/fuzz/run.sh "$PWD/build-fuzz"
