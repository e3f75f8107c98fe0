// The command line: list (-l), test (-t), print (-p) or extract an archive,
// all of it or the entries NAMEs select.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "habits.h"
#include "system.h"
#include "unvelmor.h"

static const char USAGE[] =
    "Usage: unvelmor [-l|-t|-p] [-d DIR] [-o|-n] [-q] [-C CODEPAGE] ARCHIVE [NAME ...] [-x NAME ...]\n"
    "\n"
    "  (none)  extract ARCHIVE (- for standard input) into DIR\n"
    "  -l      list its entries\n"
    "  -t      test it: every header and every stream\n"
    "  -p      write the files' contents to standard output, one after the other\n"
    "  -d DIR  extract into DIR (default: the current folder), made if missing;\n"
    "          each volume letter gets a folder there: DIR/A/docs/a.txt\n"
    "  -o      replace existing files (without it they are skipped, with a message)\n"
    "  -n      skip existing files without a message\n"
    "  -q      no progress lines, no OK lines, no Archive: line\n"
    "  -qq     nothing but problems: no closing line either (-l: the entries alone)\n"
    "  -C CODEPAGE  the code page of the names: 932, 1251, UTF-8, ... (default: 1252;\n"
    "          on Windows the system's ANSI code page)\n"
    "  NAME    only the entries NAME matches, as -l shows them: A\\docs\\a.txt;\n"
    "          / stands for \\, * for any text, ? for one character; A/docs/ is\n"
    "          the folder and everything below it\n"
    "  -x NAME ...  not the entries these match\n"
    "  -h, --help   show this help\n"
    "  -v, --version  show the version\n"
    "\n"
    "Flags combine (-qo); -- ends the options.\n"
    "Exit codes: 0 ok, 1 usage error, 2 archive damaged or unreadable,\n"
    "3 an entry skipped or a NAME matching nothing, 4 a write failed;\n"
    "when several apply, the first of 2, 4, 3.\n";

// The version comes from the build: CMake's project() version.
#ifndef VELMOR_VERSION
#error "VELMOR_VERSION is set by the build from the project's version"
#endif
static const char VERSION_LINE[] = "unvelmor " VELMOR_VERSION "\n";

enum Mode { MODE_EXTRACT, MODE_LIST, MODE_TEST, MODE_PRINT };

struct Options {
    Mode mode = MODE_EXTRACT;
    bool overwrite = false;    // -o
    bool keepQuiet = false;    // -n
    bool quiet = false;        // -q
    bool veryQuiet = false;    // -qq: nothing but problems
    const char *folder = nullptr;   // -d
    const char *archive = nullptr;
    const char *codePage = nullptr; // -C; the system's own when not given
    std::vector<const char *> names;       // selecting
    std::vector<const char *> exclusions;  // -x
};

static int FailUsage(FILE *err, const char *problem, const char *argument)
{
    fprintf(err, "unvelmor: %s", problem);
    if (argument != NULL) {
        fputs(": ", err);
        WriteShownText(err, argument, strlen(argument));
    }
    fprintf(err, "\n%s", USAGE);
    return CODE_USAGE;
}

