// An independent reader for VELMORED.Z archives, for use by the tests.
//
// This is a second implementation of the archive format (headers and the
// zlib stream behind each non-empty file), written without looking at
// or including anything from app/, archive/ or platform/, so that tests can
// check the packer's output against it.
//
// Layout (all numbers big-endian):
//   archive header, 8 bytes: 0x43 0x42, entry count (16 bits), 4 zero bytes;
//   then entries back to back, each an entry header of 20 + n bytes
//   (header length 16, volume letter 8, attributes 8, size 32,
//   compressed size 32, 8 zero bytes, name of n bytes including its NUL),
//   followed for a non-empty file by a zlib stream of compressed-size bytes.
#ifndef VELMOR_TESTS_READER_ARCHIVE_READER_H
#define VELMOR_TESTS_READER_ARCHIVE_READER_H

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Attribute bits of an entry header.
constexpr uint8_t READ_ATTRIBUTE_READ_ONLY = 0x01;
constexpr uint8_t READ_ATTRIBUTE_FOLDER = 0x10;

// Sizes of the fixed parts of the format.
constexpr size_t READ_ARCHIVE_HEADER_SIZE = 8;
constexpr size_t READ_ENTRY_FIXED_SIZE = 20;
constexpr uint16_t READ_MIN_HEADER_LENGTH = 22;   // one name byte and the NUL
constexpr uint16_t READ_MAX_HEADER_LENGTH = 273;  // n = 253

struct ReadEntry {
  uint16_t headerLength = 0;
  char volumeLetter = 0;
  uint8_t attributes = 0;
  uint32_t size = 0;            // as stored; for folders whatever was enumerated
  uint32_t compressedSize = 0;  // as stored
  std::string name;  // raw ANSI bytes, without the NUL, backslash-separated
  std::string data;  // inflated bytes, empty for folders and empty files
  uint64_t headerOffset = 0;  // offset of the entry header in the archive
};

struct ReadArchive {
  uint16_t entryCount = 0;  // the archive header's count field
  std::vector<ReadEntry> entries;
};

// Parses a whole archive held in memory. On success fills *archive and
// returns true. On any violation of the format returns false and puts into
// *error (when not null) a text that names the offending offset (absolute,
// from the start of the archive); *archive is then left cleared.
bool ReadArchiveBytes(const std::string &bytes, ReadArchive *archive,
                      std::string *error);

// Reads the file into memory and parses it with ReadArchiveBytes; a parse
// error is prefixed with the file's name.
bool ReadArchiveFile(const std::string &fileName, ReadArchive *archive,
                     std::string *error);

// Checks that the archive is exactly what packing the given roots (volume
// letter, absolute folder path; in argument order) must give on Linux, for
// trees of ASCII names:
// - one entry per folder and file below each root, none for a root itself;
// - names relative to the root, joined with '\\';
// - the entry's volume letter is the root's letter;
// - attributes 0x10 for folders, 0x00 for files, plus 0x01 when the item's
//   owner-write bit is clear;
// - files: size equal to the file's length and data equal to its contents;
//   folder sizes are not checked (the format stores whatever the
//   enumeration reported);
// - depth-first order, a folder's entry before its contents, the items of a
//   folder sorted by comparing names unit by unit with a-z upper-cased,
//   ties broken by plain byte comparison; "." and ".." skipped;
// - symbolic links are followed; a dangling link, a FIFO, a socket or a
//   device is expected as an empty file (using the mode that stat, or for a
//   dangling link lstat, reports);
// - a folder that cannot be opened is expected to contribute no items.
// Returns false with a description of the first difference in *error.
bool CompareArchiveWithTree(const ReadArchive &archive,
                            const std::vector<std::pair<char, std::string>> &roots,
                            std::string *error);

// The ordering used for the items of one folder: true when a sorts before b.
bool ReadNameLess(const std::string &a, const std::string &b);

#endif  // VELMOR_TESTS_READER_ARCHIVE_READER_H
