// Fault injection for the tests of the Windows destination, which run
// under Wine: Wine cannot make reparse points, so a test names a folder
// that the destination is to take for one.
#ifndef DESTINATION_TESTING_H
#define DESTINATION_TESTING_H

// Items of this name (in any case) are taken for reparse points; null for
// none.
void PretendReparsePoint(const wchar_t *name);

#endif