// Fills *options from the arguments; CODE_OK, or the code to exit with
// (help: -1, or a usage error after saying why).
static int ParseArguments(int argc, char **argv, Options *options, FILE *out, FILE *err)
{
    bool optionsEnd = false;
    bool excluding = false;
    bool modeGiven = false;
    for (int i = 1; i < argc; i++) {
        const char *argument = argv[i];
        if (!optionsEnd && strcmp(argument, "--") == 0) {
            optionsEnd = true;
            continue;
        }
        if (!optionsEnd && IsSystemHelpArgument(argument)) {
            fputs(USAGE, out);
            return -1;
        }
        if (optionsEnd || argument[0] != '-' || argument[1] == 0) {
            if (excluding)
                options->exclusions.push_back(argument);
            else if (options->archive == NULL)
                options->archive = argument;
            else
                options->names.push_back(argument);
            continue;
        }
        if (strcmp(argument, "--help") == 0) {
            fputs(USAGE, out);
            return -1;
        }
        if (strcmp(argument, "--version") == 0) {
            fputs(VERSION_LINE, out);
            return -1;
        }
        if (argument[1] == '-')
            return FailUsage(err, "unknown option", argument);
        // Short flags, one or several: -q, -qo; -d and -C take the rest of
        // the argument or the next one.
        for (const char *flag = argument + 1; *flag != 0; flag++) {
            switch (*flag) {
            case 'h':
                fputs(USAGE, out);
                return -1;
            case 'v':
                fputs(VERSION_LINE, out);
                return -1;
            case 'l':
            case 't':
            case 'p': {
                Mode mode = *flag == 'l' ? MODE_LIST : *flag == 't' ? MODE_TEST : MODE_PRINT;
                if (modeGiven && options->mode != mode)
                    return FailUsage(err, "-l, -t and -p do not go together", NULL);
                options->mode = mode;
                modeGiven = true;
                break;
            }
            case 'o':
                options->overwrite = true;
                break;
            case 'n':
                options->keepQuiet = true;
                break;
            case 'q':
                options->veryQuiet = options->quiet;
                options->quiet = true;
                break;
            case 'x':
                if (options->archive == NULL)
                    return FailUsage(err, "-x comes after the archive", NULL);
                excluding = true;
                break;
            case 'd':
            case 'C': {
                const char *value = flag[1] != 0 ? flag + 1 : i + 1 < argc ? argv[++i] : "";
                if (value[0] == 0)
                    return FailUsage(err, *flag == 'd' ? "-d needs a folder"
                                                       : "-C needs a code page", NULL);
                if (*flag == 'd')
                    options->folder = value;
                else
                    options->codePage = value;
                flag += strlen(flag) - 1;  // the value ends the argument
                break;
            }
            default:
                return FailUsage(err, "unknown option", argument);
            }
        }
    }
    if (options->archive == NULL)
        return FailUsage(err, "no archive named", NULL);
    if (options->mode != MODE_EXTRACT &&
        (options->overwrite || options->keepQuiet || options->folder != NULL))
        return FailUsage(err, "-d, -o and -n go with extraction only", NULL);
    if (options->overwrite && options->keepQuiet)
        return FailUsage(err, "-o and -n do not go together", NULL);
    return CODE_OK;
}

// What one run found, for its exit code.
struct Run {
    const Options *options;
    FILE *out;
    FILE *err;
    NameDecoder decoder;
    std::vector<bool> matched;   // per selecting NAME
    unsigned damaged = 0;        // damaged parts reported
    bool writeFailed = false;
    bool skipped = false;
    bool outputFailed = false;   // standard output, reported once
    bool readToTheEnd = false;
    bool steppedOverDamage = false;  // the last entry's stream was damaged
};

// Damage of the archive, or of one entry (named first, so that -q still
// says which file is missing): "A\docs\a.txt in VELMORED.Z is damaged at
// offset 50: ...".
static void ReportDamage(Run *run, const Reading *reading, const Entry *entry)
{
    fputs("unvelmor: ", run->err);
    if (entry != NULL) {
        fprintf(run->err, "%c\\", entry->letter);
        WriteShownText(run->err, entry->text, entry->textLength);
        fputs(" in ", run->err);
    }
    WriteShownText(run->err, run->options->archive, strlen(run->options->archive));
    fprintf(run->err, " is damaged at offset %llu: %s\n",
            (unsigned long long)reading->problem.offset, reading->problem.text);
    run->damaged++;
}

// The next entry, its name decoded; damage of the archive is reported. A
// header that cannot be read right behind a damaged stream is the same
// fault (the entry's compressed size is wrong, so the step over it landed
// amiss): it ends the reading without being reported twice.
static NextResult ReadNext(Run *run, Reading *reading, Entry *entry)
{
    NextResult next = ReadNextEntry(reading, entry);
    if (next == NEXT_ENTRY)
        DecodeEntryName(&run->decoder, entry);
    if (next == NEXT_DAMAGED && !run->steppedOverDamage)
        ReportDamage(run, reading, NULL);
    run->steppedOverDamage = false;
    run->readToTheEnd = next == NEXT_END;
    return next;
}

