// Tests of the independent archive reader on archives built byte by byte.
#include "archive_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// ---------------------------------------------------------------------------
// Byte builders (independent of the reader)

std::string Hex(std::initializer_list<int> values) {
  // Appends value by value instead of going through a C string, so zero bytes are kept and count
  // towards the length.
  std::string out;
  for (int v : values) out += static_cast<char>(v);
  return out;
}

// Bits above the low 16 are dropped. Be16(25) gives 00 19.
std::string Be16(uint32_t v) { return Hex({int((v >> 8) & 0xFF), int(v & 0xFF)}); }

std::string Be32(uint32_t v) {
  return Hex({int((v >> 24) & 0xFF), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF),
              int(v & 0xFF)});
}

// The four bytes of Be32(0) are the reserved part of the header. The count is whatever the test
// passes in, so it can disagree with the entries on purpose.
std::string ArchiveHeader(uint16_t count) { return Hex({0x43, 0x42}) + Be16(count) + Be32(0); }

// An entry header with the header length computed from the name.
std::string EntryHeader(char letter, uint8_t attributes, uint32_t size,
                        uint32_t compressedSize, const std::string &name) {
  // For "docs" the length is 20 + 4 + 1 = 25. No upper limit is applied, so a name of 253 bytes
  // gives the length 274 that one of the malformed cases needs.
  return Be16(static_cast<uint32_t>(20 + name.size() + 1)) + std::string(1, letter) +
         std::string(1, static_cast<char>(attributes)) + Be32(size) + Be32(compressedSize) +
         std::string(8, '\0') + name + std::string(1, '\0');
}

std::string Compress9(const std::string &data) {
  // compressBound gives an upper limit for the buffer. compress2 then replaces length with the
  // number of bytes really written, and the string is cut to that. Level 9 is what makes the
  // stream begin with 78 DA.
  uLongf length = compressBound(static_cast<uLong>(data.size()));
  std::string out(length, '\0');
  const int result = compress2(reinterpret_cast<Bytef *>(&out[0]), &length,
                               reinterpret_cast<const Bytef *>(data.data()),
                               static_cast<uLong>(data.size()), 9);
  // EXPECT rather than ASSERT, because ASSERT returns without a value and cannot be used in a
  // function that returns a string.
  EXPECT_EQ(result, Z_OK);
  out.resize(length);
  return out;
}

// A file entry with its data.
std::string FileEntry(char letter, uint8_t attributes, const std::string &name,
                      const std::string &data) {
  // An empty file is a header alone with both sizes 0; compressing nothing would still produce a
  // few bytes of stream, which the reader rejects.
  if (data.empty()) return EntryHeader(letter, attributes, 0, 0, name);
  const std::string stream = Compress9(data);
  return EntryHeader(letter, attributes, static_cast<uint32_t>(data.size()),
                     static_cast<uint32_t>(stream.size()), name) +
         stream;
}

std::string FolderEntry(char letter, uint8_t attributes, const std::string &name) {
  // The folder bit is added here, so callers pass only the read-only bit: 0x01 becomes 0x11.
  return EntryHeader(letter, static_cast<uint8_t>(0x10 | attributes), 0, 0, name);
}

// The reference example of the format: folder docs, file docs\a.txt = "hello".
const std::string HELLO = "hello";

std::string HelloStream() { return Compress9(HELLO); }

// The first header lies at 8, the second at 8 + 25 = 33 and the stream at 33 + 31 = 64. The
// offsets in the malformed cases are built on these positions.
std::string WorkedExample() {
  return ArchiveHeader(2) + FolderEntry('A', 0, "docs") + FileEntry('A', 0, "docs\\a.txt", HELLO);
}

// Works on its own copy and overwrites as many bytes as it is given, so the length and all later
// offsets stay the same. The range must lie inside the string for that to hold.
std::string Replace(std::string bytes, size_t at, const std::string &with) {
  bytes.replace(at, with.size(), with);
  return bytes;
}

bool Contains(const std::string &haystack, const std::string &needle) {
  return haystack.find(needle) != std::string::npos;
}

// ---------------------------------------------------------------------------
// Good archives

TEST(ArchiveReader, EmptyArchive) {
  ReadArchive archive;
  std::string error;
  // The header alone is a complete archive: the entry loop has nothing to read, and 0 entries
  // agree with the count of 0.
  ASSERT_TRUE(ReadArchiveBytes(Hex({0x43, 0x42, 0, 0, 0, 0, 0, 0}), &archive, &error)) << error;
  EXPECT_EQ(archive.entryCount, 0);
  EXPECT_TRUE(archive.entries.empty());
}

