#!/usr/bin/env bash
# VELMOR benchmark: velmor against `tar -c | pigz -9 -p N` and against the
# floor (bench/floor.c: one thread of zlib at level 9, taken as floor / N),
# on real files of this machine and on made-up corpora, at N = 1, 2, 4, 8 and
# all processors, every command pinned to the same first N processors of the
# affinity the script runs with.
#
# Run by hand from anywhere:   bash bench/run.sh
# Under `taskset -c LIST bash bench/run.sh` it sweeps the processors of LIST.
# It is not a test: it prints the targets and whether they were met, and
# exits 0 whenever it could measure (non-zero only when it could not).
# Other load on the machine distorts the numbers: the report gives the load
# average before and after.
#
# Environment (all optional; bench/README.md says more):
#   RUNS=5              timed rounds per corpus and N; a round runs every
#                       command once, the order rotating from round to round
#   NS="1 2 4 8 all"    processor counts; "all" is every processor of the
#                       affinity; counts above that are left out
#   CORPORA="library compiler text headers libraries docs a b e folders"
#                       the corpora, in the order measured (also c, d, f)
#   VELMOR=/path        measure this binary instead of building build-bench/
#   BASE=/path          measure this velmor build too ("no slower than before")
#   RESULTS=bench/results.md   the report; every sample goes to SAMPLES
#   SAMPLES=build-bench/samples.tsv
#   RSS_FIXED_KIB, RSS_PER_PROCESSOR_KIB   when both are set, velmor's peak
#                       RSS is checked against FIXED + N x PER_PROCESSOR
#   KEEP_WORK=1         keep the temporary folder (its path is printed)
#   TMPDIR              parent of the temporary folder (keep it short: the
#                       packer's paths hold 516 units)
#
# Needs: bash 5, cmake and a C/C++ compiler with zlib headers, pigz, tar,
# find, taskset, python3, GNU coreutils, /usr/bin/time (package "time"); the
# real corpora read what scripts/install-deps.sh installs (libLLVM through
# clang, cc1plus through g++, /usr/include, /usr/share/doc).
set -euo pipefail
export LC_ALL=C

REPO=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
BUILD_DIR=$REPO/build-bench
RUNS=${RUNS:-5}
NS=${NS:-1 2 4 8 all}
CORPORA=${CORPORA:-library compiler text headers libraries docs a b e folders}
RESULTS=${RESULTS:-$REPO/bench/results.md}
SAMPLES=${SAMPLES:-$BUILD_DIR/samples.tsv}
JOBS=${JOBS:-$(nproc 2>/dev/null || echo 2)}

MAX_FILE=104857599           # the packer takes files of up to 100 MiB: one byte less
LIBRARY_SLICE=58800000       # library: the first 58.8 MB of libLLVM
LIBRARY=/usr/lib/x86_64-linux-gnu/libLLVM-14.so.1
HEADER_TREE_COUNT=1000       # headers: real headers as a tree
LIBRARY_TREE_COUNT=30        # libraries: real shared libraries of 1 to 2.7 MB
LIBRARY_TREE_MIN=1000000
LIBRARY_TREE_MAX=2700000
DOC_COUNT=1000               # docs: files of /usr/share/doc as they are
# (a) and its mixed data, as they always were.
HEADER_COUNT=850
LIBRARY_COUNT=12
MIB=1048576

REAL_CORPORA="library compiler text headers libraries docs"
for corpus in $CORPORA; do
    case $corpus in
    library | compiler | text | headers | libraries | docs | a | b | c | d | e | f | folders) ;;
    *) echo "unknown corpus '$corpus' in CORPORA" >&2; exit 2 ;;
    esac
done
if [ -n "${FOLDERS:-}" ]; then
    echo "FOLDERS is gone: the 60,000 folders are the corpus 'folders' in CORPORA" >&2
    exit 2
fi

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

[ "${BASH_VERSINFO[0]}" -ge 5 ] || die "bash 5 is needed (EPOCHREALTIME)"
if ! [[ "$RUNS" =~ ^[0-9]+$ ]] || [ "$RUNS" -lt 1 ]; then die "RUNS must be a positive number"; fi
[ "$RUNS" -ge 5 ] || log "warning: RUNS=$RUNS; the benchmark calls for at least 5"
need cc "apt-get install gcc zlib1g-dev"
need pigz "apt-get install pigz"
need taskset "apt-get install util-linux"
need python3 "apt-get install python3"
need tar "apt-get install tar"
need find "apt-get install findutils"
[ -x /usr/bin/time ] || die "/usr/bin/time not found (apt-get install time)"
[ -n "${VELMOR:-}" ] || need cmake "apt-get install cmake"
if [ -n "${BASE:-}" ]; then
    [ -x "$BASE" ] || die "BASE=$BASE is not an executable"
    BASE=$(cd "$(dirname "$BASE")" && pwd)/$(basename "$BASE")
