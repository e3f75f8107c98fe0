# Forms of the root argument under Wine. Every form that names the example
# folder gives the worked example's archive: relative and absolute, with
# slashes, repeated separators, "." and ".." (never above the drive or share
# root), and network shares (Wine's dosdevices/unc), also as the current
# folder. A root of exactly the longest listable path packs; one unit more
# ends with 1.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder root_forms
make_worked_example
mkdir other
here=$(windows_path "$PWD")

# A share of this test's own, so that both builds' tests can run at once:
# \\velmorhostNN\share is this folder.
server="velmorhost$WINE_BITS"
mkdir -p "$WINEPREFIX/dosdevices/unc/$server" || fail "cannot make the share"
ln -sfn "$PWD" "$WINEPREFIX/dosdevices/unc/$server/share" || fail "cannot make the share"
share="\\\\$server\\share"

# Names of 300 units, longer than any the file system holds: one of them
# fits behind this folder, two do not.
a300=$(printf 'a%.0s' $(seq 300))
b300=$(printf 'b%.0s' $(seq 300))
c300=$(printf 'c%.0s' $(seq 300))

# argument | exit code
CASES=(
    # "/" wherever "\\" goes: after the drive, and in a share's leading pair.
    "A=${here//\\//}/data|0"
    "A=//$server/share/data|0"
    "A=/\\$server\\share/other/../data|0"
    # The last name loses its trailing dots and spaces, any other name one
    # trailing dot, as GetFullPathNameW makes them; a name closed by a
    # separator keeps its spaces.
    "A=data.|0"
    "A=data |0"
    "A=data. .. |0"
    "A=$here\\data.|0"
    "A=$share\\data |0"
    "A=data.\\|0"
    "A=other.\\..\\data|0"
    "A=data. \\docs\\..|0"
    "A=data. \\.|0"
    "A=data \\|1"
    "A=data.\\docs.\\..\\..\\data..|0"
    # ".." takes back names that never fitted the path as well as those
    # that did.
    "A=$a300\\$b300\\..\\..\\data|0"
    "A=$a300\\$b300\\$c300\\..\\..\\..\\data|0"
    "A=$here\\$a300\\$b300\\..\\..\\data|0"
    "A=$a300\\$b300\\..\\data|1"
    "A=data|0"
    "a=data|0"
    "A=data\\|0"
    "A=$here\\data|0"
    "A=$here\\data\\|0"
    "A=.\\data|0"
    "A=data/|0"
    "A=data\\\\|0"
    "A=data\\.|0"
    "A=other\\..\\data|0"
    "A=missing\\..\\data|0"
    "A=..\\root_forms\\.\\data|0"
    "A=$here\\other\\..\\data|0"
    "A=$here\\.\\data|0"
    "A=$here/data|0"
    "A=$here\\\\data|0"
    "A=Z:\\..\\..${here#Z:}\\data|0"
    "A=\\data|0"
    "A=$share\\data|0"
    "A=$share\\\\other\\..\\data\\|0"
    "A=$share\\..\\..\\data|0"
    "A=C:|1"
    "A=other\\..\\..\\data|1"
    "A=\\\\$server|1"
    "A=\\\\?\\$here\\data|1"
    "A=$share\\missing|1"
)

for row in "${CASES[@]}"; do
    IFS='|' read -r argument code <<<"$row"
    rm -f VELMORED.Z VELMOR.LOG
    run_windows "$argument"
    expect_exit_code "$code" "[$argument]"
    if [ "$code" = 0 ]; then
        expect_hex VELMORED.Z "$WORKED_EXAMPLE_ARCHIVE_HEX" "[$argument] archive"
    else
        expect_hex VELMOR.LOG "$(log_hex_of_lines "Path not found")" "[$argument] log"
        [ ! -e VELMORED.Z ] || fail "[$argument]: VELMORED.Z was left behind"
    fi
done

# The lines show the canonical path; a share's without its long prefix.
run_windows "A=$share\\other\\..\\data"
expect_hex VELMOR.LOG \
    "$(log_hex_of_lines "$share\\data\\docs\\a.txt => VELMORED.Z;1 files packed")" "share log"

