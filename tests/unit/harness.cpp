/*
 * Runs the packer's wWinMain inside the test process and gives tests the files, folders and
 * expected bytes to compare with. A test enters a scratch folder first, since relative names and
 * the packer's output land in the current directory, and leaves it at the end. Current directory,
 * environment and descriptors 1 and 2 belong to the whole process, so what changes them here is
 * paired with code that puts them back.
 */
#include "harness.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "posix_testing.h"
#include "win32_posix.h"

// Uses lstat so that a symbolic link is unlinked itself and its target is left alone.
static void RemoveTree(const std::string &path)
{
    struct stat status;
    if (lstat(path.c_str(), &status) != 0)
        return;
    if (S_ISDIR(status.st_mode)) {
        // A test may have taken away the folder's permissions; without them its items could not be
        // listed or removed.
        chmod(path.c_str(), 0700);
        DIR *directory = opendir(path.c_str());
        if (directory != nullptr) {
            while (struct dirent *item = readdir(directory)) {
                std::string name = item->d_name;
                if (name != "." && name != "..")
                    RemoveTree(path + "/" + name);
            }
            closedir(directory);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

void EnterScratchFolder(ScratchFolder *folder)
{
    char current[4096];
    ASSERT_NE(getcwd(current, sizeof current), nullptr);
    folder->previous = current;
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/velmor-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    // Set only once the folder exists, so LeaveScratchFolder does nothing after an earlier
    // failure.
    folder->path = pattern;
    ASSERT_EQ(chdir(folder->path.c_str()), 0);
}

void LeaveScratchFolder(ScratchFolder *folder)
{
    if (folder->path.empty())
        return;
    // Goes back before the removal, so the process is not left in a deleted directory.
    EXPECT_EQ(chdir(folder->previous.c_str()), 0);
    RemoveTree(folder->path);
    folder->path.clear();
}

static int RunPackerWithStreams(const std::vector<std::string> &arguments, BOOL console)
{
    // These pointers borrow the caller's strings, which outlive the run.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>("velmor"));
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    SetProcessArguments((int)argv.size(), argv.data());
    SetStandardStreams(console, console);
    return wWinMain(nullptr, nullptr, nullptr, 0);
}

int RunPacker(const std::vector<std::string> &arguments)
{
    return RunPackerWithStreams(arguments, FALSE);
}

int RunPackerWithConsole(const std::vector<std::string> &arguments)
{
    // Text already buffered goes to the real streams before the descriptors are redirected.
    fflush(stdout);
    fflush(stderr);
    int savedOutput = dup(1);
    int savedError = dup(2);
    int quiet = open("/dev/null", O_WRONLY);
    dup2(quiet, 1);
    dup2(quiet, 2);
    close(quiet);
    int code = RunPackerWithStreams(arguments, TRUE);
    dup2(savedOutput, 1);
    dup2(savedError, 2);
    close(savedOutput);
    close(savedError);
    return code;
}

std::string ReadBytes(const std::string &fileName)
{
    // A missing file reads as an empty string; PathExists tells the two apart.
    std::ifstream in(fileName, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void WriteBytes(const std::string &fileName, const std::string &bytes)
{
    std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
    out << bytes;
    ASSERT_TRUE(out.good()) << fileName;
}

void MakeFolder(const std::string &path)
{
    ASSERT_EQ(mkdir(path.c_str(), 0755), 0) << path;
}

bool PathExists(const std::string &path)
{
    struct stat status;
    return lstat(path.c_str(), &status) == 0;
}

std::string MakeLog(const std::vector<std::string> &lines)
{
    std::string log = "\xEF\xBB\xBF";
    for (const std::string &line : lines)
        log += line + "\r\n";
    return log;
}

static void AppendBigEndian(std::string *bytes, unsigned value, int width)
{
    for (int shift = (width - 1) * 8; shift >= 0; shift -= 8)
        bytes->push_back((char)((value >> shift) & 0xFF));
}

std::string MakeEntryHeader(char letter, unsigned attributes, unsigned size,
                            unsigned compressedSize, const std::string &name)
{
    std::string header;
    // The length counts the 20 fixed bytes, the name and its NUL: "docs" gives 25, stored as 00
    // 19.
    AppendBigEndian(&header, (unsigned)(20 + name.size() + 1), 2);
    header.push_back(letter);
    header.push_back((char)attributes);
    AppendBigEndian(&header, size, 4);
    AppendBigEndian(&header, compressedSize, 4);
    header.append(8, '\0');
    header += name;
    header.push_back('\0');
    return header;
}

ForceCores::ForceCores(const char *cores)
{
    const char *value = getenv(TEST_CORES_VARIABLE);
    // Keeps an unset variable apart from an empty one, so the destructor can restore either.
    had = value != nullptr;
    saved = had ? value : "";
    if (cores != nullptr)
        setenv(TEST_CORES_VARIABLE, cores, 1);
}

ForceCores::~ForceCores()
{
    if (had)
        setenv(TEST_CORES_VARIABLE, saved.c_str(), 1);
    else
        unsetenv(TEST_CORES_VARIABLE);
}

void SetCores(int cores) { setenv(TEST_CORES_VARIABLE, std::to_string(cores).c_str(), 1); }
