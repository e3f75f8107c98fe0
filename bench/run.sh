#!/usr/bin/env bash
# VELMOR benchmark: velmor against a "floor" program (bench/floor.c), zip -9,
# tar | gzip -9 and tar | pigz -9 -p2 on five corpora, and against find on
# 60,000 empty folders.
#
# Run by hand from anywhere:   bash bench/run.sh
# It is not a test: it prints targets and whether they were met, and exits 0
# whenever it could measure (it exits non-zero only when it could not).
# Other load on the machine distorts the numbers: it prints the load average
# before and after, and the table says so.
#
# Environment (all optional):
#   VELMOR=/path/to/velmor  use this binary instead of building build-bench/
#   RUNS=5                  timed runs per command and case (median taken)
#   RSS_RUNS=3              runs under /usr/bin/time -v per command and case
#   RESULTS=bench/results.md  where the markdown fragment goes
#   KEEP_WORK=1             keep the temporary folder (its path is printed)
#   CORPORA="a b c d e f"   which corpora to measure (default all), e.g.
#                           CORPORA="c f" FOLDERS=0 for the large files only
#   FOLDERS=1               measure the 60,000 folders too
#   TMPDIR                  parent of the temporary folder (keep it short:
#                           the packer's paths hold 520 units)
#
# Needs: cmake and a C/C++ compiler with zlib headers, zip, gzip, pigz, tar,
# find, taskset, python3, GNU coreutils, /usr/bin/time (package "time");
# hyperfine and jq are used when present, otherwise a loop timed with
# `date +%s%N`.
set -euo pipefail
export LC_ALL=C

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${RUNS:-5}
RSS_RUNS=${RSS_RUNS:-3}
RESULTS=${RESULTS:-$REPO/bench/results.md}
BUILD_DIR=$REPO/build-bench
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Corpus parameters.
HEADER_COUNT=850            # (a) headers copied from /usr/include
LIBRARY_COUNT=12            # (a) shared libraries of about 2 MB from /usr/lib
MIB=1048576

# Targets on 2 cores: velmor / X at most this.
TARGET_A_FLOOR=0.60
TARGET_A_PIGZ=1.10
TARGET_B_FLOOR=1.00
TARGET_CE_FLOOR=1.02
TARGET_FIND=1.0
TARGET_RSS_KIB=8192
# One large file, (c) and (f), on 2 cores: velmor / floor and velmor / pigz
# at most this; peak RSS on (f) at most this.
TARGET_LARGE_FLOOR=0.55
TARGET_LARGE_PIGZ=1.00
TARGET_F_RSS_KIB=16384
CORPORA=${CORPORA:-a b c d e f}
FOLDERS=${FOLDERS:-1}
for corpus in $CORPORA; do
    case $corpus in a | b | c | d | e | f) ;; *) echo "unknown corpus '$corpus' in CORPORA" >&2; exit 2 ;; esac
done
has() { case " $CORPORA " in *" $1 "*) return 0 ;; *) return 1 ;; esac; }

START_SECONDS=$SECONDS
WORK=""

log() { printf '[bench %s] %s\n' "$(date +%H:%M:%S)" "$*" >&2; }
die() {
    log "error: $*"
    exit 1
}