TEST(ArchiveReader, WorkedExampleExactBytes) {
  const std::string stream = HelloStream();
  const size_t L = stream.size();
  // Six bytes are the 2-byte zlib header and the 4-byte Adler-32; anything shorter could not be a
  // complete stream.
  ASSERT_GE(L, 6u);
  ASSERT_EQ(static_cast<uint8_t>(stream[0]), 0x78);
  ASSERT_EQ(static_cast<uint8_t>(stream[1]), 0xDA);

  // Spelled out byte by byte, field by field.
  std::string bytes = Hex({0x43, 0x42, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // 0
                           0x00, 0x19, 0x41, 0x10,                          // 8
                           0, 0, 0, 0, 0, 0, 0, 0,                          // 12
                           0, 0, 0, 0, 0, 0, 0, 0,                          // 20
                           0x64, 0x6F, 0x63, 0x73, 0x00,                    // 28
                           0x00, 0x1F, 0x41, 0x00,                          // 33
                           0x00, 0x00, 0x00, 0x05}) +                       // 37
                      Be32(static_cast<uint32_t>(L)) +                      // 41
                      std::string(8, '\0') +                                // 45
                      Hex({0x64, 0x6F, 0x63, 0x73, 0x5C, 0x61, 0x2E, 0x74, 0x78, 0x74, 0x00}) +  // 53
                      stream;                                               // 64
  ASSERT_EQ(bytes.size(), 64 + L);
  // Ties the builders to bytes written out by hand. The other tests rely on the builders, so a
  // mistake in them would show here first.
  ASSERT_EQ(bytes, WorkedExample());

  ReadArchive archive;
  std::string error;
  ASSERT_TRUE(ReadArchiveBytes(bytes, &archive, &error)) << error;
  EXPECT_EQ(archive.entryCount, 2);
  ASSERT_EQ(archive.entries.size(), 2u);

  const ReadEntry &docs = archive.entries[0];
  // 0x19 = 25, the 20 fixed bytes plus the four letters of "docs" and the NUL.
  EXPECT_EQ(docs.headerLength, 25);
  EXPECT_EQ(docs.volumeLetter, 'A');
  EXPECT_EQ(docs.attributes, 0x10);
  EXPECT_EQ(docs.size, 0u);
  EXPECT_EQ(docs.compressedSize, 0u);
  EXPECT_EQ(docs.name, "docs");
  EXPECT_EQ(docs.data, "");
  EXPECT_EQ(docs.headerOffset, 8u);

  const ReadEntry &file = archive.entries[1];
  // 0x1F = 31, because "docs\a.txt" has ten characters: 20 + 10 + 1.
  EXPECT_EQ(file.headerLength, 31);
  EXPECT_EQ(file.volumeLetter, 'A');
  EXPECT_EQ(file.attributes, 0x00);
  EXPECT_EQ(file.size, 5u);
  EXPECT_EQ(file.compressedSize, L);
  EXPECT_EQ(file.name, "docs\\a.txt");
  EXPECT_EQ(file.data, "hello");
  // The folder takes no data, so its neighbour starts straight after the header: 8 + 25 = 33.
  EXPECT_EQ(file.headerOffset, 33u);
}

struct GoodCase {
  // Printed when a case fails, since several cases run inside one test.
  const char *what;
  std::string bytes;
  // The number of entries the reader should return, which can be compared without inspecting their
  // contents.
  size_t entries;
};

