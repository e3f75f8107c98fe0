# Units that would break a line or drive the terminal can be part of a
# Windows name: C1 controls such as U+0085 (next line), U+009B (the
# terminal's control sequence introducer) and U+009F, and the marks that
# break a line or reorder it (U+061C, U+200E, U+200F, U+2028 to U+202E,
# U+2066 to U+2069). Both programs show them as U+FFFD in their lines and
# store the same archive; U+00A0 and U+206A, next to them, show as they are.
source "$(dirname "$0")/common.sh"
require_windows_program
enter_work_folder control_names

HIDDEN=($'\u0085' $'\u009b' $'\u009f' $'\u061c' $'\u200e' $'\u200f' $'\u2028' $'\u2029'
    $'\u202a' $'\u202b' $'\u202c' $'\u202d' $'\u202e' $'\u2066' $'\u2067' $'\u2068' $'\u2069')
SHOWN=($'\u00a0' $'\u206a')
mkdir names || fail "cannot make the tree"
names=()
shown=()
for ((i = 0; i < ${#HIDDEN[@]}; i++)); do
    names+=("$(printf 'h%02d' $i)${HIDDEN[i]}x")
    shown+=("$(printf 'h%02d' $i)"$'\uFFFD'"x")
done
for ((i = 0; i < ${#SHOWN[@]}; i++)); do
    names+=("$(printf 's%02d' $i)${SHOWN[i]}x")
    shown+=("${names[-1]}")
done
for name in "${names[@]}"; do
    printf 'x' >"names/$name" || fail "cannot make names/$name"
done

run_windows A=names
expect_exit_code 0 "windows run"
lines=
for name in "${shown[@]}"; do
    lines+="$(windows_path "$PWD/names/$name") => VELMORED.Z;"
done
expect_hex VELMOR.LOG "$(log_hex_of_lines "${lines}${#names[@]} files packed")" "windows log"
mv VELMORED.Z windows.z

run_linux A=names
expect_exit_code 0 "linux run"
cmp VELMORED.Z windows.z || fail "the Linux and Windows archives differ"
lines=
for name in "${shown[@]}"; do
    lines+="$PWD/names/$name => VELMORED.Z;"
done
expect_hex VELMOR.LOG "$(log_hex_of_lines "${lines}${#names[@]} files packed")" "linux log"
echo "both programs show ${#HIDDEN[@]} such units as U+FFFD"