fi
if [ -n "${RSS_FIXED_KIB:-}${RSS_PER_PROCESSOR_KIB:-}" ]; then
    [[ "${RSS_FIXED_KIB:-}" =~ ^[0-9]+$ && "${RSS_PER_PROCESSOR_KIB:-}" =~ ^[0-9]+$ ]] ||
        die "RSS_FIXED_KIB and RSS_PER_PROCESSOR_KIB go together, in KiB"
fi

# The processors: those of the affinity, in order; N takes the first N.
mapfile -t AFFINITY < <(python3 -c 'import os; print("\n".join(map(str, sorted(os.sched_getaffinity(0)))))')
ALL=${#AFFINITY[@]}
[ "$ALL" -ge 1 ] || die "no processors in the affinity"
cpus_of() {
    local IFS=,
    printf '%s' "${AFFINITY[*]:0:$1}"
}
SWEEP=()
for n in $NS; do
    [ "$n" != all ] || n=$ALL
    [[ "$n" =~ ^[0-9]+$ ]] && [ "$n" -ge 1 ] || die "NS holds '$n': processor counts or 'all'"
    if [ "$n" -gt "$ALL" ]; then
        log "warning: N=$n is more than the $ALL processors of the affinity: left out"
        continue
    fi
    SWEEP+=("$n")
done
[ "${#SWEEP[@]}" -gt 0 ] || die "no processor count left in NS='$NS'"
mapfile -t SWEEP < <(printf '%s\n' "${SWEEP[@]}" | sort -n -u)

WORK=$(mktemp -d "${TMPDIR:-/tmp}/velmor-bench.XXXXXX")
[ "${#WORK}" -le 120 ] || log "warning: $WORK is long; the packer's paths hold 516 units"
RUN=$WORK/run
mkdir -p "$RUN/velmor" "$RUN/base" "$(dirname "$SAMPLES")"
printf 'corpus\tN\tcommand\tround\twall_s\tcpu_s\trss_kib\n' >"$SAMPLES"
CORPUS_LINES=$WORK/corpora.tsv   # corpus, what it is
OUTPUTS=$WORK/outputs.tsv        # corpus, command, output bytes
: >"$CORPUS_LINES"
: >"$OUTPUTS"

# ---------------------------------------------------------------- build

# The source revision, read before building so that it is the one measured.
VELMOR_REV=$(git -C "$REPO" rev-parse --short HEAD 2>/dev/null || echo "no commit")
if [ -n "$(git -C "$REPO" status --porcelain --untracked-files=no 2>/dev/null || true)" ]; then
    VELMOR_REV="$VELMOR_REV (uncommitted changes)"
fi

if [ -n "${VELMOR:-}" ]; then
    [ -x "$VELMOR" ] || die "VELMOR=$VELMOR is not an executable"
    VELMOR=$(cd "$(dirname "$VELMOR")" && pwd)/$(basename "$VELMOR")
    VELMOR_TEXT="given binary $VELMOR (this checkout: $VELMOR_REV)"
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
    VELMOR_TEXT="$VELMOR_REV, Release build in build-bench/"
    [ -x "$VELMOR" ] || die "the build produced no $VELMOR"
fi

log "building floor"
FLOOR=$BUILD_DIR/floor
"${CC:-cc}" -O2 "$REPO/bench/floor.c" -lz -o "$FLOOR" || die "building floor failed"

# ---------------------------------------------------------------- helpers

q() { printf '%q' "$1"; }
thousands() { printf '%s' "$1" | sed -E ':a; s/^([0-9]+)([0-9]{3})/\1,\2/; ta'; }
bytes_in() { find "$1" -type f -printf '%s\n' | awk '{ s += $1 } END { print s + 0 }'; }
files_in() { find "$1" -type f | wc -l; }
folders_in() { echo $(($(find "$1" -type d | wc -l) - 1)); }
describe() {
    printf '%s\t%s\n' "$1" "$2" >>"$CORPUS_LINES"
    log "$2"
}
# The K lines of FILE taken evenly from first to last (all when fewer).
pick() { awk -v k="$1" -v n="$(wc -l <"$2")" 'n <= k || int((NR - 1) * k / n) != int(NR * k / n)' "$2"; }
# Relative paths of the files below ROOT matching the find tests, sorted,
# names of plain characters only (the packer's names are Windows names).
list_files() {
    local root=$1
    shift
    (cd "$root" && find . "$@" -printf '%P\n') | { grep -E '^[A-Za-z0-9._/+-]{1,150}$' || true; } | sort
}
# Copies the listed paths (relative to ROOT) to DEST, keeping their folders.
copy_tree() { (cd "$1" && tr '\n' '\0' <"$2" | xargs -0 -r cp --parents -t "$3"); }

# Runs one command in DIR, pinned to CPUS, under /usr/bin/time. Sets WALL_US
# (wall time in microseconds, the start-up of an empty command subtracted),
# CPU_S (user + system seconds, for a pipeline all of its processes) and
# RSS_KIB (peak RSS; for a pipeline that of its largest process).
#   run_one DIR CPUS COMMAND ARGS...
OVERHEAD_US=0
run_one() {
    local dir=$1 cpus=$2 t0 t1 user system
    shift 2
    t0=${EPOCHREALTIME/./}
    if ! (cd "$dir" && exec /usr/bin/time -f '%U %S %M' -o "$WORK/time.txt" taskset -c "$cpus" "$@") \
        >/dev/null 2>"$WORK/cmd.err"; then
        tail -n 20 "$WORK/cmd.err" >&2
        [ ! -f "$dir/VELMOR.LOG" ] || tail -n 5 "$dir/VELMOR.LOG" >&2
        die "failed on processors $cpus: $*"
    fi
    t1=${EPOCHREALTIME/./}
    WALL_US=$((t1 - t0 - OVERHEAD_US))
    [ "$WALL_US" -ge 0 ] || WALL_US=0
    read -r user system RSS_KIB <"$WORK/time.txt"
    CPU_S=$(awk -v u="$user" -v s="$system" 'BEGIN { printf "%.2f", u + s }')
}

# The start-up of an empty command through the same wrapper.
calibrate() {
    local i
    local -a all=()
    for i in 1 2 3 4 5 6 7 8 9 10 11; do
        run_one "$RUN" "${AFFINITY[0]}" true
        all+=("$WALL_US")
    done
    OVERHEAD_US=$(printf '%s\n' "${all[@]}" | sort -n | sed -n 6p)
    log "start-up of an empty command: $OVERHEAD_US microseconds, subtracted from every time"
}

# One command of one corpus at N processors; its output is checked.
#   run_command CORPUS N NAME
run_command() {
    local corpus=$1 n=$2 name=$3 cpus dir=$WORK/$1
    cpus=$(cpus_of "$n")
    case $name in
    velmor | base)
        local program=$VELMOR
        [ "$name" = velmor ] || program=$BASE
        rm -f "$RUN/$name/VELMORED.Z"
        run_one "$RUN/$name" "$cpus" "$program" "A=$dir"
        # The first round runs velmor first: its first archive is the reference.
        if [ "$name" = velmor ] && [ ! -f "$RUN/reference.Z" ]; then
            cp "$RUN/$name/VELMORED.Z" "$RUN/reference.Z"
            printf '%s\tvelmor\t%s\n' "$corpus" "$(stat -c %s "$RUN/reference.Z")" >>"$OUTPUTS"
        elif ! cmp -s "$RUN/$name/VELMORED.Z" "$RUN/reference.Z"; then
            [ "$name" = base ] || die "$corpus: velmor's archive on $n processors differs from its first"
            printf '%s\tbase differs\t%s\n' "$corpus" "$(stat -c %s "$RUN/base/VELMORED.Z")" >>"$OUTPUTS"
        fi
        ;;
    pigz)
        run_one "$WORK" "$cpus" bash -c "tar -c $(q "$corpus") | pigz -9 -p $n >$(q "$RUN/out.tgz")"
        [ "$n" != "${SWEEP[0]}" ] || printf '%s\tpigz\t%s\n' "$corpus" "$(stat -c %s "$RUN/out.tgz")" >>"$OUTPUTS"
        ;;
    floor)
        run_one "$RUN" "$cpus" "$FLOOR" "$RUN/floor.out" "$dir"
        [ "$n" != "${SWEEP[0]}" ] || printf '%s\tfloor\t%s\n' "$corpus" "$(stat -c %s "$RUN/floor.out")" >>"$OUTPUTS"
        ;;
    find)
        run_one "$RUN" "$cpus" find "$dir"
        ;;
    esac
}