cleanup() {
    local status=$?
    trap - EXIT INT TERM
    if [ -n "$WORK" ] && [ -d "$WORK" ]; then
        if [ "${KEEP_WORK:-0}" = 1 ]; then
            log "kept $WORK"
        else
            rm -rf -- "$WORK"
        fi
    fi
    exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

need() {
    command -v "$1" >/dev/null 2>&1 || die "$1 not found ($2)"
}

# ---------------------------------------------------------------- checks

for v in RUNS RSS_RUNS; do
    if ! [[ "${!v}" =~ ^[0-9]+$ ]] || [ "${!v}" -lt 1 ]; then die "$v must be a positive number"; fi
done
[ "$RUNS" -ge 5 ] || log "warning: RUNS=$RUNS; the benchmark calls for at least 5"
need cc "apt-get install gcc zlib1g-dev"
need zip "apt-get install zip"
need gzip "apt-get install gzip"
need pigz "apt-get install pigz"
need taskset "apt-get install util-linux"
need python3 "apt-get install python3"
need tar "apt-get install tar"
need find "apt-get install findutils"
need split "apt-get install coreutils"
[ -x /usr/bin/time ] || die "/usr/bin/time not found (apt-get install time)"
if [ -z "${VELMOR:-}" ]; then
    need cmake "apt-get install cmake"
fi
if command -v hyperfine >/dev/null 2>&1 && command -v jq >/dev/null 2>&1; then
    TIMER=hyperfine
else
    TIMER=loop
    log "hyperfine or jq not found: timing with a date +%s%N loop"
fi

WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench.XXXXXX")
[ "${#WORK}" -le 120 ] || log "warning: $WORK is long; the packer's paths hold 520 units"
SAMPLES=$WORK/samples.tsv   # case, command, seconds
RSSFILE=$WORK/rss.tsv       # case, command, KiB, output bytes
MD=$WORK/results.md
: >"$SAMPLES"
: >"$RSSFILE"

# ---------------------------------------------------------------- build

# The source revision, read before building so that it is the one measured.
VELMOR_REV=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo "no commit")
if [ -n "$(git -C "$REPO" status --porcelain --untracked-files=no 2>/dev/null || true)" ]; then
    VELMOR_REV="$VELMOR_REV (uncommitted changes)"
fi

if [ -n "${VELMOR:-}" ]; then
    [ -x "$VELMOR" ] || die "VELMOR=$VELMOR is not an executable"
    VELMOR=$(cd "$(dirname "$VELMOR")" && pwd)/$(basename "$VELMOR")
    log "using VELMOR=$VELMOR (not built)"
    mkdir -p "$BUILD_DIR"
else
    log "building velmor (Release) in build-bench/"
    if ! { cmake -S "$REPO" -B "$BUILD_DIR" -DCMAKE_BUILD_TYPE=Release -DVELMOR_TESTS=OFF &&
        cmake --build "$BUILD_DIR" --target velmor -j "$JOBS"; } >"$WORK/build.log" 2>&1; then
        tail -n 40 "$WORK/build.log" >&2
        die "building velmor failed (above); VELMOR=/path/to/velmor uses a prebuilt binary"
    fi
    VELMOR=$BUILD_DIR/velmor
    [ -x "$VELMOR" ] || die "the build produced no $VELMOR"
fi

log "building floor"
FLOOR=$BUILD_DIR/floor
"${CC:-cc}" -O2 "$REPO/bench/floor.c" -lz -o "$FLOOR" || die "building floor failed"

# ---------------------------------------------------------------- helpers

q() { printf '%q' "$1"; }

# Median, minimum and maximum of the samples of one case and command.
stats() {
    awk -F'\t' -v c="$1" -v n="$2" '$1 == c && $2 == n { print $3 }' "$SAMPLES" | sort -g |
        awk '{ v[NR] = $1 } END {
            if (NR == 0) { print "nan nan nan"; exit }
            m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2
            printf "%.6f %.6f %.6f\n", m, v[1], v[NR] }'
}
median() { stats "$1" "$2" | awk '{ print $1 }'; }
rss_of() { awk -F'\t' -v c="$1" -v n="$2" '$1 == c && $2 == n { print $3 }' "$RSSFILE" | tail -n 1; }
bytes_of() { awk -F'\t' -v c="$1" -v n="$2" '$1 == c && $2 == n { print $4 }' "$RSSFILE" | tail -n 1; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (b > 0) printf "%.3f", a / b; else print "nan" }'; }
secs() { awk -v a="$1" 'BEGIN { printf "%.3f", a }'; }
# "yes" when the condition, an awk expression over a and b, holds.
met() { awk -v a="$1" -v b="$2" "BEGIN { print (($3) ? \"yes\" : \"**NO**\") }"; }
thousands() { printf '%s' "$1" | sed -E ':a; s/^([0-9]+)([0-9]{3})/\1,\2/; ta'; }

