// The command line: list (-l), test (-t) or extract an archive.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "unvelmor.h"

static const char USAGE[] =
    "Usage: unvelmor [-d DIR] [-o] ARCHIVE   extract ARCHIVE (- for standard input) into DIR\n"
    "       unvelmor -l ARCHIVE              list its entries\n"
    "       unvelmor -t ARCHIVE              test it: every header and every stream\n"
    "       unvelmor -h | --help             show this help\n"
    "\n"
    "  -d DIR  extract into DIR (default: the current folder), made if missing;\n"
    "          each volume letter gets a folder there: DIR/A/docs/a.txt\n"
    "  -o      replace existing files (without it they are skipped)\n"
    "\n"
    "Exit codes: 0 ok, 1 usage error, 2 archive damaged or unreadable,\n"
    "3 an entry skipped, 4 a write failed (extraction stops there).\n";

enum Mode { MODE_EXTRACT, MODE_LIST, MODE_TEST };

struct Options {
    Mode mode;
    bool overwrite;
    const char *folder;   // -d, or null
    const char *archive;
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
// (help or a usage error) after saying why.
static int ParseArguments(int argc, char **argv, Options *options, FILE *out, FILE *err)
{
    memset(options, 0, sizeof *options);
    bool optionsEnd = false;
    for (int i = 1; i < argc; i++) {
        const char *argument = argv[i];
        if (optionsEnd || argument[0] != '-' || argument[1] == 0) {
            if (options->archive != NULL)
                return FailUsage(err, "more than one archive named", argument);
            options->archive = argument;
        } else if (strcmp(argument, "--") == 0) {
            optionsEnd = true;
        } else if (strcmp(argument, "-h") == 0 || strcmp(argument, "--help") == 0) {
            fputs(USAGE, out);
            return -1;
        } else if (strcmp(argument, "-l") == 0 || strcmp(argument, "-t") == 0) {
            Mode mode = argument[1] == 'l' ? MODE_LIST : MODE_TEST;
            if (options->mode != MODE_EXTRACT && options->mode != mode)
                return FailUsage(err, "-l and -t do not go together", NULL);
            options->mode = mode;
        } else if (strcmp(argument, "-o") == 0) {
            options->overwrite = true;
        } else if (strcmp(argument, "-d") == 0) {
            if (i + 1 == argc || argv[i + 1][0] == 0)
                return FailUsage(err, "-d needs a folder", NULL);
            options->folder = argv[++i];
        } else {
            return FailUsage(err, "unknown option", argument);
        }
    }
    if (options->archive == NULL)
        return FailUsage(err, "no archive named", NULL);
    if (options->mode != MODE_EXTRACT && (options->overwrite || options->folder != NULL))
        return FailUsage(err, "-d and -o go with extraction only", NULL);
    return CODE_OK;
}

static int ReportDamage(const Reading *reading, const char *archive, FILE *err)
{
    fputs("unvelmor: ", err);
    WriteShownText(err, archive, strlen(archive));
    fprintf(err, " is damaged at offset %llu: %s\n",
            (unsigned long long)reading->problem.offset, reading->problem.text);
    return CODE_DAMAGED;
}

// The share of a size that compression saved, in whole percent (negative
// when the stream is the larger).
static long long Ratio(uint64_t size, uint64_t compressed)
{
    if (size == 0)
        return 0;
    return ((long long)size - (long long)compressed) * 100 / (long long)size;
}

static const char LIST_RULE[] = "---  ----  ----------  ----------  -----  ----\n";

static int ListArchive(Reading *reading, const char *archive, FILE *out, FILE *err)
{
    fputs("Vol  Attr        Size  Compressed  Ratio  Name\n", out);
    fputs(LIST_RULE, out);
    Entry entry;
    NextResult next;
    while ((next = ReadNextEntry(reading, &entry)) == NEXT_ENTRY) {
        char decoded[3 * sizeof entry.name + 1];
        size_t length = DecodeCp1252(entry.name, entry.nameLength, decoded);
        fprintf(out, "%c    %c%c    %10lu  %10lu  %4lld%%  ", entry.letter,
                (entry.attributes & FOLDER_ATTRIBUTE) ? 'd' : '-',
                (entry.attributes & READ_ONLY_ATTRIBUTE) ? 'r' : '-',
                (unsigned long)entry.size, (unsigned long)entry.compressedSize,
                Ratio(entry.size, entry.compressedSize));
        WriteShownText(out, decoded, length);
        fputc('\n', out);
        if (!SkipEntryData(reading, &entry))
            break;
    }
    if (next != NEXT_END)
        return ReportDamage(reading, archive, err);
    fputs(LIST_RULE, out);
    fprintf(out, "           %10llu  %10llu  %4lld%%  %u files, %u folders\n",
            (unsigned long long)reading->bytesSeen, (unsigned long long)reading->compressedSeen,
            Ratio(reading->bytesSeen, reading->compressedSeen), reading->filesSeen,
            reading->foldersSeen);
    return CODE_OK;
}

static int TestArchive(Reading *reading, const char *archive, FILE *out, FILE *err)
{
    Entry entry;
    NextResult next;
    int writeError;
    while ((next = ReadNextEntry(reading, &entry)) == NEXT_ENTRY) {
        if (InflateEntry(reading, &entry, -1, &writeError) != STREAM_OK)
            break;
    }
    if (next != NEXT_END)
        return ReportDamage(reading, archive, err);
    fputs("No errors detected in ", out);
    WriteShownText(out, archive, strlen(archive));
    fprintf(out, " (%u files, %u folders)\n", reading->filesSeen, reading->foldersSeen);
    return CODE_OK;
}

static int ExtractArchive(Reading *reading, const Options *options, FILE *out, FILE *err)
{
    Extraction extraction;
    extraction.shownRoot = options->folder != NULL ? options->folder : "";
    extraction.shownArchive = options->archive;
    extraction.overwrite = options->overwrite;
    extraction.out = out;
    extraction.err = err;
    if (!OpenDestination(&extraction, options->folder != NULL ? options->folder : "."))
        return CODE_WRITE_FAILED;

    Entry entry;
    NextResult next;
    ExtractResult result = EXTRACT_OK;
    while ((next = ReadNextEntry(reading, &entry)) == NEXT_ENTRY) {
        result = ExtractEntry(&extraction, reading, &entry);
        if (result == EXTRACT_DAMAGED || result == EXTRACT_WRITE_FAILED)
            break;
    }
    // What was extracted keeps its attributes, whatever stopped the run.
    bool applied = ApplyFolderAttributes(&extraction);
    close(extraction.rootFd);
    if (next == NEXT_DAMAGED || result == EXTRACT_DAMAGED)
        return ReportDamage(reading, options->archive, err);
    if (result == EXTRACT_WRITE_FAILED || !applied)
        return CODE_WRITE_FAILED;
    fprintf(out, "%u files extracted\n", extraction.filesExtracted);
    return extraction.entriesSkipped > 0 ? CODE_SKIPPED : CODE_OK;
}

int RunUnvelmor(int argc, char **argv, FILE *out, FILE *err)
{
    Options options;
    int code = ParseArguments(argc, argv, &options, out, err);
    if (code != CODE_OK)
        return code < 0 ? CODE_OK : code;

    // Fixed buffers, too large for the stack.
    Reading *reading = (Reading *)malloc(sizeof(Reading));
    if (reading == NULL) {
        fputs("unvelmor: out of memory\n", err);
        return CODE_DAMAGED;
    }
    bool isStandardInput = strcmp(options.archive, "-") == 0;
    int fd = isStandardInput ? 0 : open(options.archive, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        fputs("unvelmor: cannot open ", err);
        WriteShownText(err, options.archive, strlen(options.archive));
        fprintf(err, ": %s\n", strerror(errno));
        free(reading);
        return CODE_DAMAGED;
    }
    if (!StartReading(reading, fd))
        code = ReportDamage(reading, options.archive, err);
    else if (options.mode == MODE_LIST)
        code = ListArchive(reading, options.archive, out, err);
    else if (options.mode == MODE_TEST)
        code = TestArchive(reading, options.archive, out, err);
    else
        code = ExtractArchive(reading, &options, out, err);
    FinishReading(reading);
    free(reading);
    if (!isStandardInput)
        close(fd);
    return code;
}