# ---------------------------------------------------------------- corpora

# Real files of this machine, picked from sorted lists, evenly spaced.
make_library() {
    local source=$LIBRARY note=""
    if [ ! -f "$source" ]; then
        source=$(find /usr/lib -type f -name '*.so*' -printf '%s\t%p\n' 2>/dev/null |
            sort -t "$(printf '\t')" -k1,1nr -k2,2 | head -n 1 | cut -f2)
        [ -n "$source" ] || die "library: no shared library in /usr/lib"
        note=" ($LIBRARY is missing: the largest shared library in /usr/lib instead)"
    fi
    mkdir -p "$WORK/library"
    head -c "$LIBRARY_SLICE" "$source" >"$WORK/library/$(basename "$source")"
    describe library "library: one file, the first $(thousands "$(bytes_in "$WORK/library")") bytes of $source$note"
}

make_compiler() {
    local source arch
    arch=$(gcc -print-multiarch 2>/dev/null || true)
    # This machine's own compiler, the newest version: not a cross compiler's.
    source=$(find "/usr/lib/gcc/${arch:-x86_64-linux-gnu}" -mindepth 2 -maxdepth 2 -path '*/cc1plus' -type f 2>/dev/null |
        sort -V | tail -n 1)
    [ -n "$source" ] || die "compiler: no /usr/lib/gcc/${arch:-x86_64-linux-gnu}/*/cc1plus (apt-get install g++)"
    mkdir -p "$WORK/compiler"
    head -c "$MAX_FILE" "$source" >"$WORK/compiler/cc1plus"
    describe compiler "compiler: one file, $source, $(thousands "$(bytes_in "$WORK/compiler")") bytes"
}