// Standard output that failed is a failed write, said once.
static void CheckOutput(Run *run)
{
    if (!run->outputFailed && ferror(run->out)) {
        fputs("unvelmor: cannot write to standard output\n", run->err);
        run->outputFailed = true;
        run->writeFailed = true;
    }
}

// Whether the NAMEs select the entry and no -x NAME excludes it; notes the
// NAMEs that match.
static bool IsSelected(Run *run, const Entry *entry)
{
    const Options *options = run->options;
    if (options->names.empty() && options->exclusions.empty())
        return true;
    char shown[NAME_TEXT_SIZE + 2];
    shown[0] = entry->letter;
    shown[1] = '\\';
    memcpy(shown + 2, entry->text, entry->textLength);
    size_t length = entry->textLength + 2;
    bool selected = options->names.empty();
    for (size_t i = 0; i < options->names.size(); i++) {
        if (MatchPattern(options->names[i], shown, length)) {
            run->matched[i] = true;
            selected = true;
        }
    }
    for (const char *exclusion : options->exclusions)
        selected = selected && !MatchPattern(exclusion, shown, length);
    return selected;
}

// Reports a damaged stream and passes over the rest of the entry's data;
// false when reading must stop (the archive ended: the entry's damage,
// already said).
static bool StepOverDamage(Run *run, Reading *reading, const Entry *entry)
{
    ReportDamage(run, reading, entry);
    if (reading->ended || !SkipEntryData(reading, entry))
        return false;
    run->steppedOverDamage = true;
    return true;
}

// Passes over an entry's data unread; false after reporting that the
// archive ends inside it.
static bool StepOver(Run *run, Reading *reading, const Entry *entry)
{
    if (SkipEntryData(reading, entry))
        return true;
    ReportDamage(run, reading, entry);
    return false;
}

// The share of a size that compression saved, rounded to whole percent
// (negative when the stream is the larger). A level-9 stream is never ten
// times its file: below -999% only bogus sizes go, and show as -999%, so
// that the column holds.
static long long Ratio(uint64_t size, uint64_t compressed)
{
    if (size == 0)
        return 0;
    bool grew = compressed > size;
    uint64_t saved = grew ? compressed - size : size - compressed;
    long long percent = (long long)((saved * 200 + size) / (2 * size));
    return grew ? -(percent < 999 ? percent : 999) : percent;
}

static const char LIST_RULE[] = "---  ----  ----------  ----------  -----  ----\n";

static void ListArchive(Run *run, Reading *reading)
{
    FILE *out = run->out;
    if (!run->options->quiet) {
        fputs("Archive: ", out);
        WriteShownText(out, run->options->archive, strlen(run->options->archive));
        fputc('\n', out);
    }
    bool headed = !run->options->veryQuiet;
    if (headed) {
        fputs("Vol  Attr        Size  Compressed  Ratio  Name\n", out);
        fputs(LIST_RULE, out);
    }
    uint64_t bytes = 0, compressed = 0;
    unsigned files = 0, folders = 0;
    Entry entry;
    while (ReadNext(run, reading, &entry) == NEXT_ENTRY) {
        if (IsSelected(run, &entry)) {
            bool isFolder = (entry.attributes & ATTRIBUTE_DIRECTORY) != 0;
            fprintf(out, "%c    %c%c    %10lu  %10lu  %4lld%%  ", entry.letter,
                    isFolder ? 'd' : '-', (entry.attributes & ATTRIBUTE_READ_ONLY) ? 'r' : '-',
                    (unsigned long)entry.size, (unsigned long)entry.compressedSize,
                    Ratio(entry.size, entry.compressedSize));
            // The whole name, as NAMEs match it.
            fprintf(out, "%c\\", entry.letter);
            WriteShownText(out, entry.text, entry.textLength);
            fputc('\n', out);
            folders += isFolder;
            files += !isFolder;
            bytes += entry.size;
            compressed += entry.compressedSize;
        }
        if (!StepOver(run, reading, &entry))
            break;
    }
    if (!headed)
        return;
    fputs(LIST_RULE, out);
    fprintf(out, "           %10llu  %10llu  %4lld%%  %u files, %u folders\n",
            (unsigned long long)bytes, (unsigned long long)compressed, Ratio(bytes, compressed),
            files, folders);
}

