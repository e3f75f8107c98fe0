// The habits of each system's users that the reader follows: how they ask
// for help and how they write a path. One file per system (habits_posix.cpp,
// habits_windows.cpp; the build picks one).
#ifndef HABITS_H
#define HABITS_H

#include <string>

// Whether an argument that stands where an option may asks for the help
// besides -h and --help: "/?" on Windows; on POSIX systems it is a path.
bool IsSystemHelpArgument(const char *argument);

// A path below the destination as the reader's lines show it: the folder as
// the user named it ("" for the current one), then `relative` ("A/docs/a.txt",
// a "/" at its end for a folder), in the system's own form: "\" throughout
// on Windows.
std::string ShowDestinationPath(const std::string &root, const std::string &relative);

#endif