make_text() {
    local count
    mkdir -p "$WORK/text"
    count=$(python3 - "$WORK/text/headers.txt" "$MAX_FILE" <<'PY'
import os, sys
out, limit = sys.argv[1], int(sys.argv[2])
names = sorted(path for path in (os.path.join(folder, name).encode()
                                 for folder, _, files in os.walk("/usr/include")
                                 for name in files if name.endswith(".h"))
               if os.path.isfile(path) and not os.path.islink(path))
room = limit
with open(out, "wb") as f:
    for name in names:
        if room > 0:
            data = open(name, "rb").read(room)
            f.write(data)
            room -= len(data)
print(len(names))
PY
)
    [ "$(bytes_in "$WORK/text")" -ge $((10 * MIB)) ] || die "text: under 10 MiB of headers in /usr/include"
    describe text "text: one file, the $count headers (*.h) of /usr/include in sorted order, concatenated and cut at $(thousands "$MAX_FILE") bytes: $(thousands "$(bytes_in "$WORK/text")") bytes"
}

make_headers() {
    mkdir -p "$WORK/headers"
    list_files /usr/include -type f -name '*.h' >"$WORK/headers.all"
    pick "$HEADER_TREE_COUNT" "$WORK/headers.all" >"$WORK/headers.sel"
    copy_tree /usr/include "$WORK/headers.sel" "$WORK/headers"
    describe headers "headers: $(files_in "$WORK/headers") of the $(wc -l <"$WORK/headers.all") headers of /usr/include, $(thousands "$(bytes_in "$WORK/headers")") bytes, in their $(folders_in "$WORK/headers") folders"
}

make_libraries() {
    mkdir -p "$WORK/libraries"
    list_files /usr/lib -type f -name '*.so*' -size +$((LIBRARY_TREE_MIN - 1))c -size -$((LIBRARY_TREE_MAX + 1))c \
        >"$WORK/libraries.all"
    pick "$LIBRARY_TREE_COUNT" "$WORK/libraries.all" >"$WORK/libraries.sel"
    copy_tree /usr/lib "$WORK/libraries.sel" "$WORK/libraries"
    [ "$(files_in "$WORK/libraries")" -eq "$LIBRARY_TREE_COUNT" ] ||
        log "warning: only $(files_in "$WORK/libraries") shared libraries of $LIBRARY_TREE_MIN to $LIBRARY_TREE_MAX bytes"
    describe libraries "libraries: $(files_in "$WORK/libraries") of the $(wc -l <"$WORK/libraries.all") shared libraries of $(thousands $LIBRARY_TREE_MIN) to $(thousands $LIBRARY_TREE_MAX) bytes in /usr/lib, $(thousands "$(bytes_in "$WORK/libraries")") bytes, in their $(folders_in "$WORK/libraries") folders"
}

