// unvelmor: lists, tests and extracts VELMORED.Z archives, on Linux and on
// Windows. The format's layout and limits are the packer's (format.h);
// beyond them an archive is damaged. The archive is read once, front to
// back, through fixed buffers, so it may be a pipe and no field can make
// memory grow.
#ifndef UNVELMOR_H
#define UNVELMOR_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "../archive/format.h"
#include "destination.h"

// The process exit codes. When several apply, the run returns the first of
// 2, 4, 3.
enum ExitCode {
    CODE_OK = 0,
    CODE_USAGE = 1,        // bad command line
    CODE_DAMAGED = 2,      // the archive is damaged or cannot be read
    CODE_SKIPPED = 3,      // an entry was skipped, or a NAME matched nothing
    CODE_WRITE_FAILED = 4  // a file, a folder or standard output could not be written
};

constexpr size_t INPUT_BUFFER_SIZE = 65536;
constexpr size_t OUTPUT_BUFFER_SIZE = 65536;
constexpr size_t PROBLEM_TEXT_SIZE = 200;
// The decoded name in UTF-8: at most 4 bytes per name byte, and its NUL.
constexpr size_t NAME_TEXT_SIZE = 4 * MAX_NAME_BYTES + 1;

// One entry header, checked, and its name decoded.
struct Entry {
    uint64_t offset;         // of the entry header in the archive
    unsigned headerLength;
    char letter;             // 'A' to 'E'
    unsigned attributes;
    uint32_t size;
    uint32_t compressedSize;
    size_t nameLength;       // without the NUL
    unsigned char name[MAX_NAME_BYTES];  // as stored, NUL-terminated
    // The name in UTF-8, "\" still separating folders; bytes that do not
    // decode are U+FFFD and clear textDecodes.
    size_t textLength;
    bool textDecodes;
    char text[NAME_TEXT_SIZE];
};

// The last problem found, at the offset of the part it spoils: the archive
// header (0, or 2 for the count), an entry header (for a fault in any of the
// entry's fields or in its stream), or the first byte after the last entry.
struct Problem {
    uint64_t offset;
    char text[PROBLEM_TEXT_SIZE];
};

// One pass over an archive.
struct Reading {
    int fd;
    int readError;           // errno of a failed read; 0 when none failed
    bool ended;              // the archive ended early or could not be read
    uint64_t offset;         // archive offset of input[inputStart]
    size_t inputStart;
    size_t inputEnd;
    unsigned entryCount;     // as the archive header states it
    unsigned filesSeen;
    unsigned foldersSeen;
    bool inflateReady;
    z_stream inflater;
    Problem problem;
    unsigned char input[INPUT_BUFFER_SIZE];
    unsigned char output[OUTPUT_BUFFER_SIZE];
};

enum NextResult { NEXT_ENTRY, NEXT_END, NEXT_DAMAGED };
enum StreamResult { STREAM_OK, STREAM_DAMAGED, STREAM_WRITE_FAILED };

// Where a stream's bytes go: a file descriptor (fd >= 0), a stdio stream, or
// nowhere (fd -1 and no stream: the stream is only checked).
struct Sink {
    int fd;
    FILE *stream;
};

// read.cpp: the archive, front to back.
// Starts a pass over the archive open on fd and checks its header; false
// with reading->problem set when it is damaged (or memory for inflate
// cannot be had).
bool StartReading(Reading *reading, int fd);
void FinishReading(Reading *reading);
// The next entry header; at the end of the archive checks the entry count.
NextResult ReadNextEntry(Reading *reading, Entry *entry);
// Inflates the entry's stream (if any) into the sink. After a write failure
// (its errno in *writeError) the rest of the stream is still checked:
// STREAM_WRITE_FAILED means the stream itself is sound. A write to a closed
// pipe (EPIPE) ends it at once, the rest unchecked.
StreamResult InflateEntry(Reading *reading, const Entry *entry, Sink sink, int *writeError);
// Passes over what is left unread of the entry's data; false when the
// archive ends first.
bool SkipEntryData(Reading *reading, const Entry *entry);