static void TestArchive(Run *run, Reading *reading)
{
    FILE *out = run->out;
    unsigned files = 0, folders = 0;
    Entry entry;
    Sink nowhere = {-1, NULL};
    int writeError;
    while (ReadNext(run, reading, &entry) == NEXT_ENTRY) {
        if (!IsSelected(run, &entry)) {
            if (!StepOver(run, reading, &entry))
                break;
            continue;
        }
        bool isFolder = (entry.attributes & ATTRIBUTE_DIRECTORY) != 0;
        folders += isFolder;
        files += !isFolder;
        if (InflateEntry(reading, &entry, nowhere, &writeError) == STREAM_OK) {
            if (!run->options->quiet) {
                fprintf(out, "OK  %c\\", entry.letter);
                WriteShownText(out, entry.text, entry.textLength);
                fputc('\n', out);
            }
            continue;
        }
        if (!StepOverDamage(run, reading, &entry))
            break;
    }
    const char *archive = run->options->archive;
    if (run->options->veryQuiet)
        return;
    if (run->damaged == 0) {
        fputs("No errors detected in ", out);
        WriteShownText(out, archive, strlen(archive));
        fprintf(out, " (%u files, %u folders)\n", files, folders);
    } else {
        fputs("Errors detected in ", out);
        WriteShownText(out, archive, strlen(archive));
        fprintf(out, ": %u damaged (%u files, %u folders read)\n", run->damaged, files,
                folders);
    }
}

// -p: the selected files' bytes to standard output, nothing else there.
static void PrintArchive(Run *run, Reading *reading)
{
    Entry entry;
    int writeError;
    while (ReadNext(run, reading, &entry) == NEXT_ENTRY) {
        // A folder has no bytes to give, though a NAME may match it.
        if (!IsSelected(run, &entry) || (entry.attributes & ATTRIBUTE_DIRECTORY)) {
            if (!StepOver(run, reading, &entry))
                break;
            continue;
        }
        // Once standard output fails, the streams are only checked.
        Sink sink = {-1, run->outputFailed ? NULL : run->out};
        StreamResult result = InflateEntry(reading, &entry, sink, &writeError);
        // Whoever read the output has gone (| head): stop, without a word.
        if (result == STREAM_WRITE_FAILED && writeError == EPIPE) {
            run->outputFailed = true;
            run->writeFailed = true;
            break;
        }
        if (result == STREAM_WRITE_FAILED || (result == STREAM_OK && ferror(run->out))) {
            if (!run->outputFailed)
                fprintf(run->err, "unvelmor: cannot write to standard output: %s\n",
                        strerror(writeError != 0 ? writeError : EIO));
            run->outputFailed = true;
            run->writeFailed = true;
        }
        if (result == STREAM_DAMAGED && !StepOverDamage(run, reading, &entry))
            break;
    }
}

static void ExtractArchive(Run *run, Reading *reading)
{
    const Options *options = run->options;
    Extraction extraction;
    extraction.shownRoot = options->folder != NULL ? options->folder : "";
    extraction.shownArchive = options->archive;
    extraction.overwrite = options->overwrite;
    extraction.keepQuiet = options->keepQuiet;
    extraction.quiet = options->quiet;
    extraction.codePage = run->decoder.codePage;
    extraction.out = run->out;
    extraction.err = run->err;
    if (!OpenDestination(&extraction, options->folder != NULL ? options->folder : ".")) {
        run->writeFailed = true;
        return;
    }

    Entry entry;
    while (ReadNext(run, reading, &entry) == NEXT_ENTRY) {
        if (!IsSelected(run, &entry)) {
            if (!StepOver(run, reading, &entry))
                break;
            continue;
        }
        if (ExtractEntry(&extraction, reading, &entry) == EXTRACT_DAMAGED &&
            !StepOverDamage(run, reading, &entry))
            break;
    }
    // What was extracted keeps its attributes, whatever stopped the run.
    CloseReadOnlyFolders(&extraction);
    CloseDestination(&extraction);
    run->writeFailed = run->writeFailed || extraction.entriesFailed > 0;
    run->skipped = run->skipped || extraction.entriesSkipped > 0;
    if (options->veryQuiet)
        return;
    fprintf(run->out, "%u files extracted", extraction.filesExtracted);
    if (extraction.entriesSkipped > 0)
        fprintf(run->out, ", %u skipped", extraction.entriesSkipped);
    if (extraction.entriesFailed > 0)
        fprintf(run->out, ", %u failed", extraction.entriesFailed);
    fputc('\n', run->out);
}