make_docs() {
    mkdir -p "$WORK/docs"
    list_files /usr/share/doc -type f >"$WORK/docs.all"
    pick "$DOC_COUNT" "$WORK/docs.all" >"$WORK/docs.sel"
    copy_tree /usr/share/doc "$WORK/docs.sel" "$WORK/docs"
    describe docs "docs: $(files_in "$WORK/docs") of the $(wc -l <"$WORK/docs.all") files of /usr/share/doc as they are ($(grep -c '\.gz$' "$WORK/docs.sel" || true) of them gzip files), $(thousands "$(bytes_in "$WORK/docs")") bytes, in their $(folders_in "$WORK/docs") folders"
}

# The made-up corpora, as they always were. Their sources, made once: the
# headers and libraries of (a), and the mixed data, a 1 MiB block of 16 x
# (60 KiB of header text + 4 KiB of random bytes). Repeats of the block lie
# 1 MiB apart, far outside deflate's 32 KiB window, so a file of N blocks
# costs deflate as much as N fresh MiB.
make_sources() {
    local arch i
    [ ! -f "$WORK/block.bin" ] || return 0
    (cd /usr/include && find . -type f -name '*.h' -size +2k) | sed 's|^\./||' |
        { grep -E '^[A-Za-z0-9._/+-]{1,150}$' || true; } | sort >"$WORK/a-headers.all"
    [ -s "$WORK/a-headers.all" ] || die "no headers in /usr/include"
    pick "$HEADER_COUNT" "$WORK/a-headers.all" >"$WORK/a-headers.sel"
    arch=$(gcc -print-multiarch 2>/dev/null || true)
    find /usr/lib -type f -name '*.so*' -size +1700k -size -2400k 2>/dev/null |
        awk -v a="/usr/lib/${arch:-none}/" '{ print (index($0, a) == 1 ? 0 : 1) "\t" $0 }' |
        sort -t "$(printf '\t')" -k1,1n -k2,2 | cut -f2 |
        awk -F/ -v k="$LIBRARY_COUNT" '!seen[$NF]++ && c < k { print; c++ }' >"$WORK/a-libraries.sel"
    [ "$(wc -l <"$WORK/a-libraries.sel")" -ge "$LIBRARY_COUNT" ] ||
        log "warning: only $(wc -l <"$WORK/a-libraries.sel") shared libraries of about 2 MB found"
    (cd /usr/include && xargs -d '\n' cat <"$WORK/a-headers.sel") >"$WORK/text.bin"
    [ "$(stat -c %s "$WORK/text.bin")" -ge 983040 ] || die "not enough header text for the mixed data"
    : >"$WORK/block.bin"
    for ((i = 0; i < 16; i++)); do
        dd if="$WORK/text.bin" bs=61440 skip="$i" count=1 status=none >>"$WORK/block.bin"
        head -c 4096 /dev/urandom >>"$WORK/block.bin"
    done
    [ "$(stat -c %s "$WORK/block.bin")" -eq "$MIB" ] || die "block is not 1 MiB"
}

make_made_up() {
    local corpus=$1
    make_sources
    if [ "$corpus" = a ]; then
        mkdir -p "$WORK/a/include" "$WORK/a/lib"
        copy_tree /usr/include "$WORK/a-headers.sel" "$WORK/a/include"
        [ ! -s "$WORK/a-libraries.sel" ] || tr '\n' '\0' <"$WORK/a-libraries.sel" | xargs -0 cp -L -t "$WORK/a/lib"
    fi
    python3 - "$WORK" "$corpus" <<'PY'
import os, sys
work, corpus = sys.argv[1], sys.argv[2]
text = open(os.path.join(work, "text.bin"), "rb").read()
block = open(os.path.join(work, "block.bin"), "rb").read()
def write(name, data):
    os.makedirs(os.path.dirname(name), exist_ok=True)
    open(name, "wb").write(data)
if corpus == "b":
    for i in range(1000):
        size = 1024 + (i * 2654435761) % 3073
        start = (i * 7919 * 64) % (len(text) - size)
        write(os.path.join(work, "b", "f%02d" % (i // 100), "t%04d.txt" % i), text[start:start + size])
elif corpus in ("c", "f"):
    write(os.path.join(work, corpus, "data"), block * (90 if corpus == "c" else 100))
elif corpus == "d":
    for i in range(40):
        write(os.path.join(work, "d", "m%02d" % i), block[i * 4096:] + block[:i * 4096])
elif corpus == "e":
    write(os.path.join(work, "e", "noise"), os.urandom(50 * 1048576))
elif corpus == "folders":
    for i in range(60000):
        os.makedirs(os.path.join(work, "folders", "%05d" % i))
PY
    case $corpus in
    a) describe a "(a) $(files_in "$WORK/a") files, $(thousands "$(bytes_in "$WORK/a")") bytes: $(files_in "$WORK/a/include") headers of /usr/include over 2 KiB and $(files_in "$WORK/a/lib") shared libraries of about 2 MB, in $(folders_in "$WORK/a") folders" ;;
    b) describe b "(b) 1000 files of 1 to 4 KiB of (a)'s header text, $(thousands "$(bytes_in "$WORK/b")") bytes, in 10 folders" ;;
    c) describe c "(c) one file of 90 MiB of mixed data: header text with 1/16 random bytes, repeating every MiB" ;;
    d) describe d "(d) 40 files of 1 MiB of the same mixed data" ;;
    e) describe e "(e) one file of 50 MiB of random bytes" ;;
    f) describe f "(f) one file of 100 MiB, the largest allowed, of the same mixed data" ;;
    folders) describe folders "folders: 60,000 empty folders in one root" ;;
    esac
}

