// The destination: the one part of the reader that touches the folder it
// extracts into. Each system has its own (destination_posix.cpp,
// destination_windows.cpp; the build picks one); extract.cpp decides what
// to do and says it, the same on every system.
//
// Paths are below the destination, in UTF-8 with "/" between components
// ("A/docs/a.txt"), and RefuseEntryName has passed them: no empty, "." or
// ".." component, no "/" inside a name. No operation follows a link or
// leaves the destination, whatever the folder holds or comes to hold.
#ifndef DESTINATION_H
#define DESTINATION_H

#include <string>

// What an operation found. The system's own error, where there is one, is
// in PlaceStatus.error.
enum PlaceResult {
    PLACE_DONE,
    PLACE_MISSING,     // nothing has the name
    PLACE_EXISTS,      // something has the name already (a file, or a link)
    PLACE_IS_FOLDER,   // a folder has the name where a file is to go
    PLACE_IN_THE_WAY,  // a link, or a file where a folder belongs
    PLACE_TOO_LONG,    // the name is too long for the file system
    PLACE_ALIAS,       // the name opens an item whose own name differs (a short name)
    PLACE_FAILED       // any other failure: see error
};

struct PlaceStatus {
    PlaceResult result;
    int error;         // errno on POSIX, GetLastError() on Windows; 0 when none
};

// Which of its ways the POSIX destination takes; both are safe, and the
// tests force each. A way the system lacks is cleared when found missing.
// Windows has one way.
struct DestinationWays {
    bool useOpenat2 = true;   // openat2 rather than one component at a time
    bool useTmpfile = true;   // anonymous temporary files rather than named ones
};

struct Destination;          // the folder extracted into
struct DestinationFolder;    // a folder below it, held open
struct DestinationFile;      // a file being written, under no name of its own yet

// Opens the folder named by the user (links in it are followed: it is
// theirs), making what is missing of it. Null with the reason in *status;
// when the folder is missing because a folder on the way to it could not be
// made, *notMade names that folder (UTF-8) and the reason is why it could
// not be made, else *notMade is empty.
Destination *OpenDestinationRoot(const char *folder, DestinationWays *ways, PlaceStatus *status,
                                 std::string *notMade);
void CloseDestinationRoot(Destination *destination);

// Why this system cannot hold the path, or null when it can (Windows:
// reserved device names, characters it does not allow, a component that
// ends in "." or a space). Checks the text the system would be given.
const char *RefuseDestinationPath(const std::string &path);

// Opens the folder at `path` ("" for the destination itself). PLACE_MISSING
// when a component is missing; PLACE_IN_THE_WAY when one is a link or not a
// folder.
PlaceStatus OpenDestinationFolder(Destination *destination, const std::string &path,
                                  DestinationFolder **folder);
// Makes the folder `leaf` in `parent`: PLACE_DONE, or PLACE_EXISTS when the
// name is taken (by anything).
PlaceStatus MakeDestinationFolder(DestinationFolder *parent, const char *leaf);
void CloseDestinationFolder(DestinationFolder *folder);
// `path` below the destination, its last component in the open `folder`,
// with each component named as the item there is named: on Windows, where
// names that differ only in case are one item, what is there keeps its own
// name; a component with nothing there keeps the one given. Elsewhere `path`
// itself.
std::string NameAsLanded(DestinationFolder *folder, const std::string &path);
// Makes the open folder read-only.
PlaceStatus SetFolderReadOnly(DestinationFolder *folder);

// What has the name `leaf` in the folder: PLACE_MISSING, PLACE_EXISTS,
// PLACE_IS_FOLDER, PLACE_TOO_LONG, PLACE_ALIAS.
PlaceStatus ProbeDestinationName(DestinationFolder *folder, const char *leaf);
// Whether `leaf` in the folder is a plain file: not a folder, a link or
// any other kind of item.
bool IsDestinationFile(DestinationFolder *folder, const char *leaf);

// Begins a file that is to be `leaf` in the folder: a temporary file that
// goes away by itself unless finished. Its descriptor for writing, in
// *fd.
PlaceStatus BeginDestinationFile(DestinationFolder *folder, const char *leaf,
                                 DestinationFile **file, int *fd);
// Closes the descriptor and puts the written file in place as its leaf,
// read-only if asked; replaces what has the name only when `replace` is
// set (else PLACE_EXISTS). *closeError is the errno of a failed close (and
// then the status is PLACE_FAILED). Ends the file when it gives PLACE_DONE;
// otherwise the file is still to be dropped.
PlaceStatus FinishDestinationFile(DestinationFile *file, bool readOnly, bool replace,
                                  int *closeError);
// Ends a file that is not in place: it goes. PLACE_DONE, or the reason it
// stays with its name in *stays (the leaf, in the file's folder).
PlaceStatus DropDestinationFile(DestinationFile *file, std::string *stays);

// Called as the process is being ended (a signal, a console event): no
// temporary file stays, and no file is put in place from now on. Safe in a
// signal handler.
void StopDestinationWork(void);

// The text of a PlaceStatus error.
const char *DescribePlaceError(int error);

#endif
