#!/usr/bin/env bash
# VELMOR benchmark: velmor against a "floor" program (bench/floor.c), zip -9
# and tar | gzip -9, plus scaling by file count, file size and folder count.
#
# Run by hand from anywhere:   bash bench/run.sh
# It is not a test: it prints targets and whether they were met, and exits 0
# whenever it could measure (it exits non-zero only when it could not).
#
# Environment (all optional):
#   VELMOR=/path/to/velmor  use this binary instead of building build-bench/
#   RUNS=5                  timed runs per command and case (median taken)
#   RSS_RUNS=5              runs under /usr/bin/time -v per command and case
#   RESULTS=bench/results.md  where the markdown fragment goes
#   KEEP_WORK=1             keep the temporary folder (its path is printed)
#   TMPDIR                  parent of the temporary folder (keep it short:
#                           the packer's paths hold 520 units)
#
# Needs: cmake and a C/C++ compiler with zlib headers, zip, gzip, tar, find,
# GNU coreutils, /usr/bin/time (package "time"); hyperfine and jq are used when
# present, otherwise a loop timed with `date +%s%N`.
set -euo pipefail
export LC_ALL=C

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
RUNS=${RUNS:-5}
RSS_RUNS=${RSS_RUNS:-5}
RESULTS=${RESULTS:-$REPO/bench/results.md}
BUILD_DIR=$REPO/build-bench
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

# Corpus and scaling parameters.
HEADER_COUNT=850            # headers copied from /usr/include
LIBRARY_COUNT=12            # shared libraries of about 2 MB from /usr/lib
COUNT_TOTAL=10240000        # bytes in every file-count case (1000 x 10,240)
MIB=1048576
MAX_FILE_SIZE=104857600     # the packer's limit; the 100 MiB case is exactly it
SAME_RSS_KIB=64             # "the same RSS" means within this many KiB

# Targets.
TARGET_FLOOR_RATIO=1.03
TARGET_RSS_KIB=4096
TARGET_RSS_OVER_FLOOR_KIB=512
TARGET_FIND_RATIO=2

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

# ---------------------------------------------------------------- corpus

log "creating the corpus in $WORK"
CORPUS=$WORK/corpus
mkdir -p "$CORPUS/include" "$CORPUS/lib"

# Headers: every header over 2 KiB with a plain name, sorted, then taken
# evenly across the list.
(cd /usr/include && find . -type f -name '*.h' -size +2k) | sed 's|^\./||' |
    { grep -E '^[A-Za-z0-9._/+-]{1,150}$' || true; } | sort >"$WORK/headers.all"
HEADERS_FOUND=$(wc -l <"$WORK/headers.all")
[ "$HEADERS_FOUND" -gt 0 ] || die "no headers in /usr/include"
awk -v n="$HEADERS_FOUND" -v k="$HEADER_COUNT" 'n <= k || int((NR - 1) * k / n) != int(NR * k / n)' \
    "$WORK/headers.all" >"$WORK/headers.sel"
(cd /usr/include && tr '\n' '\0' <"$WORK/headers.sel" | xargs -0 cp --parents -t "$CORPUS/include")

# Libraries: real shared objects of 1.7 to 2.4 MB, this machine's own
# multiarch folder first, one per name.
ARCH=$(gcc -print-multiarch 2>/dev/null || true)
find /usr/lib -type f -name '*.so*' -size +1700k -size -2400k 2>/dev/null |
    awk -v a="/usr/lib/${ARCH:-none}/" '{ print (index($0, a) == 1 ? 0 : 1) "\t" $0 }' |
    sort -t "$(printf '\t')" -k1,1n -k2,2 | cut -f2 |
    awk -F/ -v k="$LIBRARY_COUNT" '!seen[$NF]++ && c < k { print; c++ }' >"$WORK/libraries.sel"
LIBS_FOUND=$(wc -l <"$WORK/libraries.sel")
[ "$LIBS_FOUND" -ge "$LIBRARY_COUNT" ] || log "warning: only $LIBS_FOUND shared libraries of about 2 MB found"
[ "$LIBS_FOUND" -eq 0 ] || tr '\n' '\0' <"$WORK/libraries.sel" | xargs -0 cp -L -t "$CORPUS/lib"