make_corpus() {
    case $1 in
    library | compiler | text | headers | libraries | docs) "make_$1" ;;
    *) make_made_up "$1" ;;
    esac
}

# ---------------------------------------------------------------- measuring

LOAD_BEFORE=$(cut -d' ' -f1-3 /proc/loadavg)
log "load average before: $LOAD_BEFORE"
log "processors: ${SWEEP[*]} of the $ALL of the affinity ($(cpus_of "$ALL")); $RUNS rounds each"
calibrate

for corpus in $CORPORA; do
    corpus_start=$SECONDS
    make_corpus "$corpus"
    # The page cache, warm for every command alike.
    (cd "$WORK" && tar -c "$corpus" | cat >/dev/null)
    commands=(velmor pigz floor)
    [ -z "${BASE:-}" ] || commands+=(base)
    [ "$corpus" != folders ] || commands+=(find)
    k=${#commands[@]}
    rm -f "$RUN/reference.Z"
    for n in "${SWEEP[@]}"; do
        for ((r = 0; r < RUNS; r++)); do
            round_start=$SECONDS
            for ((j = 0; j < k; j++)); do
                name=${commands[(j + r) % k]}
                run_command "$corpus" "$n" "$name"
                printf '%s\t%s\t%s\t%s\t%d.%06d\t%s\t%s\n' "$corpus" "$n" "$name" "$r" \
                    $((WALL_US / 1000000)) $((WALL_US % 1000000)) "$CPU_S" "$RSS_KIB" >>"$SAMPLES"
            done
            log "$corpus: N=$n, round $((r + 1))/$RUNS, $((SECONDS - round_start)) s"
        done
    done
    printf '%s\ttime\t%s\n' "$corpus" "$((SECONDS - corpus_start))" >>"$OUTPUTS"
    [ "${KEEP_WORK:-0}" = 1 ] || rm -rf -- "${WORK:?}/$corpus"
    log "$corpus: done in $((SECONDS - corpus_start)) s; load average $(cut -d' ' -f1-3 /proc/loadavg)"
done

LOAD_AFTER=$(cut -d' ' -f1-3 /proc/loadavg)
log "load average after: $LOAD_AFTER"

# ---------------------------------------------------------------- report

log "writing the report"
export RUNS REAL_CORPORA LOAD_BEFORE LOAD_AFTER VELMOR_TEXT BASE RSS_FIXED_KIB RSS_PER_PROCESSOR_KIB
MACHINE="$(uname -srm), $(awk -F': ' '/^model name/ { print $2; exit }' /proc/cpuinfo 2>/dev/null || echo "unknown CPU")"
NPROC=$(nproc --all)
AFFINITY_TEXT="$ALL processors ($(cpus_of "$ALL"))"
ZLIB_VERSION=$(awk '/#define ZLIB_VERSION/ { gsub(/"/, "", $3); print $3; exit }' /usr/include/zlib.h 2>/dev/null || echo "?")
PIGZ_VERSION=$(pigz --version 2>&1 | head -n 1)
TAR_VERSION=$(tar --version | head -n 1)
WHOLE_SECONDS=$((SECONDS - START_SECONDS))
export MACHINE NPROC AFFINITY_TEXT ZLIB_VERSION PIGZ_VERSION TAR_VERSION OVERHEAD_US WHOLE_SECONDS
python3 - "$SAMPLES" "$CORPUS_LINES" "$OUTPUTS" >"$WORK/results.md" <<'PY'
import os, statistics, sys, time

samples_path, corpora_path, outputs_path = sys.argv[1:4]
env = os.environ
real = env["REAL_CORPORA"].split()

walls, cpus, rsss = {}, {}, {}
order, sweep = [], []
with open(samples_path) as f:
    next(f)
    for line in f:
        corpus, n, name, r, wall, cpu, rss = line.rstrip("\n").split("\t")
        n, r = int(n), int(r)
        walls[corpus, n, name, r] = float(wall)
        cpus[corpus, n, name, r] = float(cpu)
        rsss.setdefault((corpus, n, name), []).append(int(rss))
        if corpus not in order:
            order.append(corpus)
        if n not in sweep:
            sweep.append(n)
sweep.sort()
what = dict(line.rstrip("\n").split("\t", 1) for line in open(corpora_path))
outputs = {}
for line in open(outputs_path):
    corpus, name, value = line.rstrip("\n").split("\t")
    outputs[corpus, name] = int(value)

def rounds(corpus, n):
    return sorted({r for (c, m, _, r) in walls if c == corpus and m == n})

def median_time(corpus, n, name):
    values = [walls[corpus, n, name, r] for r in rounds(corpus, n) if (corpus, n, name, r) in walls]
    return statistics.median(values) if values else None

# The median of the ratios of one round's pair: velmor's time over the
# other's (the floor's over N).
def ratio(corpus, n, other, scale=1.0, table=walls):
    values = []
    for r in rounds(corpus, n):
        a, b = table.get((corpus, n, "velmor", r)), table.get((corpus, n, other, r))
        if a is not None and b:
            values.append(a / (b * scale))
    return statistics.median(values) if values else None

def rss(corpus, n, name):
    values = rsss.get((corpus, n, name))
    return int(statistics.median(values)) if values else None

def text(value, digits=3):
    return "-" if value is None else "%.*f" % (digits, value)

def grouped(number):
    return "-" if number is None else "{:,}".format(number)

misses = []
def check(value, limit, where):
    """The value, bold where it misses the limit; the miss is listed."""
    if value is None:
        return "-"
    if value <= limit:
        return text(value)
    misses.append("%s: %.3f > %.2f" % (where, value, limit))
    return "**%s**" % text(value)

base = bool(env.get("BASE"))
out = []
p = out.append
p("## VELMOR benchmark")
p("")
p("- Run %s on %s; `nproc --all` %s; measured on %s of the affinity, N = %s; page cache warm."
  % (time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()), env["MACHINE"], env["NPROC"],
     env["AFFINITY_TEXT"], ", ".join(map(str, sweep))))
