// Extraction below the destination folder: which entries are written, what
// is said about each, and in what order folders become read-only. What
// touches the destination goes through destination.h, one implementation
// per system; nothing there follows a link or leaves the folder.
#include <string.h>

#include "destination.h"
#include "habits.h"
#include "unvelmor.h"

static void WriteShownPath(FILE *stream, const Extraction *extraction,
                           const std::string &relative)
{
    const std::string shown = ShowDestinationPath(extraction->shownRoot, relative);
    WriteShownText(stream, shown.data(), shown.size());
}

// "ARCHIVE => DIR/A/docs/a.txt" for a file begun, with a "/" behind a folder
// made ("\" on Windows).
static void WriteProgress(Extraction *extraction, const std::string &relative, bool folder)
{
    if (extraction->quiet)
        return;
    WriteShownText(extraction->out, extraction->shownArchive.data(),
                   extraction->shownArchive.size());
    fputs(" => ", extraction->out);
    WriteShownPath(extraction->out, extraction, folder ? relative + '/' : relative);
    fputc('\n', extraction->out);
}

// Opens the folder at `relative` below the destination, making what is
// missing of it when `create` is set.
static PlaceStatus OpenFolder(Extraction *extraction, const std::string &relative, bool create,
                              DestinationFolder **folder)
{
    Destination *destination = extraction->destination;
    PlaceStatus status = OpenDestinationFolder(destination, relative, folder);
    if (status.result != PLACE_MISSING || !create)
        return status;
    // One component at a time: make it, then open it as it now is.
    DestinationFolder *parent;
    status = OpenDestinationFolder(destination, "", &parent);
    if (status.result != PLACE_DONE)
        return status;
    size_t end = 0;
    for (;;) {
        end = relative.find('/', end + 1);
        std::string path = relative.substr(0, end);
        const char *leaf = path.c_str() + (path.rfind('/') + 1);
        status = MakeDestinationFolder(parent, leaf);
        if (status.result == PLACE_DONE)
            WriteProgress(extraction, NameAsLanded(parent, path), true);
        if (status.result == PLACE_DONE || status.result == PLACE_EXISTS)
            status = OpenDestinationFolder(destination, path, folder);
        CloseDestinationFolder(parent);
        if (status.result != PLACE_DONE || end == std::string::npos)
            return status;
        parent = *folder;
    }
}

// The entry's name as shown in messages: letter, "\" and the name.
static void WriteEntryName(FILE *stream, const Entry *entry)
{
    fputc(entry->letter, stream);
    fputc('\\', stream);
    WriteShownText(stream, entry->text, entry->textLength);
}

static ExtractResult SkipEntry(Extraction *extraction, const Entry *entry, const char *reason,
                               const std::string *relative)
{
    fputs("unvelmor: skipped ", extraction->err);
    WriteEntryName(extraction->err, entry);
    fputs(": ", extraction->err);
    if (relative != NULL) {
        WriteShownPath(extraction->err, extraction, *relative);
        fputc(' ', extraction->err);
    }
    fprintf(extraction->err, "%s\n", reason);
    extraction->entriesSkipped++;
    return EXTRACT_SKIPPED;
}

// Reports a write failure; the entry counts as failed.
static ExtractResult FailWrite(Extraction *extraction, const std::string &relative, int error)
{
    fputs("unvelmor: cannot write ", extraction->err);
    WriteShownPath(extraction->err, extraction, relative);
    fprintf(extraction->err, ": %s\n", strerror(error));
    extraction->entriesFailed++;
    return EXTRACT_WRITE_FAILED;
}

// Reports a failure of the destination; the entry counts as failed.
static ExtractResult FailPlace(Extraction *extraction, const std::string &relative,
                               PlaceStatus status)
{
    fputs("unvelmor: cannot write ", extraction->err);
    WriteShownPath(extraction->err, extraction, relative);
    fprintf(extraction->err, ": %s\n", DescribePlaceError(status.error));
    extraction->entriesFailed++;
    return EXTRACT_WRITE_FAILED;
}

static const char TOO_LONG[] = "has a name too long for the file system";
static const char ALIAS[] = "opens an item of another name (a short name)";

// A folder that cannot be opened or made: skipped or a write failure.
static ExtractResult FailFolder(Extraction *extraction, const Entry *entry,
                                const std::string &relative, PlaceStatus status)
{
    if (status.result == PLACE_TOO_LONG)
        return SkipEntry(extraction, entry, TOO_LONG, &relative);
    if (status.result == PLACE_ALIAS)
        return SkipEntry(extraction, entry, ALIAS, &relative);
    if (status.result == PLACE_IN_THE_WAY)
        return SkipEntry(extraction, entry, "goes through a link or a file", &relative);
    return FailPlace(extraction, relative, status);
}