CORPUS_FILES=$(find "$CORPUS" -type f | wc -l)
CORPUS_FOLDERS=$(($(find "$CORPUS" -type d | wc -l) - 1))
CORPUS_BYTES=$(find "$CORPUS" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }')
CORPUS_HEADERS=$(find "$CORPUS/include" -type f | wc -l)
[ "$CORPUS_FILES" -le 1000 ] || die "corpus has $CORPUS_FILES files; the packer takes at most 1000"
log "corpus: $CORPUS_FILES files in $CORPUS_FOLDERS folders, $CORPUS_BYTES bytes"

# Mixed data: a 1 MiB block of 16 x (60 KiB of header text + 4 KiB of random
# bytes). Repeats of the block lie 1 MiB apart, far outside deflate's 32 KiB
# window, so a file of N blocks costs deflate as much as N fresh MiB.
log "creating the scaling data"
(cd /usr/include && xargs -d '\n' cat <"$WORK/headers.sel") >"$WORK/text.bin"
TEXT_BYTES=$(stat -c %s "$WORK/text.bin")
[ "$TEXT_BYTES" -ge 983040 ] || die "not enough header text for the scaling data"
BLOCK=$WORK/block.bin
: >"$BLOCK"
for ((i = 0; i < 16; i++)); do
    dd if="$WORK/text.bin" bs=61440 skip="$i" count=1 status=none >>"$BLOCK"
    head -c 4096 /dev/urandom >>"$BLOCK"
done
[ "$(stat -c %s "$BLOCK")" -eq "$MIB" ] || die "block is not 1 MiB"
make_mixed() { # FILE MIB-COUNT
    local n
    : >"$1"
    for ((n = 0; n < $2; n++)); do cat "$BLOCK" >>"$1"; done
}
for m in 1 10 100; do
    mkdir -p "$WORK/size$m"
    make_mixed "$WORK/size$m/data" "$m"
done
[ "$(stat -c %s "$WORK/size100/data")" -le "$MAX_FILE_SIZE" ] || die "100 MiB file over the limit"
head -c "$COUNT_TOTAL" "$WORK/size10/data" >"$WORK/pool.bin"
# corpus | what the log calls it
for row in "count1|file count 1" "count10|file count 10" "count100|file count 100" \
           "count1000|file count 1000" "size1|file size 1 MiB" "size10|file size 10 MiB" \
           "size100|file size 100 MiB"; do
    corpus=${row%%|*}
    log "${row#*|}: peak RSS and warm-up"
    rss_run "$corpus" velmor "$RUN/velmor" "$V_OUT" -- "$VELMOR" "A=$WORK/$corpus"
    rss_run "$corpus" floor "$RUN/floor" "$F_OUT" -- "$FLOOR" "$F_OUT" "$WORK/$corpus"
    time_rounds "$corpus" \
        velmor "$(velmor_cmd "$WORK/$corpus")" "$V_PREP" \
        floor "$(floor_cmd "$WORK/$corpus")" "$F_PREP"
done

for n in 10000 60000; do
    log "$n empty folders: peak RSS and warm-up"
    rss_run "folders$n" velmor "$RUN/velmor" "$V_OUT" -- "$VELMOR" "A=$WORK/folders$n"
    rss_run "folders$n" find "$RUN/find" - -- find "$WORK/folders$n"
    rss_run "folders$n" floor "$RUN/floor" - -- "$FLOOR" "$F_OUT" "$WORK/folders$n"
    time_rounds "folders$n" \
        velmor "$(velmor_cmd "$WORK/folders$n")" "$V_PREP" \
        find "find $(q "$WORK/folders$n")" "true" \
        floor "$(floor_cmd "$WORK/folders$n")" "$F_PREP"
done

# ---------------------------------------------------------------- report

log "writing the report"
if [ "$TIMER" = hyperfine ]; then
    TIMER_TEXT="$(hyperfine --version), one \`--runs 1\` call per round, shell start-up subtracted"
else
    TIMER_TEXT="own loop with \`date +%s%N\`, shell start-up ($(secs "$SHELL_OVERHEAD") s) subtracted"