TEST(ArchiveReader, GoodArchives) {
  const std::string big(300000, 'x');  // several inflate output chunks
  std::string random;
  // A fixed seed gives the same bytes on every run, so a failure can be repeated. The top eight
  // bits of the state are used because the low bits of such a generator repeat after short
  // periods.
  unsigned state = 12345;
  for (int i = 0; i < 100000; ++i) {
    state = state * 1103515245u + 12345u;
    random += static_cast<char>(state >> 24);
  }
  // The checks after the loop pick cases by index (0, 1, 2, 4, 7 and 8), so a new case belongs at
  // the end, or those numbers must be adjusted.
  const std::vector<GoodCase> cases = {
      {"empty file followed at once by the next header",
       ArchiveHeader(2) + FileEntry('B', 0, "empty", "") + FileEntry('B', 0, "x", "1"), 2},
      {"read-only folder and read-only file",
       ArchiveHeader(2) + FolderEntry('C', 0x01, "ro") + FileEntry('C', 0x01, "ro\\f", "data"), 2},
      {"name of 252 bytes, header length 273",
       ArchiveHeader(1) + FileEntry('E', 0, std::string(252, 'n'), "z"), 1},
      {"name of 1 byte, header length 22", ArchiveHeader(1) + FolderEntry('D', 0, "d"), 1},
      {"folder with a non-zero enumerated size",
       ArchiveHeader(1) + EntryHeader('A', 0x10, 4096, 0, "dir"), 1},
      {"non-ASCII name bytes", ArchiveHeader(1) + FileEntry('A', 0, "\xE9t\xE9", "e"), 1},
      {"several roots", ArchiveHeader(3) + FolderEntry('A', 0, "a") + FolderEntry('E', 0, "e") +
                            FileEntry('C', 0, "c", "ccc"), 3},
      {"large compressible file", ArchiveHeader(1) + FileEntry('A', 0, "big", big), 1},
      {"incompressible file", ArchiveHeader(1) + FileEntry('A', 0, "rnd", random), 1},
  };
  // A first pass looks only at acceptance and the number of entries; fields and contents are
  // checked further down for selected cases.
  for (const GoodCase &c : cases) {
    ReadArchive archive;
    std::string error;
    EXPECT_TRUE(ReadArchiveBytes(c.bytes, &archive, &error)) << c.what << ": " << error;
    EXPECT_EQ(archive.entries.size(), c.entries) << c.what;
  }

  // One archive object is reused for several reads, which also relies on each read replacing the
  // entries of the one before.
  ReadArchive archive;
  std::string error;
  ASSERT_TRUE(ReadArchiveBytes(cases[0].bytes, &archive, &error)) << error;
  // The header of "empty" takes 20 + 5 + 1 = 26 bytes and has no data behind it, so the next one
  // starts at 34.
  EXPECT_EQ(archive.entries[1].headerOffset, 8u + 26u);
  EXPECT_EQ(archive.entries[1].data, "1");
  ASSERT_TRUE(ReadArchiveBytes(cases[1].bytes, &archive, &error)) << error;
  // Folder bit and read-only bit together: 0x10 | 0x01.
  EXPECT_EQ(archive.entries[0].attributes, 0x11);
  EXPECT_EQ(archive.entries[1].attributes, 0x01);
  ASSERT_TRUE(ReadArchiveBytes(cases[2].bytes, &archive, &error)) << error;
  // The longest header the format allows: 20 + 252 + 1.
  EXPECT_EQ(archive.entries[0].headerLength, 273);
  ASSERT_TRUE(ReadArchiveBytes(cases[4].bytes, &archive, &error)) << error;
  // The reader returns a folder's size as stored and does not try to find a stream of that length.
  EXPECT_EQ(archive.entries[0].size, 4096u);
  ASSERT_TRUE(ReadArchiveBytes(cases[7].bytes, &archive, &error)) << error;
  // Comparing the whole content shows that the output chunks are joined in order, without gaps or
  // repeats at their borders.
  EXPECT_EQ(archive.entries[0].data, big);
  ASSERT_TRUE(ReadArchiveBytes(cases[8].bytes, &archive, &error)) << error;
  EXPECT_EQ(archive.entries[0].data, random);
}

TEST(ArchiveReader, CountHoldsLow16Bits) {
  std::string body;
  const std::string one = FolderEntry('A', 0, "f");
  // One entry more than 16 bits can count, so the low half of 65537 is 1. Each entry is the
  // smallest possible, 22 bytes, which keeps the archive at about 1.4 MB.
  for (int i = 0; i < 65537; ++i) body += one;
  ReadArchive archive;
  std::string error;
  ASSERT_TRUE(ReadArchiveBytes(ArchiveHeader(1) + body, &archive, &error)) << error;
  EXPECT_EQ(archive.entries.size(), 65537u);
  EXPECT_EQ(archive.entryCount, 1);
  // The same body under a count of 0 is refused, and the entries of the successful read just
  // before must be gone.
  EXPECT_FALSE(ReadArchiveBytes(ArchiveHeader(0) + body, &archive, &error));
  EXPECT_TRUE(archive.entries.empty());
}

// ---------------------------------------------------------------------------
// Malformed archives

struct BadCase {
  // Printed with the actual and the expected text when a case fails.
  const char *what;
  std::string bytes;
  std::string expected;  // must appear in the error text
};

