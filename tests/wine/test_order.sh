# The order of a folder's items and names that only look like "." or "..",
# both programs on the same trees, archives compared byte for byte:
# - é Ê ø ß ā z and a few more, files each with its own contents, with the
#   order pinned through the Windows program's log;
# - folders ".\u00AD", "..\u200D" and ".\u2060", each holding a file: packed;
# - a folder for every unit of the BMP that Unicode gives a case mapping,
#   and for the unit it maps to, each named with its number behind it.
source "$(dirname "$0")/common.sh"
require_windows_program
require_file "$VELMOR_LINUX"
enter_work_folder order

# The name | its position in the order.
NAMES=($'z' $'\u00e9' $'\u00ca' $'\u00f8' $'\u00df' $'\u0101' $'\u00c9' $'\u00b5' $'\u03c9'
    $'\u0131' $'I' $'\uff41')
ORDER=($'I' $'z' $'\u00b5' $'\u00c9' $'\u00e9' $'\u00ca' $'\u00f8' $'\u00df' $'\u0101'
    $'\u0131' $'\u03c9' $'\uff41')
mkdir names || fail "cannot make the tree"
for name in "${NAMES[@]}"; do
    printf '%s' "$name" >"names/$name" || fail "cannot make names/$name"
done

mkdir dots || fail "cannot make the tree"
for name in $'.\u00ad' $'..\u200d' $'.\u2060'; do
    mkdir "dots/$name" && printf 'in %s' "$name" >"dots/$name/f" || fail "cannot make dots/$name"
done

python3 - <<'PY' || fail "cannot make the case tree"
import os
import unicodedata
units = set()
for unit in range(0x80, 0x10000):
    if 0xD800 <= unit <= 0xDFFF:
        continue
    for mapped in (chr(unit).upper(), chr(unit).lower()):
        if len(mapped) == 1 and mapped != chr(unit):
            units.update((unit, ord(mapped)))
units.update(range(0x21, 0x80))
os.mkdir("cases")
for unit in sorted(units):
    if chr(unit) not in '/\\:*?"<>|.' and unicodedata.category(chr(unit)) != "Cn":
        os.mkdir("cases/%s-%04X" % (chr(unit), unit))
PY

for root in names dots cases; do
    rm -f VELMORED.Z VELMOR.LOG
    run_windows "A=$root"
    expect_exit_code 0 "[$root] windows run"
    mv VELMORED.Z "windows-$root.z"
    mv VELMOR.LOG "windows-$root.log"
    run_linux "A=$root"
    expect_exit_code 0 "[$root] linux run"
    cmp VELMORED.Z "windows-$root.z" || fail "[$root]: the Linux and Windows archives differ"
done

lines=
for name in "${ORDER[@]}"; do
    lines+="$(windows_path "$PWD/names/$name") => VELMORED.Z;"
done
expect_hex windows-names.log "$(log_hex_of_lines "${lines}${#ORDER[@]} files packed")" "names log"
lines=
for name in $'..\u200d' $'.\u00ad' $'.\u2060'; do
    lines+="$(windows_path "$PWD/dots/$name/f") => VELMORED.Z;"
done
expect_hex windows-dots.log "$(log_hex_of_lines "${lines}3 files packed")" "dots log"
echo "both programs order $(ls cases | wc -l) case-mapped names alike and pack dot-like names"