# RSS_RUNS runs (RSS_N if set) under /usr/bin/time -v, in folder DIR, for peak RSS (the
# median is kept: Linux batches its RSS counters per CPU, so single runs of
# one program scatter by some 100 KiB); they double as the warm-up and as the
# check that the command succeeds.
#   rss_run CASE NAME DIR OUTPUT -- COMMAND ARGS...
# OUTPUT (may be "-") is the file whose size is reported.
rss_run() {
    local case=$1 name=$2 dir=$3 output=$4 kib bytes=0 n
    local -a all=()
    shift 5
    for ((n = 0; n < ${RSS_N:-$RSS_RUNS}; n++)); do
        [ "$output" = - ] || rm -f -- "$output"
        if ! (cd "$dir" && /usr/bin/time -v -o "$WORK/time.txt" "$@") >"$WORK/cmd.out" 2>"$WORK/cmd.err"; then
            tail -n 20 "$WORK/cmd.err" >&2
            [ ! -f "$dir/VELMOR.LOG" ] || tail -n 5 "$dir/VELMOR.LOG" >&2
            die "$case: $name failed: $*"
        fi
        kib=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$WORK/time.txt")
        [ -n "$kib" ] || die "no RSS in /usr/bin/time output"
        all+=("$kib")
    done
    kib=$(printf '%s\n' "${all[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    if [ "$output" != - ]; then
        [ -f "$output" ] || die "$case: $name wrote no $output"
        bytes=$(stat -c %s -- "$output")
    fi
    printf '%s\t%s\t%s\t%s\n' "$case" "$name" "$kib" "$bytes" >>"$RSSFILE"
}

# Timed rounds: every round runs each command once, the order rotating from
# round to round, so that the commands alternate.
#   time_rounds CASE NAME COMMAND PREPARE [NAME COMMAND PREPARE]...
# COMMAND and PREPARE are shell text; PREPARE is run untimed before COMMAND.
SHELL_OVERHEAD=""
time_rounds() {
    local case=$1 r j i k t0 t1
    shift
    local -a names=() commands=() prepares=() args=()
    while [ $# -gt 0 ]; do
        names+=("$1")
        commands+=("$2")
        prepares+=("$3")
        shift 3
    done
    k=${#names[@]}
    if [ "$TIMER" = loop ] && [ -z "$SHELL_OVERHEAD" ]; then
        for i in 1 2 3 4 5 6 7 8 9; do
            t0=$(date +%s%N)
            bash -c : >/dev/null 2>&1
            t1=$(date +%s%N)
            printf 'calibration\tshell\t%s\n' "$(awk -v a="$t0" -v b="$t1" 'BEGIN { printf "%.6f", (b - a) / 1e9 }')" >>"$SAMPLES"
        done
        SHELL_OVERHEAD=$(median calibration shell)
    fi
    for ((r = 0; r < RUNS; r++)); do
        log "$case: round $((r + 1))/$RUNS"
        args=()
        for ((j = 0; j < k; j++)); do
            i=$(((j + r) % k))
            if [ "$TIMER" = hyperfine ]; then
                args+=(-n "${names[i]}" --prepare "${prepares[i]}" "${commands[i]}")
            else
                bash -c "${prepares[i]}" >/dev/null 2>&1 || die "$case: preparing ${names[i]} failed"
                t0=$(date +%s%N)
                bash -c "${commands[i]}" >/dev/null 2>&1 || die "$case: ${names[i]} failed"
                t1=$(date +%s%N)
                printf '%s\t%s\t%s\n' "$case" "${names[i]}" \
                    "$(awk -v a="$t0" -v b="$t1" -v o="$SHELL_OVERHEAD" 'BEGIN { printf "%.6f", (b - a) / 1e9 - o }')" >>"$SAMPLES"
            fi
        done
        if [ "$TIMER" = hyperfine ]; then
            if ! hyperfine --runs 1 --style none --export-json "$WORK/round.json" "${args[@]}" \
                >"$WORK/hyperfine.log" 2>&1; then
                cat "$WORK/hyperfine.log" >&2
                die "$case: hyperfine failed"
            fi
            jq -r --arg c "$case" '.results[] | [$c, .command, (.mean | tostring)] | @tsv' \
                "$WORK/round.json" >>"$SAMPLES"
        fi
    done
}

# ---------------------------------------------------------------- corpora

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "load average before: $LOAD_BEFORE"
log "creating the corpora in $WORK"

# (a) Headers: every header over 2 KiB with a plain name, sorted, then taken
# evenly across the list; libraries: real shared objects of 1.7 to 2.4 MB,
# this machine's own multiarch folder first, one per name.
A=$WORK/a
mkdir -p "$A/include" "$A/lib"
(cd /usr/include && find . -type f -name '*.h' -size +2k) | sed 's|^\./||' |
    { grep -E '^[A-Za-z0-9._/+-]{1,150}$' || true; } | sort >"$WORK/headers.all"
HEADERS_FOUND=$(wc -l <"$WORK/headers.all")
[ "$HEADERS_FOUND" -gt 0 ] || die "no headers in /usr/include"
awk -v n="$HEADERS_FOUND" -v k="$HEADER_COUNT" 'n <= k || int((NR - 1) * k / n) != int(NR * k / n)' \
    "$WORK/headers.all" >"$WORK/headers.sel"
(cd /usr/include && tr '\n' '\0' <"$WORK/headers.sel" | xargs -0 cp --parents -t "$A/include")
ARCH=$(gcc -print-multiarch 2>/dev/null || true)
find /usr/lib -type f -name '*.so*' -size +1700k -size -2400k 2>/dev/null |
    awk -v a="/usr/lib/${ARCH:-none}/" '{ print (index($0, a) == 1 ? 0 : 1) "\t" $0 }' |
    sort -t "$(printf '\t')" -k1,1n -k2,2 | cut -f2 |
    awk -F/ -v k="$LIBRARY_COUNT" '!seen[$NF]++ && c < k { print; c++ }' >"$WORK/libraries.sel"
LIBS_FOUND=$(wc -l <"$WORK/libraries.sel")
[ "$LIBS_FOUND" -ge "$LIBRARY_COUNT" ] || log "warning: only $LIBS_FOUND shared libraries of about 2 MB found"
[ "$LIBS_FOUND" -eq 0 ] || tr '\n' '\0' <"$WORK/libraries.sel" | xargs -0 cp -L -t "$A/lib"

# Mixed data: a 1 MiB block of 16 x (60 KiB of header text + 4 KiB of random
# bytes). Repeats of the block lie 1 MiB apart, far outside deflate's 32 KiB
# window, so a file of N blocks costs deflate as much as N fresh MiB.
(cd /usr/include && xargs -d '\n' cat <"$WORK/headers.sel") >"$WORK/text.bin"
[ "$(stat -c %s "$WORK/text.bin")" -ge 983040 ] || die "not enough header text for the mixed data"
BLOCK=$WORK/block.bin
: >"$BLOCK"
for ((i = 0; i < 16; i++)); do
    dd if="$WORK/text.bin" bs=61440 skip="$i" count=1 status=none >>"$BLOCK"
    head -c 4096 /dev/urandom >>"$BLOCK"
done
[ "$(stat -c %s "$BLOCK")" -eq "$MIB" ] || die "block is not 1 MiB"

# (b) 1000 files of 1 to 4 KiB of header text, 100 to a folder; (c) one file
# of 90 MiB of the mixed data; (d) 40 files of 1 MiB of it; (e) one file of
# 50 MiB of random bytes; (f) one file of 100 MiB (the largest allowed) of
# the mixed data; and 60,000 empty folders in one root.
python3 - "$WORK" <<'PY'
import os, sys
work = sys.argv[1]
text = open(os.path.join(work, "text.bin"), "rb").read()
block = open(os.path.join(work, "block.bin"), "rb").read()
for i in range(1000):
    folder = os.path.join(work, "b", "f%02d" % (i // 100))
    os.makedirs(folder, exist_ok=True)
    size = 1024 + (i * 2654435761) % 3073
    start = (i * 7919 * 64) % (len(text) - size)
    open(os.path.join(folder, "t%04d.txt" % i), "wb").write(text[start:start + size])
os.makedirs(os.path.join(work, "c"))
with open(os.path.join(work, "c", "data"), "wb") as f:
    for _ in range(90):
        f.write(block)
os.makedirs(os.path.join(work, "d"))
for i in range(40):
    open(os.path.join(work, "d", "m%02d" % i), "wb").write(block[i * 4096:] + block[:i * 4096])
os.makedirs(os.path.join(work, "e"))
with open(os.path.join(work, "e", "noise"), "wb") as f:
    f.write(os.urandom(50 * 1048576))
os.makedirs(os.path.join(work, "f"))
with open(os.path.join(work, "f", "data"), "wb") as f:
    for _ in range(100):
        f.write(block)
for i in range(60000):
    os.makedirs(os.path.join(work, "folders", "%05d" % i))
PY

bytes_in() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
files_in() { find "$1" -type f | wc -l; }
declare -A WHAT=(
    [a]="(a) $(files_in "$A") files, $(thousands "$(bytes_in "$A")") bytes: $(files_in "$A/include") headers and $LIBS_FOUND shared libraries, in $(($(find "$A" -type d | wc -l) - 1)) folders"
    [b]="(b) 1000 files of 1 to 4 KiB of header text, $(thousands "$(bytes_in "$WORK/b")") bytes, in 10 folders"
    [c]="(c) one file of 90 MiB: header text with 1/16 random bytes"
    [d]="(d) 40 files of 1 MiB of the same mixed data"
    [e]="(e) one file of 50 MiB of random bytes"
    [f]="(f) one file of 100 MiB, the largest allowed, of the same mixed data"
    [folders]="60,000 empty folders in one root"
)

# ---------------------------------------------------------------- measuring

RUN=$WORK/run
mkdir -p "$RUN/velmor" "$RUN/velmor1"
for corpus in $CORPORA; do
    dir=$WORK/$corpus
    log "${WHAT[$corpus]}: peak RSS and warm-up"
    rss_run "$corpus" velmor "$RUN/velmor" "$RUN/velmor/VELMORED.Z" -- "$VELMOR" "A=$dir"
    rss_run "$corpus" "velmor, 1 core" "$RUN/velmor1" "$RUN/velmor1/VELMORED.Z" -- \
        taskset -c 0 "$VELMOR" "A=$dir"
    cmp -s "$RUN/velmor/VELMORED.Z" "$RUN/velmor1/VELMORED.Z" ||
        die "$corpus: the archives with and without workers differ"
    rss_run "$corpus" floor "$RUN" "$RUN/floor.out" -- "$FLOOR" "$RUN/floor.out" "$dir"
    rss_run "$corpus" zip "$WORK" "$RUN/out.zip" -- bash -c "rm -f $(q "$RUN/out.zip") && zip -9 -r -q $(q "$RUN/out.zip") $corpus"
    rss_run "$corpus" "tar | gzip" "$WORK" "$RUN/out.tgz" -- bash -c "tar -c $corpus | gzip -9 >$(q "$RUN/out.tgz")"
    rss_run "$corpus" "tar | pigz" "$WORK" "$RUN/out.tpz" -- bash -c "tar -c $corpus | pigz -9 -p2 >$(q "$RUN/out.tpz")"
    time_rounds "$corpus" \
        velmor "cd $(q "$RUN/velmor") && $(q "$VELMOR") A=$(q "$dir")" "true" \
        "velmor, 1 core" "cd $(q "$RUN/velmor1") && taskset -c 0 $(q "$VELMOR") A=$(q "$dir")" "true" \
        floor "$(q "$FLOOR") $(q "$RUN/floor.out") $(q "$dir")" "true" \
        zip "cd $(q "$WORK") && zip -9 -r -q $(q "$RUN/out.zip") $corpus" "rm -f $(q "$RUN/out.zip")" \
        "tar | gzip" "cd $(q "$WORK") && tar -c $corpus | gzip -9 >$(q "$RUN/out.tgz")" "true" \
        "tar | pigz" "cd $(q "$WORK") && tar -c $corpus | pigz -9 -p2 >$(q "$RUN/out.tpz")" "true"
done

if [ "$FOLDERS" = 1 ]; then
    log "${WHAT[folders]}: peak RSS and warm-up"
    rss_run folders velmor "$RUN/velmor" "$RUN/velmor/VELMORED.Z" -- "$VELMOR" "A=$WORK/folders"
    rss_run folders find "$RUN" - -- find "$WORK/folders"
    rss_run folders floor "$RUN" "$RUN/floor.out" -- "$FLOOR" "$RUN/floor.out" "$WORK/folders"
    time_rounds folders \
        velmor "cd $(q "$RUN/velmor") && $(q "$VELMOR") A=$(q "$WORK/folders")" "true" \
        find "find $(q "$WORK/folders") >/dev/null" "true" \
        floor "$(q "$FLOOR") $(q "$RUN/floor.out") $(q "$WORK/folders")" "true"
fi

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
log "load average after: $LOAD_AFTER"

# ---------------------------------------------------------------- report

log "writing the report"
if [ "$TIMER" = hyperfine ]; then
    TIMER_TEXT="$(hyperfine --version), one \`--runs 1\` call per round, shell start-up subtracted"
else
    TIMER_TEXT="own loop with \`date +%s%N\`, shell start-up ($(secs "$SHELL_OVERHEAD") s) subtracted"
fi
CPU=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
ZLIB_VERSION=$(awk '/#define ZLIB_VERSION/ { gsub(/"/, "", $3); print $3; exit }' /usr/include/zlib.h 2>/dev/null || true)
vs() { ratio "$(median "$1" velmor)" "$(median "$1" "$2")"; }

{
    echo "## VELMOR benchmark"
    echo
    echo "- Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(uname -srm), ${CPU:-unknown CPU}, $(nproc) cores; page cache warm."
    echo "- Load average (1, 5, 15 min) before: $LOAD_BEFORE; after: $LOAD_AFTER."
    echo "- velmor: $VELMOR_REV, $( [ "$VELMOR" = "$BUILD_DIR/velmor" ] && echo "Release build in build-bench/" || echo "given binary $VELMOR"); floor: \`cc -O2 bench/floor.c -lz\`; zlib ${ZLIB_VERSION:-?}; $(zip -v | sed -n 2p | sed 's/^ *//;s/ by .*//'), gzip $(gzip --version | head -1 | awk '{ print $2 }'), $(pigz --version 2>&1 | head -1)."
    echo "- Wall time: median of $RUNS runs per command, the commands alternating round by round; $TIMER_TEXT."
    echo "- Peak RSS: \"Maximum resident set size\" of \`/usr/bin/time -v\`, median of $RSS_RUNS runs made before the timed ones (they are the warm-up); for a pipeline the largest process."
    echo "- \"velmor, 1 core\": the same program under \`taskset -c 0\`, where it finds one processor and starts no workers; its archive is checked to be the same."
    echo
    echo "| corpus | command | median s | min s | max s | velmor / command | output bytes | peak RSS KiB |"
    echo "|---|---|---:|---:|---:|---:|---:|---:|"
    for corpus in $CORPORA; do
        for name in velmor "velmor, 1 core" floor zip "tar | gzip" "tar | pigz"; do
            read -r m lo hi < <(stats "$corpus" "$name")
            case $name in
            zip) label="zip -9 -r" ;;
            "tar | gzip") label="tar \\| gzip -9" ;;
            "tar | pigz") label="tar \\| pigz -9 -p2" ;;
            *) label=$name ;;
            esac
            echo "| ($corpus) | $label | $(secs "$m") | $(secs "$lo") | $(secs "$hi") | $(vs "$corpus" "$name") | $(thousands "$(bytes_of "$corpus" "$name")") | $(rss_of "$corpus" "$name") |"
        done
    done
    if [ "$FOLDERS" = 1 ]; then
        for name in velmor find floor; do
            read -r m lo hi < <(stats folders "$name")
            echo "| folders | $name | $(secs "$m") | $(secs "$lo") | $(secs "$hi") | $(vs folders "$name") | - | $(rss_of folders "$name") |"
        done
    fi
    echo
    for corpus in $CORPORA $([ "$FOLDERS" = 1 ] && echo folders); do
        echo "- ${WHAT[$corpus]}."
    done
    echo
    echo "| target | value | met |"
    echo "|---|---:|---|"
    has a && echo "| (a) velmor / floor <= $TARGET_A_FLOOR | $(vs a floor) | $(met "$(vs a floor)" "$TARGET_A_FLOOR" 'a <= b') |"
    has a && echo "| (a) velmor / tar \\| pigz -9 -p2 <= $TARGET_A_PIGZ | $(vs a "tar | pigz") | $(met "$(vs a "tar | pigz")" "$TARGET_A_PIGZ" 'a <= b') |"
    has b && echo "| (b) velmor / floor <= $TARGET_B_FLOOR | $(vs b floor) | $(met "$(vs b floor)" "$TARGET_B_FLOOR" 'a <= b') |"
    for corpus in c f; do
        has $corpus || continue
        echo "| ($corpus) velmor / floor <= $TARGET_LARGE_FLOOR | $(vs $corpus floor) | $(met "$(vs $corpus floor)" "$TARGET_LARGE_FLOOR" 'a <= b') |"
        echo "| ($corpus) velmor / tar \\| pigz -9 -p2 <= $TARGET_LARGE_PIGZ | $(vs $corpus "tar | pigz") | $(met "$(vs $corpus "tar | pigz")" "$TARGET_LARGE_PIGZ" 'a <= b') |"
    done
    has e && echo "| (e) velmor / floor <= $TARGET_CE_FLOOR | $(vs e floor) | $(met "$(vs e floor)" "$TARGET_CE_FLOOR" 'a <= b') |"
    [ "$FOLDERS" = 1 ] && echo "| 60,000 folders: velmor / find <= $TARGET_FIND | $(vs folders find) | $(met "$(vs folders find)" "$TARGET_FIND" 'a <= b') |"
    for corpus in a b c e; do
        has $corpus || continue
        echo "| ($corpus) velmor peak RSS <= $TARGET_RSS_KIB KiB | $(rss_of "$corpus" velmor) KiB | $(met "$(rss_of "$corpus" velmor)" "$TARGET_RSS_KIB" 'a <= b') |"
    done
    has f && echo "| (f) velmor peak RSS <= $TARGET_F_RSS_KIB KiB | $(rss_of f velmor) KiB | $(met "$(rss_of f velmor)" "$TARGET_F_RSS_KIB" 'a <= b') |"
    for corpus in $CORPORA; do
        r=$(ratio "$(median "$corpus" "velmor, 1 core")" "$(median "$corpus" floor)")
        echo "| ($corpus) velmor on 1 core / floor (no slower than before: about 1.0) | $r | - |"
    done
    echo
    echo "Whole run: $((SECONDS - START_SECONDS)) s."
} >"$MD"

cp "$MD" "$RESULTS"
cat "$MD"
log "results written to $RESULTS"