TEST(ArchiveReader, MalformedArchivesAreRejected) {
  // Most cases are this archive with one detail changed, so the detail named in the case is what
  // the reader should stumble over.
  const std::string good = WorkedExample();
  const std::string stream = HelloStream();
  const uint32_t L = static_cast<uint32_t>(stream.size());
  // Offsets in the worked example.
  const size_t FILE_HEADER = 33, DATA = 64;
  // The first offset behind the intact archive, where appended bytes begin.
  const std::string END = "offset " + std::to_string(good.size());

  std::string badAdler = good;
  // The last byte belongs to the Adler-32. The data still inflates to "hello", so the checksum
  // comparison inside zlib is what has to notice.
  badAdler[badAdler.size() - 1] ^= 0x01;
  std::string badDeflate = good;
  // Read from the low end, 0xFF sets the final-block bit and then both bits of the block type.
  badDeflate[DATA + 2] = static_cast<char>(0xFF);  // reserved block type 3

  // The stream cut short by one byte, with the compressed size saying so.
  const std::string shortStream = Replace(good.substr(0, good.size() - 1), FILE_HEADER + 8, Be32(L - 1));
  // One byte after the stream, inside the compressed size.
  const std::string extraInside = Replace(good + "!", FILE_HEADER + 8, Be32(L + 1));
  // A stream at level 6 (78 9C) is not what the format prescribes.
  std::string level6 = good;
  // 78 9C is a valid zlib header, so inflate would accept it; the rejection has to come from the
  // reader's own look at the first two bytes.
  level6[DATA + 1] = static_cast<char>(0x9C);
  // Header length one too large: a second NUL inside the name area.
  const std::string lengthTooLarge =
      ArchiveHeader(1) + Be16(26) + "A" + Hex({0x10}) + Be32(0) + Be32(0) + std::string(8, '\0') +
      std::string("docs\0\0", 6);
  // Header length one too small: the name area ends on 's', not on the NUL.
  const std::string lengthTooSmall = Replace(ArchiveHeader(1) + FolderEntry('A', 0, "docs"), 8, Be16(24));

  // Each expected text is a fragment of the message and mostly includes the offset, so a case
  // passes only if the right check fires at the right place. The count bytes 02 00 read as 512,
  // and "GG" taken as a header length is 0x4747 = 18247. Some inputs appear twice to check two
  // fragments of the same message.
  const std::vector<BadCase> cases = {
      {"empty input", "", "offset 0: archive is 0 bytes"},
      {"7 bytes", Hex({0x43, 0x42, 0, 0, 0, 0, 0}), "offset 0: archive is 7 bytes"},
      {"bad first mark", Replace(good, 0, "c"), "offset 0: archive mark is 63 42"},
      {"bad second mark", Replace(good, 1, "b"), "offset 0: archive mark is 43 62"},
      {"reserved archive byte", Replace(good, 7, "\x01"), "offset 7: reserved byte"},
      {"count too large", Replace(good, 2, Be16(3)), "offset 2: entry count field is 3, but the archive holds 2"},
      {"count too small", Replace(good, 2, Be16(1)), "offset 2: entry count field is 1"},
      {"count in the wrong byte order", Replace(good, 2, Hex({0x02, 0x00})), "offset 2: entry count field is 512"},
      {"archive truncated inside the stream", good.substr(0, good.size() - 1),
       "offset 64: truncated data"},
      {"archive truncated inside a header", good.substr(0, FILE_HEADER + 10), "offset 33: truncated entry header"},
      {"archive truncated after one header byte", good.substr(0, FILE_HEADER + 1), "offset 33: truncated entry header"},
      {"stream truncated, compressed size adjusted", shortStream, "is truncated"},
      {"trailing garbage byte", good + "\x01", END + ": truncated entry header"},
      {"trailing garbage byte names it", good + "\x01", "may be trailing bytes after the last entry"},
      {"trailing zero bytes", good + std::string(40, '\0'), END + ": entry header length 0"},
      {"trailing garbage with the count raised", Replace(good + std::string(3, 'G'), 2, Be16(3)),
       END + ": entry header length 18247"},
      {"a whole extra entry", good + FolderEntry('A', 0, "x"), "offset 2: entry count field is 2, but the archive holds 3"},
      {"header length one too large (NUL inside the name)", lengthTooLarge, "offset 32: NUL inside the entry name"},
      {"header length one too small (no NUL at the end)", lengthTooSmall, "offset 31: entry name is not NUL-terminated"},
      {"header length 21", Replace(good, 8, Be16(21)), "offset 8: entry header length 21"},
      {"header length 274", ArchiveHeader(1) + FolderEntry('A', 0, std::string(253, 'n')),
       "offset 8: entry header length 274"},
      {"header length 0", Replace(good, 8, Be16(0)), "offset 8: entry header length 0"},
      {"letter F", Replace(good, 10, "F"), "offset 10: volume letter 0x46"},
      {"letter @", Replace(good, FILE_HEADER + 2, "@"), "offset 35: volume letter 0x40"},
      {"lower-case letter", Replace(good, 10, "a"), "offset 10: volume letter 0x61"},
      {"attribute 0x20", Replace(good, 11, Hex({0x30})), "offset 11: attributes 0x30"},
      {"attribute 0x02", Replace(good, FILE_HEADER + 3, Hex({0x02})), "offset 36: attributes 0x02"},
      {"entry reserved byte", Replace(good, FILE_HEADER + 19, "\x01"), "offset 52: reserved byte 19"},
      {"folder with compressed size", Replace(good, 16, Be32(1)), "offset 16: folder entry \"docs\" has compressed size 1"},
      {"empty file with compressed size",
       ArchiveHeader(1) + EntryHeader('A', 0, 0, 2, "e") + Hex({0x78, 0xDA}), "offset 16: empty file entry"},
      {"non-empty file with compressed size 0", ArchiveHeader(1) + EntryHeader('A', 0, 5, 0, "f"),
       "offset 16: file entry \"f\" of size 5 has compressed size 0"},
      {"stream header 78 9C", level6, "offset 64: zlib stream begins 78 9C"},
      {"compressed size 1", Replace(good.substr(0, DATA + 1), FILE_HEADER + 8, Be32(1)), "too short"},
      {"Adler-32 wrong", badAdler, "incorrect data check"},
      {"deflate data invalid", badDeflate, "inflate failed"},
      {"size smaller than the data", Replace(good, FILE_HEADER + 4, Be32(4)), "more than the entry's size of 4"},
      {"size larger than the data", Replace(good, FILE_HEADER + 4, Be32(6)), "inflates to 5 bytes, but the entry's size is 6"},
      {"huge size field", Replace(good, FILE_HEADER + 4, Be32(0xFFFFFFFF)), "inflates to 5 bytes"},
      {"stream ends before its compressed size", extraInside, "ends 1 bytes before the end"},
      {"stream ends before its compressed size, offset", extraInside, END + ": zlib stream starting at offset 64"},
  };
  for (const BadCase &c : cases) {
    ReadArchive archive;
    // Puts three dummy entries in place first, so the check for emptiness below proves that a
    // failed read clears what was there.
    archive.entries.resize(3);
    std::string error;
    EXPECT_FALSE(ReadArchiveBytes(c.bytes, &archive, &error)) << c.what;
    // Shows both texts on failure, since a wrong message is as much an error here as a wrongly
    // accepted archive.
    EXPECT_TRUE(Contains(error, c.expected)) << c.what << "\n  error:    " << error
                                             << "\n  expected: " << c.expected;
    EXPECT_TRUE(archive.entries.empty()) << c.what;
    EXPECT_FALSE(ReadArchiveBytes(c.bytes, &archive, nullptr)) << c.what;  // null error is fine
  }
}