p("- Load average (1, 5, 15 min) before: %s; after: %s." % (env["LOAD_BEFORE"], env["LOAD_AFTER"]))
p("- velmor: %s%s; floor: `cc -O2 bench/floor.c -lz`; zlib %s; %s; %s."
  % (env["VELMOR_TEXT"], "; base: " + env["BASE"] if base else "", env["ZLIB_VERSION"],
     env["PIGZ_VERSION"], env["TAR_VERSION"]))
p("- Every command under `taskset -c` on the first N processors: velmor (it sizes itself from its"
  " affinity), `tar -c corpus | pigz -9 -p N`, and the floor (one thread; shown as floor / N).")
p("- Rounds per corpus and N: %s, each running every command once, the order rotating; times are"
  " medians of the rounds, ratios medians of the rounds' own ratios. Wall time from bash's"
  " `EPOCHREALTIME`, less %s microseconds for starting an empty command the same way. CPU is"
  " user + system time of `/usr/bin/time`; peak RSS its \"maximum resident set size\", median of"
  " the rounds (for `tar | pigz` its largest process)." % (env["RUNS"], env["OVERHEAD_US"]))
p("- Targets: on the real corpora velmor / pigz <= 0.90 and velmor / (floor / N) <= 1.10 at every"
  " N >= 2, and velmor / floor <= 0.90 at N = 1 for the single large files (library, compiler,"
  " text); a value in bold misses its target.")
p("")
head = "| corpus | N | velmor s | tar \\| pigz s | floor / N s | velmor / pigz | velmor / (floor / N) | CPU / floor's |"
rule = "|---|---:|---:|---:|---:|---:|---:|---:|"
if base:
    head += " base s | velmor / base |"
    rule += "---:|---:|"