// Whether `relative` is a plain file in a folder below the destination.
static bool IsPlainFile(Extraction *extraction, const std::string &relative)
{
    size_t slash = relative.rfind('/');
    DestinationFolder *folder;
    if (OpenFolder(extraction, relative.substr(0, slash), false, &folder).result != PLACE_DONE)
        return false;
    bool file = IsDestinationFile(folder, relative.c_str() + slash + 1);
    CloseDestinationFolder(folder);
    return file;
}

// Entries not written still have their streams checked, so that damage is
// found wherever it is; the entry keeps `result` unless its stream is
// damaged.
static ExtractResult CheckUnwrittenStream(Reading *reading, const Entry *entry,
                                          ExtractResult result)
{
    int writeError;
    Sink nowhere = {-1, NULL};
    return InflateEntry(reading, entry, nowhere, &writeError) == STREAM_OK ? result
                                                                           : EXTRACT_DAMAGED;
}

// Skips an entry whose stream is still to be read, and checks that stream.
static ExtractResult SkipUnread(Extraction *extraction, Reading *reading, const Entry *entry,
                                const char *reason, const std::string *relative)
{
    return CheckUnwrittenStream(reading, entry, SkipEntry(extraction, entry, reason, relative));
}

// Writes the file entry's stream into a new temporary file in the folder
// and puts it in place as `leaf`.
static ExtractResult WriteFileEntry(Extraction *extraction, Reading *reading, const Entry *entry,
                                    DestinationFolder *folder, const char *leaf,
                                    const std::string &relative)
{
    DestinationFile *file;
    int fd;
    PlaceStatus status = BeginDestinationFile(folder, leaf, &file, &fd);
    if (status.result != PLACE_DONE)
        return CheckUnwrittenStream(reading, entry, FailPlace(extraction, relative, status));
    // The progress line, once the file is begun.
    WriteProgress(extraction, relative, false);

    int writeError = 0;
    Sink sink = {fd, NULL};
    StreamResult streamResult = InflateEntry(reading, entry, sink, &writeError);
    int closeError = 0;
    if (streamResult == STREAM_OK) {
        status = FinishDestinationFile(file, (entry->attributes & ATTRIBUTE_READ_ONLY) != 0,
                                       extraction->overwrite, &closeError);
        if (status.result == PLACE_DONE) {
            extraction->filesExtracted++;
            return EXTRACT_OK;
        }
    }
    ExtractResult result;
    if (streamResult == STREAM_DAMAGED) {
        extraction->entriesFailed++;
        result = EXTRACT_DAMAGED;
    } else if (writeError != 0 || closeError != 0) {
        result = FailWrite(extraction, relative, writeError != 0 ? writeError : closeError);
    } else if (status.result == PLACE_EXISTS || status.result == PLACE_IS_FOLDER) {
        // Something took the name after it was found free.
        result = SkipEntry(extraction, entry, "exists (-o replaces it)", &relative);
    } else {
        result = FailPlace(extraction, relative, status);
    }
    std::string stays;
    status = DropDestinationFile(file, &stays);
    if (status.result != PLACE_DONE) {
        size_t slash = relative.rfind('/');
        fputs("unvelmor: the temporary file ", extraction->err);
        WriteShownPath(extraction->err, extraction, relative.substr(0, slash + 1) + stays);
        fprintf(extraction->err, " stays: %s\n", DescribePlaceError(status.error));
    }
    return result;
}

// Makes a read-only folder read-only, now that its contents are in.
static void CloseReadOnlyFolder(Extraction *extraction, const std::string &relative)
{
    DestinationFolder *folder;
    PlaceStatus status = OpenFolder(extraction, relative, false, &folder);
    if (status.result == PLACE_DONE) {
        status = SetFolderReadOnly(folder);
        CloseDestinationFolder(folder);
    }
    if (status.result != PLACE_DONE)
        FailPlace(extraction, relative, status);
}

// Closes the read-only folders that do not hold `relative`.
static void CloseFoldersOutside(Extraction *extraction, const std::string &relative)
{
    std::vector<std::string> &folders = extraction->readOnlyFolders;
    while (!folders.empty()) {
        const std::string &last = folders.back();
        bool holds = relative.compare(0, last.size(), last) == 0 &&
                     (relative.size() == last.size() || relative[last.size()] == '/');
        if (holds)
            return;
        CloseReadOnlyFolder(extraction, last);
        folders.pop_back();
    }
}

