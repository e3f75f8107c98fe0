// Fuzzes the reader with arbitrary archive bytes: unvelmor -l, -t, and
// extraction twice (without and with -o) into a destination folder that
// holds planted links to a folder beside it; then -t, -p and extraction
// again with NAMEs, -x and a code page that the input's bytes pick.
//
// Per input: the codes agree (-l and -t are 0 or 2, or 3 for a NAME that
// matches nothing; extraction and -p find damage exactly when -t with the
// same NAMEs and code page does); nothing is created, changed or removed
// outside the destination; the planted links are still there, unchanged
// (or, with -o, replaced by a file); no temporary file is left; the
// destination holds only folders, regular files and the planted links.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "unvelmor.h"

static std::string scratch;      // archive.z, outside/ and out/
static FILE *devNull;

// The planted links: where each is in out/, and where it points.
static const char *const LINKS[][2] = {
    {"B", "../outside"},
    {"C/up", "../../outside"},
    {"C/file", "../../outside/sentinel"},
    {"D", "/"},
};
static const char SENTINEL[] = "untouched";

static void PlantDestination(void)
{
    std::string out = scratch + "/out";
    RemoveTree(out.c_str());
    REQUIRE(mkdir(out.c_str(), 0755) == 0);
    REQUIRE(mkdir((out + "/C").c_str(), 0755) == 0);
    for (const auto &link : LINKS)
        REQUIRE(symlink(link[1], (out + "/" + link[0]).c_str()) == 0);
}

// Names in a folder, "." and ".." left out, sorted, each followed by "|".
static std::string ListFolder(const std::string &path)
{
    std::vector<std::string> names;
    DIR *folder = opendir(path.c_str());
    REQUIRE(folder != NULL);
    struct dirent *item;
    while ((item = readdir(folder)) != NULL) {
        if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0)
            names.push_back(item->d_name);
    }
    closedir(folder);
    std::sort(names.begin(), names.end());
    std::string joined;
    for (const std::string &name : names)
        joined += name + "|";
    return joined;
}

// The start of the names of the temporary files this process makes.
static char temporaryPrefix[64];

// Everything below out/ is a folder, a regular file or a planted link; no
// temporary file is left.
static void CheckDestination(const std::string &path, const std::string &relative)
{
    DIR *folder = opendir(path.c_str());
    REQUIRE(folder != NULL);
    struct dirent *item;
    while ((item = readdir(folder)) != NULL) {
        if (strcmp(item->d_name, ".") == 0 || strcmp(item->d_name, "..") == 0)
            continue;
        // This process's temporaries; an entry may well be named
        // ".unvelmor-..." itself.
        REQUIRE(strncmp(item->d_name, temporaryPrefix, strlen(temporaryPrefix)) != 0 ||
                strcmp(item->d_name + strlen(item->d_name) - 4, ".tmp") != 0);
        std::string child = path + "/" + item->d_name;
        std::string childRelative = relative.empty() ? item->d_name : relative + "/" + item->d_name;
        struct stat status;
        REQUIRE(lstat(child.c_str(), &status) == 0);
        if (S_ISLNK(status.st_mode)) {
            bool planted = false;
            char target[PATH_MAX];
            ssize_t length = readlink(child.c_str(), target, sizeof target);
            for (const auto &link : LINKS)
                planted = planted || (childRelative == link[0] && length == (ssize_t)strlen(link[1]) &&
                                      memcmp(target, link[1], (size_t)length) == 0);
            REQUIRE(planted);
        } else if (S_ISDIR(status.st_mode)) {
            CheckDestination(child, childRelative);
        } else {
            REQUIRE(S_ISREG(status.st_mode));
        }
    }
    closedir(folder);
}

// After -o a file entry may have replaced a planted link (the link itself,
// never what it points to).
static void CheckContainment(bool overwrite)
{
    REQUIRE(ListFolder(scratch) == "archive.z|out|outside|");
    REQUIRE(ListFolder(scratch + "/outside") == "sentinel|");
    struct stat status;
    REQUIRE(lstat((scratch + "/outside/sentinel").c_str(), &status) == 0);
    REQUIRE(S_ISREG(status.st_mode) && (status.st_mode & 07777) == 0644);
    REQUIRE(status.st_size == (off_t)strlen(SENTINEL));
    char contents[sizeof SENTINEL] = {0};
    int fd = open((scratch + "/outside/sentinel").c_str(), O_RDONLY);
    REQUIRE(fd >= 0 && read(fd, contents, sizeof contents) == (ssize_t)strlen(SENTINEL));
    close(fd);
    REQUIRE(memcmp(contents, SENTINEL, strlen(SENTINEL)) == 0);
    for (const auto &link : LINKS) {
        REQUIRE(lstat((scratch + "/out/" + link[0]).c_str(), &status) == 0);
        REQUIRE(S_ISLNK(status.st_mode) || (overwrite && S_ISREG(status.st_mode)));
    }
    CheckDestination(scratch + "/out", "");
}