head += " peak RSS KiB: velmor | pigz | floor | round s |"
rule += "---:|---:|---:|---:|"
p(head)
p(rule)
for corpus in order:
    for n in sweep:
        if not rounds(corpus, n):
            continue
        floor = median_time(corpus, n, "floor")
        to_pigz, to_floor = ratio(corpus, n, "pigz"), ratio(corpus, n, "floor", 1.0 / n)
        if corpus in real and n >= 2:
            to_pigz = check(to_pigz, 0.90, "%s, N=%d, velmor / pigz" % (corpus, n))
            to_floor = check(to_floor, 1.10, "%s, N=%d, velmor / (floor / N)" % (corpus, n))
        elif corpus in ("library", "compiler", "text") and n == 1:
            to_pigz = text(to_pigz)
            to_floor = check(to_floor, 0.90, "%s, N=1, velmor / floor" % corpus)
        else:
            to_pigz, to_floor = text(to_pigz), text(to_floor)
        row = [corpus, str(n), text(median_time(corpus, n, "velmor")), text(median_time(corpus, n, "pigz")),
               text(None if floor is None else floor / n), to_pigz, to_floor,
               text(ratio(corpus, n, "floor", table=cpus), 2)]
        if base:
            row += [text(median_time(corpus, n, "base")), text(ratio(corpus, n, "base"))]
        one_round = sum(walls[key] for key in walls if key[0] == corpus and key[1] == n and key[3] == 0)
        row += [grouped(rss(corpus, n, "velmor")), grouped(rss(corpus, n, "pigz")),
                grouped(rss(corpus, n, "floor")), "%.1f" % one_round]
        p("| " + " | ".join(row) + " |")
p("")
for corpus in order:
    sizes = ", ".join("%s %s bytes" % (label, grouped(outputs.get((corpus, name))))
                      for name, label in (("velmor", "archive"), ("pigz", "tar | pigz"), ("floor", "floor")))
    line = "- %s. Out: %s. Measured in %s s." % (what.get(corpus, corpus), sizes, outputs.get((corpus, "time"), "?"))
    if (corpus, "base differs") in outputs:
        line += " **The base build's archive differs from velmor's.**"
    if corpus == "folders":
        line += " `find` on them: " + ", ".join("N=%d %s s (velmor / find %s)" % (
            n, text(median_time(corpus, n, "find")), text(ratio(corpus, n, "find"))) for n in sweep)
    p(line)
p("")

# The made-up corpora keep the targets they had on two processors.
p("Targets of the made-up corpora, at N = 2:")
p("")
p("| target | value | met |")
p("|---|---:|---|")
def target(label, value, limit):
    if value is None:
        return
    p("| %s <= %.2f | %s | %s |" % (label, limit, text(value), "yes" if value <= limit else "**NO**"))
    if value > limit:
        misses.append("%s: %.3f > %.2f" % (label, value, limit))
if 2 in sweep:
    for corpus, peer, limit in (("a", "floor", 0.60), ("a", "pigz", 1.10), ("b", "floor", 1.00),
                                ("c", "floor", 0.55), ("c", "pigz", 1.00), ("e", "floor", 1.02),
                                ("f", "floor", 0.55), ("f", "pigz", 1.00), ("folders", "find", 1.0)):
        target("(%s) velmor / %s" % (corpus, "tar \\| pigz" if peer == "pigz" else peer), ratio(corpus, 2, peer), limit)
    if base:
        for corpus in ("a", "b", "e", "folders"):
            target("(%s) velmor / base, no slower than before" % corpus, ratio(corpus, 2, "base"), 1.00)
    for corpus, limit in (("a", 8192), ("b", 8192), ("c", 8192), ("e", 8192), ("f", 16384)):
        value = rss(corpus, 2, "velmor")
        if value is not None:
            p("| (%s) velmor peak RSS <= %d KiB | %d KiB | %s |" % (corpus, limit, value, "yes" if value <= limit else "**NO**"))
            if value > limit:
                misses.append("(%s) velmor peak RSS %d KiB > %d KiB" % (corpus, value, limit))
else:
    p("| (N = 2 not measured) | - | - |")
p("")
if env.get("RSS_FIXED_KIB"):
    fixed, each = int(env["RSS_FIXED_KIB"]), int(env["RSS_PER_PROCESSOR_KIB"])
    worst = []
    for corpus in order:
        for n in sweep:
            value = rss(corpus, n, "velmor")
            if value is not None and value > fixed + n * each:
                worst.append("%s at N=%d: %d KiB > %d KiB" % (corpus, n, value, fixed + n * each))
    p("Peak RSS against %d KiB + N x %d KiB: %s." % (fixed, each, "held everywhere" if not worst else "**missed**: " + "; ".join(worst)))
    misses.extend(worst)
    p("")
p("Targets missed: %s." % ("none" if not misses else "%d: %s" % (len(misses), "; ".join(misses))))
p("")
p("Whole run: %s s." % env["WHOLE_SECONDS"])
print("\n".join(out))
PY

cp "$WORK/results.md" "$RESULTS"
cat "$WORK/results.md"
log "results written to $RESULTS, every sample to $SAMPLES"