// ---------------------------------------------------------------------------
// Files and trees

class TempFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    const char *base = getenv("TMPDIR");
    // An empty TMPDIR is treated like an unset one; otherwise the folder would be created directly
    // below the file system's root.
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/velmor_reader_XXXXXX";
    // mkdtemp replaces the X characters in place, which is why it gets the string's own buffer. If
    // it fails, root_ stays empty, and the lstat in RemoveTree then fails and ends the clean-up at
    // once.
    ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
    root_ = pattern;
  }
  void TearDown() override { RemoveTree(root_); }

  // Deletes depth first, since rmdir accepts only an empty folder. Failures are ignored: this is
  // clean-up and has no bearing on the result of a test.
  static void RemoveTree(const std::string &path) {
    struct stat status;
    // lstat, not stat, so a link to a folder is unlinked as a link and its target is not entered
    // through it. It also copes with dangling links, for which stat would fail.
    if (lstat(path.c_str(), &status) != 0) return;
    if (S_ISDIR(status.st_mode)) {
      // A test may have removed the write permission from a folder, as CompareRichTree does with
      // mode 0555, and its contents could then not be deleted by an ordinary user.
      chmod(path.c_str(), 0700);
      if (DIR *folder = opendir(path.c_str())) {
        // The names are gathered before anything is deleted, so the folder does not change while
        // readdir is going through it.
        std::vector<std::string> names;
        while (struct dirent *item = readdir(folder)) {
          if (strcmp(item->d_name, ".") != 0 && strcmp(item->d_name, "..") != 0) {
            names.push_back(item->d_name);
          }
        }
        closedir(folder);
        for (const std::string &name : names) RemoveTree(path + "/" + name);
      }
      rmdir(path.c_str());
    } else {
      unlink(path.c_str());
    }
  }

  // Only joins the strings and does not look at the disk, so it serves equally for items that are
  // yet to be made or are meant to be missing.
  std::string Path(const std::string &relative) const { return root_ + "/" + relative; }
  // A failed ASSERT leaves just this helper, not the test that called it; the failure is still
  // recorded.
  void MakeFolder(const std::string &relative) { ASSERT_EQ(mkdir(Path(relative).c_str(), 0755), 0); }
  void MakeFile(const std::string &relative, const std::string &contents) {
    // Mode "wb" truncates an existing file and keeps its permission bits, which the comparison
    // tests use to change a file's contents in place.
    FILE *file = fopen(Path(relative).c_str(), "wb");
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(fwrite(contents.data(), 1, contents.size(), file), contents.size());
    // Checked because buffered data may be written only on closing, and a failure to write would
    // first show up here.
    ASSERT_EQ(fclose(file), 0);
  }

  std::string root_;
};