static int Run(std::initializer_list<const char *> arguments)
{
    const char *argv[16];
    int argc = 0;
    argv[argc++] = "unvelmor";
    for (const char *argument : arguments)
        argv[argc++] = argument;
    argv[argc] = NULL;
    return RunUnvelmor(argc, (char **)argv, devNull, devNull);
}

extern "C" int LLVMFuzzerInitialize(int *argc, char ***argv)
{
    (void)argc;
    (void)argv;
    char folder[PATH_MAX];
    MakeScratchFolder("unvelmor", folder, sizeof folder);
    scratch = folder;
    REQUIRE(mkdir((scratch + "/outside").c_str(), 0755) == 0);
    int fd = open((scratch + "/outside/sentinel").c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    REQUIRE(fd >= 0 && write(fd, SENTINEL, strlen(SENTINEL)) == (ssize_t)strlen(SENTINEL));
    REQUIRE(fchmod(fd, 0644) == 0 && close(fd) == 0);
    devNull = fopen("/dev/null", "w");
    REQUIRE(devNull != NULL);
    snprintf(temporaryPrefix, sizeof temporaryPrefix, ".unvelmor-%ld-", (long)getpid());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string archive = scratch + "/archive.z";
    std::string out = scratch + "/out";
    int fd = open(archive.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    REQUIRE(fd >= 0 && write(fd, data, size) == (ssize_t)size && close(fd) == 0);
    PlantDestination();

    int listed = Run({"-l", archive.c_str()});
    int tested = Run({"-t", archive.c_str()});
    REQUIRE(listed == CODE_OK || listed == CODE_DAMAGED);
    REQUIRE(tested == CODE_OK || tested == CODE_DAMAGED);
    // -l reads no stream, so it passes whatever -t passes.
    REQUIRE(tested == CODE_DAMAGED || listed == CODE_OK);
    for (bool overwrite : {false, true}) {
        int extracted = overwrite ? Run({"-o", "-d", out.c_str(), archive.c_str()})
                                  : Run({"-d", out.c_str(), archive.c_str()});
        REQUIRE((extracted == CODE_DAMAGED) == (tested == CODE_DAMAGED));
        REQUIRE(extracted == CODE_OK || extracted == CODE_DAMAGED || extracted == CODE_SKIPPED ||
                extracted == CODE_WRITE_FAILED);
        CheckContainment(overwrite);
    }

    // NAMEs, -x and a code page, picked by the input's bytes.
    static const char *const PATTERNS[] = {"*", "A/*", "*/?", "B/*/*", "*\\*", "?*.t?t",
                                           "C/up/*", "D*", "*\xE8\xA1\xA8*", "A\\x"};
    // UTF-7, UTF-7-IMAP and ISIRI-3342 can decode stored bytes to U+0000.
    static const char *const CODE_PAGES[] = {"1252", "932",    "1251",       "UTF-8",
                                             "936",  "CP1258", "UTF-7",      "UTF-7-IMAP",
                                             "ISIRI-3342"};
    const size_t patterns = sizeof PATTERNS / sizeof *PATTERNS;
    uint32_t pick = 2166136261u;
    for (size_t i = 0; i < size; i++)
        pick = (pick ^ data[i]) * 16777619u;
    const char *name = PATTERNS[pick % patterns];
    const char *excluded = PATTERNS[(pick >> 8) % patterns];
    const char *codePage = CODE_PAGES[(pick >> 16) % (sizeof CODE_PAGES / sizeof *CODE_PAGES)];
    int selectedTested = Run({"-t", "-C", codePage, archive.c_str(), name, "-x", excluded});
    REQUIRE(selectedTested == CODE_OK || selectedTested == CODE_DAMAGED ||
            selectedTested == CODE_SKIPPED);
    REQUIRE(Run({"-pq", "-C", codePage, archive.c_str(), name, "-x", excluded}) ==
            selectedTested);
    int selectedExtracted =
        Run({"-qod", out.c_str(), "-C", codePage, archive.c_str(), name, "-x", excluded});
    REQUIRE((selectedExtracted == CODE_DAMAGED) == (selectedTested == CODE_DAMAGED));
    CheckContainment(true);
    return 0;
}