// Opens the archive; -1 after saying why it cannot be read.
static int OpenArchive(const char *archive, FILE *err)
{
    bool isStandardInput = strcmp(archive, "-") == 0;
    int fd = 0;
    ArchiveOpen opened = isStandardInput ? ARCHIVE_OPEN : OpenArchiveFile(archive, &fd);
    struct stat status;
    if (opened == ARCHIVE_IS_FOLDER ||
        (isStandardInput && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode))) {
        fputs("unvelmor: ", err);
        WriteShownText(err, archive, strlen(archive));
        fputs(" is a folder\n", err);
        return -1;
    }
    if (opened == ARCHIVE_FAILED) {
        fputs("unvelmor: cannot open ", err);
        WriteShownText(err, archive, strlen(archive));
        fprintf(err, ": %s\n", strerror(errno));
        return -1;
    }
    return fd;
}

static int ExitCodeOf(const Run *run)
{
    if (run->damaged > 0)
        return CODE_DAMAGED;
    if (run->writeFailed)
        return CODE_WRITE_FAILED;
    return run->skipped ? CODE_SKIPPED : CODE_OK;
}

int RunUnvelmor(int argc, char **argv, FILE *out, FILE *err)
{
    Options options;
    int code = ParseArguments(argc, argv, &options, out, err);
    if (code != CODE_OK)
        return code < 0 ? CODE_OK : code;
    bool isStandardInput = strcmp(options.archive, "-") == 0;
    if (isStandardInput && IsInputTerminal())
        return FailUsage(err, "standard input is a terminal, not an archive", NULL);

    Run run;
    run.options = &options;
    run.out = out;
    run.err = err;
    run.matched.assign(options.names.size(), false);
    if (!StartNameDecoder(&run.decoder, options.codePage))
        return FailUsage(err, "unknown code page", run.decoder.codePage.c_str());

    // Fixed buffers, too large for the stack.
    Reading *reading = (Reading *)malloc(sizeof(Reading));
    int fd = reading != NULL ? OpenArchive(options.archive, err) : -1;
    if (reading == NULL)
        fputs("unvelmor: out of memory\n", err);
    if (fd < 0) {
        free(reading);
        FinishNameDecoder(&run.decoder);
        return CODE_DAMAGED;
    }
    if (!StartReading(reading, fd)) {
        if (reading->inputEnd == 0 && reading->readError == 0) {
            fputs("unvelmor: ", err);
            WriteShownText(err, options.archive, strlen(options.archive));
            fputs(" is empty\n", err);
            run.damaged++;
        } else {
            ReportDamage(&run, reading, NULL);
        }
    } else if (options.mode == MODE_LIST) {
        ListArchive(&run, reading);
    } else if (options.mode == MODE_TEST) {
        TestArchive(&run, reading);
    } else if (options.mode == MODE_PRINT) {
        PrintArchive(&run, reading);
    } else {
        ExtractArchive(&run, reading);
    }
    FinishReading(reading);
    free(reading);
    FinishNameDecoder(&run.decoder);
    if (!isStandardInput)
        close(fd);

    // A NAME that matched nothing (where the whole archive was read).
    for (size_t i = 0; i < options.names.size() && run.readToTheEnd; i++) {
        if (run.matched[i])
            continue;
        fputs("unvelmor: no entry matches ", err);
        WriteShownText(err, options.names[i], strlen(options.names[i]));
        fputc('\n', err);
        run.skipped = true;
    }
    // Output held back to a pipe that has closed fails quietly too.
    if (fflush(out) != 0 && TakeWriteError(errno) == EPIPE) {
        run.outputFailed = true;
        run.writeFailed = true;
    }
    CheckOutput(&run);
    return ExitCodeOf(&run);
}