using ArchiveReaderFiles = TempFolder;

TEST_F(ArchiveReaderFiles, ReadArchiveFile) {
  MakeFile("VELMORED.Z", WorkedExample());
  ReadArchive archive;
  std::string error;
  ASSERT_TRUE(ReadArchiveFile(Path("VELMORED.Z"), &archive, &error)) << error;
  ASSERT_EQ(archive.entries.size(), 2u);
  EXPECT_EQ(archive.entries[1].data, "hello");

  // "CB" is a correct mark (43 42), so it is the length of two bytes that fails. The message must
  // carry both the file's name and the offset.
  MakeFile("bad.z", "CB");
  EXPECT_FALSE(ReadArchiveFile(Path("bad.z"), &archive, &error));
  EXPECT_TRUE(Contains(error, "bad.z")) << error;
  EXPECT_TRUE(Contains(error, "offset 0")) << error;

  // Here the name comes from the failed open, not from the prefix put before parse errors.
  EXPECT_FALSE(ReadArchiveFile(Path("missing.z"), &archive, &error));
  EXPECT_TRUE(Contains(error, "missing.z")) << error;
  // A folder is refused as not being a regular file.
  EXPECT_FALSE(ReadArchiveFile(root_, &archive, &error));
}

TEST(ArchiveReaderOrder, NameOrdering) {
  struct Pair {
    const char *first;
    const char *second;
  };
  // The pairs stand alone and do not form one sorted list; each covers one rule of the ordering.
  const std::vector<Pair> inOrder = {
      {"A", "a"},      // tie after upper-casing: plain bytes decide
      {"a", "B"},      // a is compared as A
      {"AB", "Ab"},    {"Ab", "aB"}, {"a", "ab"},  // a prefix comes first
      {"aB", "a_"},    // '_' (0x5F) sorts after every letter
      {"Zed", "_x"},   {"a.txt", "a1"}, {"a1", "aa"},
      {"aa", "a["},    // '[' (0x5B) sorts after 'A'
      {"b", "\xE9"},   // bytes above 0x7F are compared unsigned
  };
  // Each pair is tested in both directions, so a comparison that answers true both ways would not
  // pass.
  for (const Pair &p : inOrder) {
    EXPECT_TRUE(ReadNameLess(p.first, p.second)) << p.first << " < " << p.second;
    EXPECT_FALSE(ReadNameLess(p.second, p.first)) << p.second << " !< " << p.first;
  }
  // Equal names must not sort before each other, as std::sort demands of its comparison.
  EXPECT_FALSE(ReadNameLess("same", "same"));
}