void CloseReadOnlyFolders(Extraction *extraction)
{
    CloseFoldersOutside(extraction, "");
}

ExtractResult ExtractEntry(Extraction *extraction, Reading *reading, const Entry *entry)
{
    if (!entry->textDecodes) {
        std::string reason = "the name does not decode from code page " + extraction->codePage;
        return SkipUnread(extraction, reading, entry, reason.c_str(), NULL);
    }
    const char *refusal = RefuseEntryName(entry->text, entry->textLength);
    if (refusal != NULL)
        return SkipUnread(extraction, reading, entry, refusal, NULL);

    // "A/docs/a.txt": the letter's folder, then the name's components.
    std::string relative(1, entry->letter);
    relative += '/';
    relative.append(entry->text, entry->textLength);
    for (size_t i = 2; i < relative.size(); i++) {
        if (relative[i] == '\\')
            relative[i] = '/';
    }
    const char *unfit = RefuseDestinationPath(relative);
    if (unfit != NULL)
        return SkipUnread(extraction, reading, entry, unfit, NULL);
    CloseFoldersOutside(extraction, relative);

    DestinationFolder *folder;
    if (entry->attributes & ATTRIBUTE_DIRECTORY) {
        PlaceStatus status = OpenFolder(extraction, relative, true, &folder);
        if (status.result == PLACE_IN_THE_WAY && IsPlainFile(extraction, relative))
            return SkipEntry(extraction, entry, "is a file", &relative);
        if (status.result != PLACE_DONE)
            return FailFolder(extraction, entry, relative, status);
        CloseDestinationFolder(folder);
        // A folder already waiting is no conflict (a second equal entry).
        std::vector<std::string> &folders = extraction->readOnlyFolders;
        if ((entry->attributes & ATTRIBUTE_READ_ONLY) &&
            (folders.empty() || folders.back() != relative))
            folders.push_back(relative);
        return EXTRACT_OK;
    }

    PlaceStatus status = OpenFolder(extraction, relative.substr(0, relative.rfind('/')), true,
                                    &folder);
    if (status.result != PLACE_DONE)
        return CheckUnwrittenStream(reading, entry,
                                    FailFolder(extraction, entry, relative, status));
    // From here on the file is named, and put in place, as what already has
    // its name is named (two names that differ only in case are one file on
    // Windows).
    relative = NameAsLanded(folder, relative);
    const char *leaf = relative.c_str() + relative.rfind('/') + 1;
    ExtractResult result;
    PlaceResult found = ProbeDestinationName(folder, leaf).result;
    if (found == PLACE_TOO_LONG) {
        result = SkipUnread(extraction, reading, entry, TOO_LONG, &relative);
    } else if (found == PLACE_ALIAS) {
        result = SkipUnread(extraction, reading, entry, ALIAS, &relative);
    } else if (found == PLACE_IS_FOLDER) {
        result = SkipUnread(extraction, reading, entry, "is a folder", &relative);
    } else if (found == PLACE_EXISTS && extraction->keepQuiet) {
        result = CheckUnwrittenStream(reading, entry, EXTRACT_OK);  // -n: not a word
    } else if (found == PLACE_EXISTS && !extraction->overwrite) {
        result = SkipUnread(extraction, reading, entry, "exists (-o replaces it)", &relative);
    } else {
        result = WriteFileEntry(extraction, reading, entry, folder, leaf, relative);
    }
    CloseDestinationFolder(folder);
    return result;
}

bool OpenDestination(Extraction *extraction, const char *folder)
{
    // The first folder on the way that could not be made is the reason
    // when the folder itself is then missing.
    PlaceStatus status;
    std::string notMade;
    extraction->destination = OpenDestinationRoot(folder, &extraction->ways, &status, &notMade);
    if (extraction->destination == NULL) {
        bool wasNotMade = !notMade.empty();
        fputs(wasNotMade ? "unvelmor: cannot make the folder "
                         : "unvelmor: cannot open the folder ",
              extraction->err);
        const std::string shown = wasNotMade ? notMade : std::string(folder);
        WriteShownText(extraction->err, shown.data(), shown.size());
        fprintf(extraction->err, ": %s\n", DescribePlaceError(status.error));
        return false;
    }
    return true;
}

void CloseDestination(Extraction *extraction)
{
    if (extraction->destination != NULL)
        CloseDestinationRoot(extraction->destination);
    extraction->destination = NULL;
}
