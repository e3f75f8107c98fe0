// Command-line face of the tests' reader, for end-to-end scripts:
//   archive_check ARCHIVE [L=FOLDER ...]
// checks the archive's format and, given roots, that it holds exactly those
// trees. Prints the entry count, or the first problem; exit 0 or 1.
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include "archive_reader.h"

int main(int argc, char **argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: archive_check ARCHIVE [L=FOLDER ...]\n");
        return 2;
    }
    std::vector<std::pair<char, std::string>> roots;
    for (int i = 2; i < argc; i++) {
        std::string root = argv[i];
        if (root.size() < 3 || root[1] != '=') {
            std::fprintf(stderr, "not a root: %s\n", argv[i]);
            return 2;
        }
        roots.emplace_back(root[0], root.substr(2));
    }
    ReadArchive archive;
    std::string error;
    if (!ReadArchiveFile(argv[1], &archive, &error) ||
        (!roots.empty() && !CompareArchiveWithTree(archive, roots, &error))) {
        std::printf("%s\n", error.c_str());
        return 1;
    }
    std::printf("%zu entries\n", archive.entries.size());
    return 0;
}