TEST_F(ArchiveReaderFiles, CompareWorkedExampleTree) {
  // "data" is the root and gets no entry of its own; the archive knows only what lies below it.
  MakeFolder("data");
  MakeFolder("data/docs");
  MakeFile("data/docs/a.txt", "hello");
  ReadArchive archive;
  std::string error;
  ASSERT_TRUE(ReadArchiveBytes(WorkedExample(), &archive, &error)) << error;
  EXPECT_TRUE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error)) << error;
  // A trailing slash on the root must not change the result.
  EXPECT_TRUE(CompareArchiveWithTree(archive, {{'A', Path("data") + "/"}}, &error)) << error;

  // Mismatches.
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'B', Path("data")}}, &error));
  // The tree is right but the letter is not, so the very first entry already differs.
  EXPECT_TRUE(Contains(error, "entry #0")) << error;
  // The length is the same, so the size comparison passes and the contents decide: the last
  // letter, at index 4, differs.
  MakeFile("data/docs/a.txt", "hellO");
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error));
  EXPECT_TRUE(Contains(error, "first at byte 4")) << error;
  // Six bytes against a stored size of 5. The size is compared before the contents, and the
  // message says so.
  MakeFile("data/docs/a.txt", "hello!");
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error));
  EXPECT_TRUE(Contains(error, "size 5")) << error;
  // Restores the contents, so that the additional b.txt is the only difference: the tree now gives
  // three items for two entries.
  MakeFile("data/docs/a.txt", "hello");
  MakeFile("data/docs/b.txt", "");
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error));
  EXPECT_TRUE(Contains(error, "docs\\b.txt")) << error;
  // Removed again, because a leftover file would add a second difference to the steps that follow.
  ASSERT_EQ(unlink(Path("data/docs/b.txt").c_str()), 0);
  // Clearing the owner-write bit makes the tree expect 0x01 while the archive still says 0x00.
  ASSERT_EQ(chmod(Path("data/docs/a.txt").c_str(), 0444), 0);
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error));
  EXPECT_TRUE(Contains(error, "attributes 0x00, expected 0x01")) << error;
  ASSERT_EQ(chmod(Path("data/docs/a.txt").c_str(), 0644), 0);
  // The restored tree matches again, which shows that the mismatches above came from the changes
  // and not from something left behind.
  EXPECT_TRUE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error)) << error;
  // A root that does not exist is an error, unlike a folder further down that cannot be opened and
  // merely yields no items.
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("nothing")}}, &error));

  // An archive with an extra entry, or with one missing.
  ASSERT_TRUE(ReadArchiveBytes(ArchiveHeader(3) + FolderEntry('A', 0, "docs") +
                                   FileEntry('A', 0, "docs\\a.txt", HELLO) + FolderEntry('A', 0, "z"),
                               &archive, &error))
      << error;
  // The two shared entries match, so the surplus is noticed only after the position-by-position
  // part.
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error));
  EXPECT_TRUE(Contains(error, "the tree gives only 2")) << error;
  ASSERT_TRUE(ReadArchiveBytes(ArchiveHeader(1) + FolderEntry('A', 0, "docs"), &archive, &error)) << error;
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("data")}}, &error));
  // The reverse case: the folder entry matches, and the file the tree expects next is missing.
  EXPECT_TRUE(Contains(error, "ends after 1 entries")) << error;
}

