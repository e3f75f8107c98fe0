# The committed best-fit table is what its documented generator writes
# under Wine, built as a program of this test's width (32 or 64 bits), and
# every line has the form the platform layer includes.
source "$(dirname "$0")/common.sh"
require_wine
enter_work_folder best_fit_table

committed=$VELMOR_SOURCE_DIR/platform/cp1252_best_fit.inc
require_file "$committed"
bash "$VELMOR_SOURCE_DIR/tools/regenerate_best_fit.sh" --bits "$WINE_BITS" "$PWD/table.inc" ||
    fail "the generator failed"
[ -s table.inc ] || fail "the generator wrote an empty table"
if grep -vnE '^\{0x[0-9A-F]{4}, 0x[0-9A-F]{2}\},$' table.inc; then
    fail "lines above are not of the form {0xUUUU, 0xBB},"
fi
sort -c table.inc || fail "the table is not sorted by unit"
cmp table.inc "$committed" ||
    fail "platform/cp1252_best_fit.inc is stale: run tools/regenerate_best_fit.sh"
echo "the committed table is current"
