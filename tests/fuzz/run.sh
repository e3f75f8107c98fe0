#!/bin/sh
# Builds the fuzz targets with clang and runs each for a bounded time.
#
#   tests/fuzz/run.sh [work folder]      (default /tmp/velmor-fuzz)
#   FUZZ_SECONDS=600 tests/fuzz/run.sh   (seconds per target, default 60)
#   FUZZ_JOBS=2 tests/fuzz/run.sh        (targets at once, default: the
#                                         processors there are)
#
# Each target starts from a copy of its seed corpus, so the corpus in the
# tree never grows. Everything the run writes stays in the work folder:
# build/ (kept for the next run), run/<target>/ with the grown corpus, the
# log and any crashing input in artifacts/. The scratch folders the targets
# create are removed afterwards. Exits non-zero when clang or libFuzzer is
# missing, the build fails, or a target crashes.
set -u

here=$(cd "$(dirname "$0")" && pwd)
work=${1:-/tmp/velmor-fuzz}
seconds=${FUZZ_SECONDS:-60}
jobs=${FUZZ_JOBS:-$(nproc)}
targets="fuzz_root_argument fuzz_entry_names fuzz_unvelmor fuzz_deflate_engine fuzz_deflate_window"

case $seconds in
'' | *[!0-9]*)
    echo "FUZZ_SECONDS must be a whole number of seconds, not '$seconds'" >&2
    exit 2
    ;;
esac
case $jobs in
'' | 0 | *[!0-9]*)
    echo "FUZZ_JOBS must be a number of targets, not '$jobs'" >&2
    exit 2
    ;;
esac

for tool in clang clang++ cmake; do
    if ! command -v "$tool" >/dev/null 2>&1; then
        echo "$tool not found: the fuzz targets cannot be built" >&2
        exit 1
    fi
done

mkdir -p "$work" || exit 1
work=$(cd "$work" && pwd)

# A missing libFuzzer run-time fails here, in the configure step.
if ! CC=clang CXX=clang++ cmake -S "$here" -B "$work/build" >"$work/configure.log" 2>&1; then
    cat "$work/configure.log" >&2
    echo "configuring the fuzz targets failed" >&2
    exit 1
fi
if ! cmake --build "$work/build" -j"$jobs" >"$work/build.log" 2>&1; then
    cat "$work/build.log" >&2
    echo "building the fuzz targets failed" >&2
    exit 1
fi

# Runs one target for its time; its code in run/<target>/code.
run_target()
{
    target=$1
    run="$work/run/$target"
    # An input of fuzz_deflate_window is made into up to 192 KiB, compressed
    # at level 9 by zlib and twice by the engine; chains of 4,096 candidates
    # at every step take a second or more.
    timeout=30
    [ "$target" = fuzz_deflate_window ] && timeout=120
    # The engine's targets favour the inputs that run fast: most stay small.
    favour=
    case $target in
    fuzz_deflate_*) favour=-entropic_scale_per_exec_time=1 ;;
    esac
    (cd "$run/scratch" &&
        TMPDIR="$run/scratch" "$work/build/$target" \
            -max_total_time="$seconds" -timeout="$timeout" -max_len=4096 $favour \
            -print_final_stats=1 -artifact_prefix="$run/artifacts/" \
            "$run/corpus") >"$run/log" 2>&1
    echo $? >"$run/code"
    rm -rf "$run/scratch"
}

# Up to $jobs targets at once, each on a processor of its own for its time.
started=0
for target in $targets; do
    run="$work/run/$target"
    rm -rf "$run"
    mkdir -p "$run/corpus" "$run/scratch" "$run/artifacts" || exit 1
    cp "$here/corpus/$target/"* "$run/corpus/" || exit 1
    run_target "$target" &
    started=$((started + 1))
    [ $((started % jobs)) -eq 0 ] && wait
done
wait

status=0
for target in $targets; do
    run="$work/run/$target"
    code=$(cat "$run/code")
    executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$run/log" | tail -n 1)
    if [ "$code" -eq 0 ]; then
        echo "$target: ${executions:-?} executions in ${seconds} s, no failure"
        # The engine's targets say how often its workers started.
        sed -n 's/^inputs: /  inputs: /p' "$run/log" | tail -n 1
    else
        status=1
        echo "$target: FAILED (exit $code) after ${executions:-?} executions; log $run/log"
        grep -E '^(check failed|==[0-9]+==ERROR|SUMMARY)' "$run/log" | head -n 5
        ls "$run/artifacts/" 2>/dev/null | sed "s|^|  input: $run/artifacts/|"
    fi
done
exit $status