// decode_iconv.cpp (Linux) or decode_windows.cpp: names from the packing
// system's code page. On Linux code page 1252 has a table of our own and
// any other goes through iconv; Windows decodes with its own tables.
struct NameDecoder {
    std::string codePage;      // as given to -C (or the default), for messages
    bool ownTable = true;      // Linux: code page 1252 by DecodeCp1252
    void *converter = nullptr; // Linux: the iconv descriptor
    unsigned number = 0;       // Windows: the code page's number
};
// Sets up the decoder for a code page: a number ("932"), "CP932", "UTF-8",
// or a name the system knows; null for the default (1252 on Linux, the
// system's ANSI code page on Windows). False when the system does not know
// it.
bool StartNameDecoder(NameDecoder *decoder, const char *codePage);
void FinishNameDecoder(NameDecoder *decoder);
// Fills entry->text from entry->name: the whole name is decoded first, so a
// second byte 5C of a double-byte character is no separator.
void DecodeEntryName(NameDecoder *decoder, Entry *entry);

// names.cpp: names, patterns and shown text.
// The UTF-8 form of code page 1252 bytes; `out` holds 3 * length + 1 bytes.
// Returns its length.
size_t DecodeCp1252(const unsigned char *bytes, size_t length, char *out);
// Writes UTF-8 text with every control character (U+0000 to U+001F, U+007F
// to U+009F), every mark that breaks a line or reorders text (U+061C,
// U+200E, U+200F, U+2028 to U+202E, U+2066 to U+2069) and every byte that is
// not UTF-8 shown as U+FFFD.
void WriteShownText(FILE *stream, const char *text, size_t length);
// Why an entry's decoded name cannot be extracted, or null when it can: all
// `length` bytes are checked, as they will be opened.
const char *RefuseEntryName(const char *text, size_t length);
// Whether `text` (an entry as "A\docs\a.txt") matches `pattern`: "*" any
// run of characters, separators included, "?" one character, "/" stands
// for "\"; anything else only itself. A pattern that ends in a separator
// ("A/docs/") matches the folder and everything below it.
bool MatchPattern(const char *pattern, const char *text, size_t length);

// extract.cpp: writing below the destination folder, never outside it.
struct Extraction {
    Destination *destination = nullptr;  // the destination folder, open
    DestinationWays ways;     // how the system reaches it (POSIX, for the tests)
    std::string shownRoot;    // how progress lines show it ("" for the current one)
    std::string shownArchive; // the archive's name, first on each progress line
    bool overwrite = false;   // -o
    bool keepQuiet = false;   // -n: existing files are skipped without a word
    bool quiet = false;       // -q: no progress lines
    std::string codePage;     // -C, for the message of a name that does not decode
    FILE *out = nullptr;
    FILE *err = nullptr;
    unsigned filesExtracted = 0;
    unsigned entriesSkipped = 0;   // skipped with a message
    unsigned entriesFailed = 0;    // not written for a write failure
    // The read-only folders that hold the entry in hand, outermost first:
    // each is made read-only once an entry outside it comes, so this never
    // holds more than one path's folders.
    std::vector<std::string> readOnlyFolders;
};

enum ExtractResult { EXTRACT_OK, EXTRACT_SKIPPED, EXTRACT_DAMAGED, EXTRACT_WRITE_FAILED };

// Opens (making it and its parents if missing) the destination folder.
bool OpenDestination(Extraction *extraction, const char *folder);
void CloseDestination(Extraction *extraction);
// Extracts one entry, whose stream reading is about to read.
ExtractResult ExtractEntry(Extraction *extraction, Reading *reading, const Entry *entry);
// Makes the read-only folders still open read-only, at the end of the run.
void CloseReadOnlyFolders(Extraction *extraction);
// Runs the program on its arguments with its output on `out` and `err`;
// returns the exit code. main() adds the signal handling.
int RunUnvelmor(int argc, char **argv, FILE *out, FILE *err);

#endif
