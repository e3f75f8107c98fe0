// Helpers for tests that run the packer inside the test process, against
// the testing build of the platform layer.
#ifndef VELMOR_TEST_HARNESS_H
#define VELMOR_TEST_HARNESS_H

#include <string>
#include <vector>

// A fresh temporary folder that is the current directory while it lives;
// the previous directory comes back and the folder is removed afterwards.
struct ScratchFolder {
    std::string path;
    std::string previous;
};
void EnterScratchFolder(ScratchFolder *folder);
void LeaveScratchFolder(ScratchFolder *folder);

// Runs the packer with these arguments (the program name is added), with no
// console, and returns its exit code.
int RunPacker(const std::vector<std::string> &arguments);

// The same with standard output and error open, as a console, but sent to
// /dev/null for the length of the run.
int RunPackerWithConsole(const std::vector<std::string> &arguments);

std::string ReadBytes(const std::string &fileName);
void WriteBytes(const std::string &fileName, const std::string &bytes);
void MakeFolder(const std::string &path);
bool PathExists(const std::string &path);

// "EF BB BF" then each line followed by CR LF: the exact log of a run.
std::string MakeLog(const std::vector<std::string> &lines);

// The processors the platform layer reports, and with them the workers, for
// the life of the record, whatever the pass of the suite; null keeps the
// present count (SetCores changes it later). The count before comes back.
struct ForceCores {
    std::string saved;
    bool had;
    explicit ForceCores(const char *cores);
    ~ForceCores();
};
void SetCores(int cores);

// Big-endian bytes of an entry header, for comparisons.
std::string MakeEntryHeader(char letter, unsigned attributes, unsigned size,
                            unsigned compressedSize, const std::string &name);

#endif