# A share as the current folder: relative roots take it as their root.
program=$(windows_path "$VELMOR_EXE")
for argument in "A=data" "A=..\\..\\data" "A=other\\..\\data"; do
    rm -f VELMORED.Z VELMOR.LOG
    "$WINE_LOADER" cmd /c "cd /d $share\\other\\.. && $program $argument" </dev/null \
        >wine.out 2>wine.err
    EXIT_CODE=$?
    expect_exit_code 0 "[$argument in $share]"
    expect_hex VELMORED.Z "$WORKED_EXAMPLE_ARCHIVE_HEX" "[$argument in $share] archive"
    expect_hex VELMOR.LOG \
        "$(log_hex_of_lines "$share\\data\\docs\\a.txt => VELMORED.Z;1 files packed")" \
        "[$argument in $share] log"
done

# check_long_roots ROW...: each row "argument|code": 0 packs an empty
# archive; 1 ends with "Path not found" and leaves no archive.
check_long_roots()
{
    local row argument code what
    for row in "$@"; do
        IFS='|' read -r argument code <<<"$row"
        what="[the root of $((${#argument} - 2)) units]"
        rm -f VELMORED.Z VELMOR.LOG
        run_windows "$argument"
        expect_exit_code "$code" "$what"
        if [ "$code" = 0 ]; then
            expect_hex VELMORED.Z 4342000000000000 "$what archive"
        else
            expect_hex VELMOR.LOG "$(log_hex_of_lines "Path not found")" "$what log"
            [ ! -e VELMORED.Z ] || fail "$what: VELMORED.Z was left behind"
        fi
    done
}

# The longest root that can be listed: 511 units behind the prefix "\\?\",
# room left for a separator, "*.*" and its NUL.
limit=511
root=$here
relative=
left=$((limit - ${#here}))
levels=$(((left + 200) / 201))
for ((level = 0; level < levels; level++)); do
    units=$(((left - levels) / levels + (level < (left - levels) % levels ? 1 : 0)))
    name=$(printf "%${units}s" "" | tr ' ' "$(printf "\\x$((61 + level))")")
    root+="\\$name"
    relative+="${relative:+\\}$name"
done
[ ${#root} = $limit ] || fail "the long root is ${#root} units, not $limit"
long_folder=${relative//\\//}
mkdir -p "$long_folder" "${long_folder}z" || fail "cannot make the long roots"
check_long_roots "A=$root|0" "A=$relative|0" "A=${root}z|1" "A=${relative}z|1"

# On a share the long form "\\?\UNC\server\share\..." takes two units more
# than the share's own path, so the longest is 509 units. Both edges, for a
# path below the share and for a share's root alone (a server and share name
# of 506 units together, as long as a root can be with "*.*" behind it).
share_limit=509
left=$((share_limit - ${#share} - 1))
long_folder=$(printf 'd%.0s' $(seq $((left - 402))))/$(printf 'e%.0s' $(seq 200))/$(printf 'f%.0s' $(seq 200))
mkdir -p "$long_folder" "${long_folder}z" || fail "cannot make the long share roots"
long_share="$share\\${long_folder//\//\\}"
[ ${#long_share} = $share_limit ] || fail "the long share root is ${#long_share} units"
long_server=$(printf 's%.0s' $(seq 251))$WINE_BITS
long_name=$(printf 'h%.0s' $(seq $((506 - ${#long_server}))))
mkdir -p "$WINEPREFIX/dosdevices/unc/$long_server" || fail "cannot make the long share"
ln -sfn "$PWD/$long_folder" "$WINEPREFIX/dosdevices/unc/$long_server/$long_name" &&
    ln -sfn "$PWD/$long_folder" "$WINEPREFIX/dosdevices/unc/$long_server/${long_name}h" ||
    fail "cannot make the long share"
check_long_roots "A=$long_share|0" "A=${long_share}z|1" "A=\\\\$long_server\\$long_name|0" \
    "A=\\\\$long_server\\${long_name}h|1"
echo "all ${#CASES[@]} root forms, a share as the current folder and the longest roots behave"
