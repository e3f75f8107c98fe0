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

# argument | exit code
CASES=(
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
for row in "A=$root|0" "A=$relative|0" "A=${root}z|1" "A=${relative}z|1"; do
    IFS='|' read -r argument code <<<"$row"
    rm -f VELMORED.Z VELMOR.LOG
    run_windows "$argument"
    expect_exit_code "$code" "[the root of ${#argument} units]"
    if [ "$code" = 0 ]; then
        expect_hex VELMORED.Z 4342000000000000 "[the root of ${#argument} units] archive"
    else
        [ ! -e VELMORED.Z ] || fail "[the root of ${#argument} units]: VELMORED.Z was left behind"
    fi
done
echo "all ${#CASES[@]} root forms, a share as the current folder and the longest root behave"