TEST_F(ArchiveReaderFiles, CompareRichTree) {
  // root1: ordering, read-only items, empty file, links, a FIFO.
  MakeFolder("r1");
  // The names b/B and a/A differ only in case, so the test needs a file system that tells them
  // apart. They exercise the tie-break: "A" before "a", yet both before "B".
  MakeFile("r1/b", "b");
  MakeFile("r1/B", "B");
  MakeFile("r1/a", "small a");
  MakeFile("r1/A", "");
  MakeFile("r1/_x", "underscore");
  MakeFolder("r1/Zed");
  MakeFile("r1/Zed/ro.txt", "read only");
  // This one read-only file is reached three ways: directly, through "link" and through "linkdir".
  // In each case the entry must carry 0x01.
  ASSERT_EQ(chmod(Path("r1/Zed/ro.txt").c_str(), 0444), 0);
  MakeFolder("r1/Zed/empty");
  MakeFolder("r1/locked");
  // A relative target is resolved from the folder that holds the link, here r1.
  ASSERT_EQ(symlink("Zed/ro.txt", Path("r1/link").c_str()), 0);
  // The contents of Zed are expected twice, under its own name and under "linkdir". That is no
  // cycle, since Zed is not above the link.
  ASSERT_EQ(symlink("Zed", Path("r1/linkdir").c_str()), 0);
  // The target does not exist, so an empty file is expected, with the mode of the link itself; on
  // Linux that has the owner-write bit set, hence attributes 0x00.
  ASSERT_EQ(symlink("nowhere", Path("r1/dangling").c_str()), 0);
  // Nothing ever writes to this FIFO, so opening it for reading would hang the test.
  ASSERT_EQ(mkfifo(Path("r1/fifo").c_str(), 0644), 0);
  // A folder without the owner-write bit can still be listed; it is empty, and its entry carries
  // 0x11.
  ASSERT_EQ(chmod(Path("r1/locked").c_str(), 0555), 0);
  // root2: second root, letter C.
  MakeFolder("r2");
  MakeFile("r2/only", "two");

  // First an archive that gets one attribute wrong: "link" leads to a
  // read-only file, so its entry must carry 0x01.
  const std::string linkNotReadOnly =
      ArchiveHeader(15) +
      FileEntry('A', 0, "A", "") + FileEntry('A', 0, "a", "small a") +
      FileEntry('A', 0, "B", "B") + FileEntry('A', 0, "b", "b") +
      FileEntry('A', 0, "dangling", "") + FileEntry('A', 0, "fifo", "") +
      FileEntry('A', 0, "link", "read only") +
      FolderEntry('A', 0, "linkdir") + FolderEntry('A', 0, "linkdir\\empty") +
      FileEntry('A', 0x01, "linkdir\\ro.txt", "read only") +
      FolderEntry('A', 0x01, "locked") +
      FolderEntry('A', 0, "Zed") + FolderEntry('A', 0, "Zed\\empty") +
      FileEntry('A', 0x01, "Zed\\ro.txt", "read only") +
      FileEntry('A', 0, "_x", "underscore");
  ReadArchive archive;
  std::string error;
  // The reader accepts this archive, because a wrong read-only bit is no breach of the format.
  // Only the comparison with the tree can find it.
  ASSERT_TRUE(ReadArchiveBytes(linkNotReadOnly, &archive, &error)) << error;
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("r1")}}, &error));
  // The closing quote and bracket tie the match to "link" itself; "linkdir" would not satisfy it.
  EXPECT_TRUE(Contains(error, "\"link\")")) << error;
  EXPECT_TRUE(Contains(error, "expected 0x01")) << error;

  // Kept without an archive header so that the same 15 entries can be used alone, with a second
  // root behind them, and in a changed order.
  const std::string r1 =
      FileEntry('A', 0, "A", "") + FileEntry('A', 0, "a", "small a") +
      FileEntry('A', 0, "B", "B") + FileEntry('A', 0, "b", "b") +
      FileEntry('A', 0, "dangling", "") + FileEntry('A', 0, "fifo", "") +
      FileEntry('A', 0x01, "link", "read only") +
      FolderEntry('A', 0, "linkdir") + FolderEntry('A', 0, "linkdir\\empty") +
      FileEntry('A', 0x01, "linkdir\\ro.txt", "read only") +
      FolderEntry('A', 0x01, "locked") +
      FolderEntry('A', 0, "Zed") + FolderEntry('A', 0, "Zed\\empty") +
      FileEntry('A', 0x01, "Zed\\ro.txt", "read only") +
      FileEntry('A', 0, "_x", "underscore");
  // The name carries no trace of the second root's folder; only the letter C sets it apart.
  const std::string r2 = FileEntry('C', 0, "only", "two");
  ASSERT_TRUE(ReadArchiveBytes(ArchiveHeader(15) + r1, &archive, &error)) << error;
  EXPECT_TRUE(CompareArchiveWithTree(archive, {{'A', Path("r1")}}, &error)) << error;

  // 15 entries of the first root plus one of the second.
  ASSERT_TRUE(ReadArchiveBytes(ArchiveHeader(16) + r1 + r2, &archive, &error)) << error;
  EXPECT_TRUE(CompareArchiveWithTree(archive, {{'A', Path("r1")}, {'C', Path("r2")}}, &error)) << error;
  // Roots in the other order do not match.
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'C', Path("r2")}, {'A', Path("r1")}}, &error));
  // The tree list now begins with "only" on C, while the archive still begins with "A" on A.
  EXPECT_TRUE(Contains(error, "entry #0")) << error;

  // Swapping two neighbours breaks the order.
  const std::string swapped =
      FileEntry('A', 0, "a", "small a") + FileEntry('A', 0, "A", "") +
      r1.substr(FileEntry('A', 0, "A", "").size() + FileEntry('A', 0, "a", "small a").size());
  // Reading succeeds because the format itself says nothing about order. The swapped pair moves no
  // other entry, as the two together take the same number of bytes either way.
  ASSERT_TRUE(ReadArchiveBytes(ArchiveHeader(15) + swapped, &archive, &error)) << error;
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("r1")}}, &error));
  EXPECT_TRUE(Contains(error, "entry #0")) << error;
}

TEST_F(ArchiveReaderFiles, CompareRefusesLinkCycles) {
  MakeFolder("r");
  MakeFolder("r/sub");
  // The link leads from r/sub up to r, which is the root and therefore the first item in the chain
  // of ancestors.
  ASSERT_EQ(symlink("..", Path("r/sub/up").c_str()), 0);
  ReadArchive archive;
  std::string error;
  // The archive is empty here and plays no part: the walk fails before any entry is compared.
  EXPECT_FALSE(CompareArchiveWithTree(archive, {{'A', Path("r")}}, &error));
  EXPECT_TRUE(Contains(error, "ancestor")) << error;
}

TEST_F(ArchiveReaderFiles, EmptyRoot) {
  MakeFolder("empty");
  ReadArchive archive;
  std::string error;
  // A header with count 0 and nothing behind it.
  ASSERT_TRUE(ReadArchiveBytes(ArchiveHeader(0), &archive, &error)) << error;
  // An empty root expects no entries, as a root is not listed itself.
  EXPECT_TRUE(CompareArchiveWithTree(archive, {{'A', Path("empty")}}, &error)) << error;
  // With no roots the expectation is empty as well, which an empty archive meets.
  EXPECT_TRUE(CompareArchiveWithTree(archive, {}, &error)) << error;
}

}  // namespace