fi
CPU=$(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || true)
ZLIB_VERSION=$(awk '/#define ZLIB_VERSION/ { gsub(/"/, "", $3); print $3; exit }' /usr/include/zlib.h 2>/dev/null || true)

{
    echo "## VELMOR benchmark"
    echo
    echo "- Run $(date -u '+%Y-%m-%d %H:%M UTC') on $(uname -srm), ${CPU:-unknown CPU}, $(nproc) cores; page cache warm."
    echo "- velmor: $VELMOR_REV, $( [ "$VELMOR" = "$BUILD_DIR/velmor" ] && echo "Release build in build-bench/" || echo "given binary $VELMOR"); floor: \`cc -O2 bench/floor.c -lz\`; zlib ${ZLIB_VERSION:-?}."
    echo "- Wall time: median of $RUNS runs per command, the commands alternating round by round; $TIMER_TEXT."
    echo "- Peak RSS: \"Maximum resident set size\" of \`/usr/bin/time -v\`, median of $RSS_RUNS runs made before the timed ones (they are the warm-up); zip and tar+gzip one run, for tar+gzip the largest process of the pipeline."
    echo
    echo "### Main corpus"
    echo
    echo "$(thousands "$CORPUS_FILES") files ($CORPUS_HEADERS headers from /usr/include, $LIBS_FOUND shared libraries from /usr/lib) in $CORPUS_FOLDERS folders, $(thousands "$CORPUS_BYTES") bytes."
    echo
    echo "| command | median s | min s | max s | output bytes | peak RSS KiB |"
    echo "|---|---:|---:|---:|---:|---:|"
    for name in velmor floor zip tar+gzip; do
        read -r m lo hi < <(stats main "$name")
        label=$name
        case $name in
        velmor) label="velmor A=corpus" ;;
        floor) label="floor" ;;
        zip) label="zip -9 -r -q" ;;
        tar+gzip) label="tar -c \\| gzip -9" ;;
        esac
        echo "| $label | $(secs "$m") | $(secs "$lo") | $(secs "$hi") | $(thousands "$(bytes_of main "$name")") | $(rss_of main "$name") |"
    done
    echo
    VM=$(median main velmor)
    R_FLOOR=$(ratio "$VM" "$(median main floor)")
    V_RSS=$(rss_of main velmor)
    F_RSS=$(rss_of main floor)
    echo "| measure | value | target | met |"
    echo "|---|---:|---|---|"
    echo "| velmor / floor, wall | $R_FLOOR | <= $TARGET_FLOOR_RATIO | $(met "$R_FLOOR" "$TARGET_FLOOR_RATIO" 'a <= b') |"
    echo "| velmor / floor, wall, fastest runs | $(ratio "$(stats main velmor | awk '{ print $2 }')" "$(stats main floor | awk '{ print $2 }')") | (less hit by other load) | - |"
    echo "| velmor / zip -9, wall | $(ratio "$VM" "$(median main zip)") | - | - |"
    echo "| velmor / tar+gzip -9, wall | $(ratio "$VM" "$(median main tar+gzip)") | - | - |"
    echo "| velmor peak RSS | $V_RSS KiB | <= $TARGET_RSS_KIB KiB | $(met "$V_RSS" "$TARGET_RSS_KIB" 'a <= b') |"
    echo "| velmor RSS - floor RSS | $((V_RSS - F_RSS)) KiB | <= $TARGET_RSS_OVER_FLOOR_KIB KiB | $(met "$((V_RSS - F_RSS))" "$TARGET_RSS_OVER_FLOOR_KIB" 'a <= b') |"
    echo
    echo "### Scaling: file count, $(thousands "$COUNT_TOTAL") bytes in all"
    echo
    echo "| files | bytes each | velmor s | floor s | velmor / floor | velmor RSS KiB | floor RSS KiB |"
    echo "|---:|---:|---:|---:|---:|---:|---:|"
    for n in 1 10 100 1000; do
        a=$(median "count$n" velmor)
        b=$(median "count$n" floor)
        echo "| $n | $(thousands $((COUNT_TOTAL / n))) | $(secs "$a") | $(secs "$b") | $(ratio "$a" "$b") | $(rss_of "count$n" velmor) | $(rss_of "count$n" floor) |"
    done
    echo
    D=$(($(rss_of count1000 velmor) - $(rss_of count1 velmor)))
    echo "Target: velmor's RSS the same (within $SAME_RSS_KIB KiB) for 1 and 1000 files: difference $D KiB, met: $(met "${D#-}" "$SAME_RSS_KIB" 'a <= b')."
    echo
    echo "### Scaling: file size, one file"
    echo
    echo "Each MiB is 16 x (60 KiB of header text + 4 KiB of random bytes); the 100 MiB file is exactly the packer's file limit of $(thousands "$MAX_FILE_SIZE") bytes."
    echo
    echo "| size | velmor s | floor s | velmor / floor | velmor MB/s | archive bytes | velmor RSS KiB | floor RSS KiB |"
    echo "|---:|---:|---:|---:|---:|---:|---:|---:|"
    for m in 1 10 100; do
        a=$(median "size$m" velmor)
        b=$(median "size$m" floor)
        echo "| $m MiB | $(secs "$a") | $(secs "$b") | $(ratio "$a" "$b") | $(awk -v s="$a" -v m="$m" 'BEGIN { printf "%.1f", m * 1.048576 / s }') | $(thousands "$(bytes_of "size$m" velmor)") | $(rss_of "size$m" velmor) | $(rss_of "size$m" floor) |"
    done
    echo
    D=$(($(rss_of size100 velmor) - $(rss_of size1 velmor)))
    echo "Target: velmor's RSS the same (within $SAME_RSS_KIB KiB) for 1 MiB and 100 MiB: difference $D KiB, met: $(met "${D#-}" "$SAME_RSS_KIB" 'a <= b')."
    echo
    echo "### Scaling: empty folders, all in one root"
    echo
    echo "| folders | velmor s | find s | velmor / find | target | met | floor s | velmor RSS KiB | find RSS KiB |"
    echo "|---:|---:|---:|---:|---|---|---:|---:|---:|"
    for n in 10000 60000; do
        a=$(median "folders$n" velmor)
        b=$(median "folders$n" find)
        r=$(ratio "$a" "$b")
        if [ "$n" = 60000 ]; then
            tgt="<= $TARGET_FIND_RATIO"
            ok=$(met "$r" "$TARGET_FIND_RATIO" 'a <= b')
        else
            tgt="-"
            ok="-"
        fi
        echo "| $(thousands "$n") | $(secs "$a") | $(secs "$b") | $r | $tgt | $ok | $(secs "$(median "folders$n" floor)") | $(rss_of "folders$n" velmor) | $(rss_of "folders$n" find) |"
    done
    echo
    echo "### Peak RSS over all cases"
    echo
    WORST=$(awk -F'\t' '$2 == "velmor" && $3 > m { m = $3; c = $1 } END { print m + 0, c }' "$RSSFILE")
    read -r WORST_KIB WORST_CASE <<<"$WORST"
    OVER=$(awk -F'\t' '$2 == "floor" { f[$1] = $3 } $2 == "velmor" { v[$1] = $3 }
        END { m = -1e9; for (c in v) if (c in f && v[c] - f[c] > m) { m = v[c] - f[c]; w = c } print m, w }' "$RSSFILE")
    read -r OVER_KIB OVER_CASE <<<"$OVER"
    echo "| measure | value | case | target | met |"
    echo "|---|---:|---|---|---|"
    echo "| velmor peak RSS, largest | $WORST_KIB KiB | $WORST_CASE | <= $TARGET_RSS_KIB KiB | $(met "$WORST_KIB" "$TARGET_RSS_KIB" 'a <= b') |"
    echo "| velmor RSS - floor RSS, largest | $OVER_KIB KiB | $OVER_CASE | <= $TARGET_RSS_OVER_FLOOR_KIB KiB | $(met "$OVER_KIB" "$TARGET_RSS_OVER_FLOOR_KIB" 'a <= b') |"
    echo
    echo "Whole run: $((SECONDS - START_SECONDS)) s."
} >"$MD"

cp "$MD" "$RESULTS"
cat "$MD"
log "results written to $RESULTS"
