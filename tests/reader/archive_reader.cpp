// An independent reader for VELMORED.Z archives; see archive_reader.h.
// Written from the format description only; includes nothing from app/,
// archive/ or platform/.
#include "archive_reader.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// ---------------------------------------------------------------------------
// Small helpers

std::string Format(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Makes two passes over the arguments: the first vsnprintf measures with a null buffer, the second
// writes. A va_list is used up by the pass that reads it, so the second pass needs the copy taken
// beforehand. An empty result or a formatting error (length 0 or negative) yields an empty string.
std::string Format(const char *format, ...) {
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  const int length = vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string text;
  if (length > 0) {
    // The extra byte is room for the NUL that vsnprintf writes at the end; the second resize drops
    // it again so that the string's size equals the text's length.
    text.resize(static_cast<size_t>(length) + 1);
    vsnprintf(&text[0], text.size(), format, again);
    text.resize(static_cast<size_t>(length));
  }
  va_end(again);
  return text;
}

// "offset N: " prefix of every parse error.
std::string AtOffset(uint64_t offset) {
  return Format("offset %llu: ", static_cast<unsigned long long>(offset));
}

// The constant false result lets callers write "return Fail(...)" and report and leave in one
// statement. With a null error pointer the text is dropped.
bool Fail(std::string *error, const std::string &text) {
  if (error != nullptr) *error = text;
  return false;
}

// The cast keeps bytes of 0x80 and above positive where char is signed; without it 0xDA would
// widen to a negative number and break both comparisons and shifts. There is no range check, so
// the caller must know that the position lies inside the string.
uint8_t ByteAt(const std::string &bytes, size_t at) {
  return static_cast<uint8_t>(bytes[at]);
}

// The bytes 00 19 give 0x0019 = 25. The caller must have made sure that two bytes are present from
// this position on.
uint16_t BigEndian16(const std::string &bytes, size_t at) {
  return static_cast<uint16_t>((ByteAt(bytes, at) << 8) | ByteAt(bytes, at + 1));
}

// Each byte is widened to 32 unsigned bits before the shift, because a byte of 0x80 or more
// shifted left by 24 would not fit into a signed int. Needs four bytes from this position on.
uint32_t BigEndian32(const std::string &bytes, size_t at) {
  return (static_cast<uint32_t>(ByteAt(bytes, at)) << 24) |
         (static_cast<uint32_t>(ByteAt(bytes, at + 1)) << 16) |
         (static_cast<uint32_t>(ByteAt(bytes, at + 2)) << 8) |
         static_cast<uint32_t>(ByteAt(bytes, at + 3));
}

// A name for error texts: printable ASCII kept, everything else as \xNN.
std::string Printable(const std::string &name) {
  // The loop variable is unsigned so that byte 0xE9 is seen as 233 and comes out as \xE9. A
  // backslash is itself printable and stays single, so docs\a.txt reads unchanged in messages.
  std::string out;
  for (unsigned char c : name) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      out += Format("\\x%02X", c);
    }
  }
  return out;
}

// ---------------------------------------------------------------------------
// zlib stream

// Inflates the compressedSize bytes at bytes[streamOffset] into *out. The
// stream must begin 0x78 0xDA, end (Z_STREAM_END, Adler-32 checked by zlib)
// exactly at its last byte, and give exactly `size` bytes.
bool InflateStream(const std::string &bytes, size_t streamOffset,
                   uint32_t compressedSize, uint32_t size, std::string *out,
                   std::string *error) {
  // Cleared first so that the early returns below also leave no old contents behind. The caller
  // must have checked that compressedSize bytes really follow streamOffset; nothing here compares
  // them with the length of the archive.
  out->clear();
  if (compressedSize < 2) {
    return Fail(error, AtOffset(streamOffset) +
                           Format("zlib stream of %u bytes is too short to "
                                  "hold its 2-byte header",
                                  compressedSize));
  }
  // Checked here because zlib would not object to other valid headers: 78 9C, for example,
  // inflates just as well but is not what the format prescribes.
  if (ByteAt(bytes, streamOffset) != 0x78 || ByteAt(bytes, streamOffset + 1) != 0xDA) {
    return Fail(error, AtOffset(streamOffset) +
                           Format("zlib stream begins %02X %02X, not 78 DA",
                                  ByteAt(bytes, streamOffset),
                                  ByteAt(bytes, streamOffset + 1)));
  }

  z_stream stream;
  // inflateInit reads the allocator fields and next_in from the structure, so they must be set
  // before the call; null allocators select zlib's own defaults.
  memset(&stream, 0, sizeof stream);
  int result = inflateInit(&stream);
  if (result != Z_OK) {
    return Fail(error, AtOffset(streamOffset) +
                           Format("inflateInit failed with %d", result));
  }
  // The cast is needed because next_in is declared non-const by default; inflate only reads from
  // it. Limiting avail_in to the compressed size keeps zlib from running on into the next entry's
  // header.
  stream.next_in = reinterpret_cast<Bytef *>(
      const_cast<char *>(bytes.data() + streamOffset));
  stream.avail_in = compressedSize;

  // Output grows chunk by chunk so that a corrupt size field cannot make us
  // allocate gigabytes up front; it never grows past `size` + one chunk.
  static const size_t CHUNK = 65536;
  std::vector<unsigned char> chunk(CHUNK);
  std::string failure;
  // Each round offers an empty 64 KiB chunk. Z_OK means more may follow, and the other results
  // leave the loop. A file of 300000 bytes needs at least five rounds, since four chunks hold only
  // 262144.
  for (;;) {
    stream.next_out = chunk.data();
    stream.avail_out = static_cast<uInt>(CHUNK);
    result = inflate(&stream, Z_NO_FLUSH);
    const size_t produced = CHUNK - stream.avail_out;
    if (result == Z_OK || result == Z_STREAM_END) {
      // Tested before the append, so *out never holds more than the size stated in the entry,
      // however much the stream would expand to.
      if (out->size() + produced > size) {
        failure = AtOffset(streamOffset + stream.total_in) +
                  Format("zlib stream starting at offset %llu inflates to "
                         "more than the entry's size of %u bytes",
                         static_cast<unsigned long long>(streamOffset), size);
        break;
      }
      out->append(reinterpret_cast<const char *>(chunk.data()), produced);
    }
    if (result == Z_STREAM_END) break;
    if (result == Z_OK) continue;
    // When the input runs out early, the call that consumes the last byte can still return Z_OK
    // because it made progress. The next call can do nothing and returns Z_BUF_ERROR with avail_in
    // at 0, which is how a truncated stream is told from a damaged one.
    if (result == Z_BUF_ERROR && stream.avail_in == 0) {
      failure = AtOffset(streamOffset + compressedSize) +
                Format("zlib stream starting at offset %llu is truncated: all "
                       "%u bytes of its compressed size were consumed before "
                       "the end of the stream (%lu bytes inflated so far)",
                       static_cast<unsigned long long>(streamOffset),
                       compressedSize, stream.total_out);
    } else {
      failure = AtOffset(streamOffset + stream.total_in) +
                Format("inflate failed with %d (%s) in the zlib stream starting "
                       "at offset %llu",
                       result, stream.msg != nullptr ? stream.msg : "no message",
                       static_cast<unsigned long long>(streamOffset));
    }
    break;
  }
  if (failure.empty()) {
    // The stream has ended properly here, but input may be left over. With one stray byte counted
    // into the compressed size, avail_in is 1 and the offset reported is that of the stray byte.
    if (stream.avail_in != 0) {
      failure = AtOffset(streamOffset + stream.total_in) +
                Format("zlib stream starting at offset %llu ends %u bytes "
                       "before the end of its compressed size of %u bytes",
                       static_cast<unsigned long long>(streamOffset),
                       stream.avail_in, compressedSize);
    } else if (stream.total_out != size) {
      // Only a shortfall can get here, because a surplus already left the loop with a failure. A
      // stream holding "hello" under a stated size of 6 is reported as 5 against 6.
      failure = AtOffset(streamOffset) +
                Format("zlib stream inflates to %lu bytes, but the entry's size "
                       "is %u",
                       stream.total_out, size);
    }
  }
  // Every path after a successful inflateInit passes this call, so the decoder's memory is
  // released on failure as well. The failure texts, including the one that quotes stream.msg, are
  // already built by now.
  inflateEnd(&stream);
  if (!failure.empty()) {
    // Chunks appended before the failure was noticed are thrown away, so a false result comes with
    // empty output.
    out->clear();
    return Fail(error, failure);
  }
  return true;
}

// ---------------------------------------------------------------------------
// One entry

// Parses the entry at bytes[offset]; on success fills *entry and sets *next
// to the offset right behind it.
bool ReadEntryAt(const std::string &bytes, size_t offset, ReadEntry *entry,
                 size_t *next, std::string *error) {
  // The offset must not exceed the size of the archive, or this unsigned subtraction would wrap.
  // The loop in ReadArchiveBytes calls only while offset is below the size, so at least one byte
  // remains.
  const size_t remaining = bytes.size() - offset;
  if (remaining < 2) {
    return Fail(error, AtOffset(offset) +
                           Format("truncated entry header: only %zu byte(s) "
                                  "left, too few for the header length",
                                  remaining));
  }
  const uint16_t headerLength = BigEndian16(bytes, offset);
  // The lower bound matters for the reads that follow: a header of at least 22 bytes covers the 20
  // fixed bytes, one name byte and the NUL.
  if (headerLength < READ_MIN_HEADER_LENGTH || headerLength > READ_MAX_HEADER_LENGTH) {
    return Fail(error, AtOffset(offset) +
                           Format("entry header length %u is outside %u..%u",
                                  headerLength, READ_MIN_HEADER_LENGTH,
                                  READ_MAX_HEADER_LENGTH));
  }
  // Once this has passed, the whole header lies inside the archive, and the field and name
  // accesses below need no range checks of their own.
  if (remaining < headerLength) {
    return Fail(error, AtOffset(offset) +
                           Format("truncated entry header: header length %u "
                                  "but only %zu bytes left",
                                  headerLength, remaining));
  }

  const uint8_t letter = ByteAt(bytes, offset + 2);
  if (letter < 'A' || letter > 'E') {
    return Fail(error, AtOffset(offset + 2) +
                           Format("volume letter 0x%02X is not A..E", letter));
  }
  const uint8_t attributes = ByteAt(bytes, offset + 3);
  // Masks out the two known bits and rejects whatever is left: 0x30 leaves 0x20 and fails, while
  // 0x11, a read-only folder, leaves 0.
  if ((attributes & ~(READ_ATTRIBUTE_FOLDER | READ_ATTRIBUTE_READ_ONLY)) != 0) {
    return Fail(error, AtOffset(offset + 3) +
                           Format("attributes 0x%02X use bits other than 0x10 "
                                  "and 0x01",
                                  attributes));
  }
  const uint32_t size = BigEndian32(bytes, offset + 4);
  const uint32_t compressedSize = BigEndian32(bytes, offset + 8);
  // Covers header bytes 12 to 19. The message gives the position twice, as an absolute offset in
  // the archive and as an index within this header.
  for (size_t i = 12; i < READ_ENTRY_FIXED_SIZE; ++i) {
    if (ByteAt(bytes, offset + i) != 0) {
      return Fail(error, AtOffset(offset + i) +
                             Format("reserved byte %zu of the entry header is "
                                    "0x%02X, not 0",
                                    i, ByteAt(bytes, offset + i)));
    }
  }

  // Name: bytes 20 .. headerLength-1, the last one the NUL, no NUL before it.
  const size_t nameStart = offset + READ_ENTRY_FIXED_SIZE;
  const size_t nameEnd = offset + headerLength - 1;  // position of the NUL
  // Searches the name area without its last byte. If "docs" at offset 8 claims length 26 instead
  // of 25, nameEnd is 33 and the real NUL at 32 is found here; the message then shows the length
  // that NUL would imply, 20 + 4 + 1 = 25.
  for (size_t i = nameStart; i < nameEnd; ++i) {
    if (bytes[i] == '\0') {
      return Fail(error, AtOffset(i) +
                             Format("NUL inside the entry name: header length "
                                    "%u does not equal 20 + strlen(name) + 1 "
                                    "= %zu",
                                    headerLength,
                                    READ_ENTRY_FIXED_SIZE + (i - nameStart) + 1));
    }
  }
  // The opposite error: with length 24 for "docs" at offset 8, nameEnd is 31, which holds the 's'.
  if (bytes[nameEnd] != '\0') {
    return Fail(error, AtOffset(nameEnd) +
                           Format("entry name is not NUL-terminated at the end "
                                  "of its header (header length %u, byte "
                                  "0x%02X where the NUL belongs)",
                                  headerLength, ByteAt(bytes, nameEnd)));
  }

  // The fields are stored before the data checks so that later messages can quote the name. A
  // false return can therefore leave *entry partly filled; *next is set only on the successful
  // paths.
  entry->headerLength = headerLength;
  entry->volumeLetter = static_cast<char>(letter);
  entry->attributes = attributes;
  entry->size = size;
  entry->compressedSize = compressedSize;
  entry->name.assign(bytes, nameStart, nameEnd - nameStart);
  entry->data.clear();
  entry->headerOffset = offset;

  const size_t dataOffset = offset + headerLength;
  // Must come before the tests on size: a folder may carry a non-zero size such as 4096 and would
  // otherwise be taken for a file whose stream is absent.
  if ((attributes & READ_ATTRIBUTE_FOLDER) != 0) {
    // A folder's size field holds whatever the enumeration reported; only
    // the compressed size is fixed.
    if (compressedSize != 0) {
      return Fail(error, AtOffset(offset + 8) +
                             Format("folder entry \"%s\" has compressed size "
                                    "%u, not 0",
                                    Printable(entry->name).c_str(),
                                    compressedSize));
    }
    *next = dataOffset;
    return true;
  }
  // An empty file has no zlib stream at all, so the next header follows at once.
  if (size == 0) {
    if (compressedSize != 0) {
      return Fail(error, AtOffset(offset + 8) +
                             Format("empty file entry \"%s\" has compressed "
                                    "size %u, not 0",
                                    Printable(entry->name).c_str(),
                                    compressedSize));
    }
    *next = dataOffset;
    return true;
  }
  // Caught here for a message that names the entry and its size; further down it would show up
  // merely as a zlib stream that is too short.
  if (compressedSize == 0) {
    return Fail(error, AtOffset(offset + 8) +
                           Format("file entry \"%s\" of size %u has compressed "
                                  "size 0",
                                  Printable(entry->name).c_str(), size));
  }
  // dataOffset cannot exceed the size, since the header was found to fit, so the subtraction does
  // not wrap. Adding compressedSize to the offset instead could overflow where size_t has 32 bits.
  if (compressedSize > bytes.size() - dataOffset) {
    return Fail(error, AtOffset(dataOffset) +
                           Format("truncated data: file entry \"%s\" has "
                                  "compressed size %u but only %zu bytes "
                                  "follow its header",
                                  Printable(entry->name).c_str(), compressedSize,
                                  bytes.size() - dataOffset));
  }
  std::string inflateError;
  if (!InflateStream(bytes, dataOffset, compressedSize, size, &entry->data,
                     &inflateError)) {
    // InflateStream knows offsets only, so the name of the file is added at this level.
    return Fail(error, inflateError + Format(" (file entry \"%s\")",
                                             Printable(entry->name).c_str()));
  }
  *next = dataOffset + compressedSize;
  return true;
}

// ---------------------------------------------------------------------------
// Tree walk for CompareArchiveWithTree

struct ExpectedItem {
  // One item stands for one entry the archive must hold, and the items are kept in archive order.
  // The name matches the entry's stored name byte for byte, while path keeps its slashes for use
  // with the file system. The contents stay empty for folders, dangling links and special files.
  char letter = 0;
  std::string name;    // relative, backslash-separated
  std::string path;    // full POSIX path, for error texts
  bool folder = false;
  bool readOnly = false;
  std::string data;    // file contents
};

// Serves both the archive itself and the files of the tree it is compared with. After a read error
// *contents may hold the part read so far, so callers must go by the result.
bool ReadWholeFile(const std::string &path, std::string *contents,
                   std::string *error) {
  contents->clear();
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail(error, Format("cannot open %s: %s", path.c_str(), strerror(errno)));
  }
  char buffer[65536];
  for (;;) {
    // A read may return fewer bytes than asked for without being at the end; only 0 means end of
    // file. EINTR is retried, and the bytes already appended stay valid.
    const ssize_t got = read(fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so the reason for the failed read is kept first.
      const int saved = errno;
      close(fd);
      return Fail(error, Format("cannot read %s: %s", path.c_str(), strerror(saved)));
    }
    if (got == 0) break;
    contents->append(buffer, static_cast<size_t>(got));
  }
  close(fd);
  return true;
}

// The device belongs to the identity because inode numbers are unique only within one file system,
// and a tree may span several.
struct FolderId {
  dev_t device;
  ino_t inode;
};

// Appends the items below one folder in depth-first order, calling itself for subfolders. The
// ancestors list holds the chain from the root down to this folder, this folder included; the
// caller pushes it beforehand and pops it afterwards. False means that the tree could not be
// turned into an expectation, not that the archive differs.
bool WalkTree(char letter, const std::string &folderPath,
              const std::string &relativePrefix, std::vector<FolderId> *ancestors,
              std::vector<ExpectedItem> *items, std::string *error) {
  // Names are collected and the folder closed before any recursion, so a deep tree does not pile
  // up open directory handles.
  std::vector<std::string> names;
  DIR *folder = opendir(folderPath.c_str());
  if (folder == nullptr) return true;  // cannot be enumerated: no items
  while (struct dirent *item = readdir(folder)) {
    const std::string name = item->d_name;
    if (name == "." || name == "..") continue;
    names.push_back(name);
  }
  closedir(folder);
  // readdir gives names in no defined order, so the order of the archive comes from this sort
  // alone.
  std::sort(names.begin(), names.end(), ReadNameLess);

  for (const std::string &name : names) {
    ExpectedItem expected;
    expected.letter = letter;
    // The prefix is empty only directly below a root, which keeps a leading backslash out of the
    // names: "docs" at the top, "docs\a.txt" one level down.
    expected.name = relativePrefix.empty() ? name : relativePrefix + "\\" + name;
    expected.path = folderPath;
    // A root may be given with or without a trailing slash; both lead to the same paths.
    if (expected.path.empty() || expected.path.back() != '/') expected.path += '/';
    expected.path += name;

    struct stat status;
    // stat follows links, so a link to a file or folder is treated like its target, including the
    // target's mode. If that fails, lstat describes the link itself, and failure there too ends
    // the walk with an error.
    if (stat(expected.path.c_str(), &status) != 0) {
      // A dangling (or looping) symbolic link: an empty file.
      if (lstat(expected.path.c_str(), &status) != 0) {
        return Fail(error, Format("cannot stat %s: %s", expected.path.c_str(),
                                  strerror(errno)));
      }
      expected.readOnly = (status.st_mode & S_IWUSR) == 0;
      items->push_back(expected);
      continue;
    }
    // Looks at the mode bit rather than asking whether this process may write, so the result does
    // not depend on the user running the tests.
    expected.readOnly = (status.st_mode & S_IWUSR) == 0;
    if (S_ISDIR(status.st_mode)) {
      // Only the chain above is searched, not all folders seen so far. A folder reached twice,
      // once directly and once through a link beside it, is legitimately walked twice; a link back
      // to its own parent would never end and is refused.
      for (const FolderId &ancestor : *ancestors) {
        if (ancestor.device == status.st_dev && ancestor.inode == status.st_ino) {
          return Fail(error, Format("%s leads back to one of its own ancestor "
                                    "folders; the packer's result is not "
                                    "defined for such a tree",
                                    expected.path.c_str()));
        }
      }
      expected.folder = true;
      const std::string childPath = expected.path;
      const std::string childPrefix = expected.name;
      // Pushed before the recursion so that the folder's entry stands ahead of its contents.
      items->push_back(expected);
      ancestors->push_back(FolderId{status.st_dev, status.st_ino});
      const bool ok = WalkTree(letter, childPath, childPrefix, ancestors, items, error);
      // Popped before the result is examined, so the chain is back to its former state on failure
      // too.
      ancestors->pop_back();
      if (!ok) return false;
    } else if (S_ISREG(status.st_mode)) {
      if (!ReadWholeFile(expected.path, &expected.data, error)) return false;
      items->push_back(expected);
    } else {
      // FIFO, socket, device: an empty file; never opened.
      items->push_back(expected);
    }
  }
  return true;
}

// The index counts from 0, so the first entry after the archive header is #0.
std::string DescribeEntry(size_t index, const ReadEntry &entry) {
  return Format("entry #%zu (offset %llu, %c, \"%s\")", index,
                static_cast<unsigned long long>(entry.headerOffset),
                entry.volumeLetter, Printable(entry.name).c_str());
}

std::string DescribeExpected(const ExpectedItem &item) {
  return Format("%s %c \"%s\" (%s)", item.folder ? "folder" : "file", item.letter,
                Printable(item.name).c_str(), item.path.c_str());
}

}  // namespace

// ---------------------------------------------------------------------------
// Public routines

bool ReadNameLess(const std::string &a, const std::string &b) {
  // Three keys in turn: the first differing byte after upper-casing, then the length, then the raw
  // bytes. "a_" comes after "aB" because '_' (0x5F) is greater than 'B' (0x42), though it is less
  // than 'b'. WalkTree relies on this being a strict order for std::sort.
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    unsigned char ua = static_cast<unsigned char>(a[i]);
    unsigned char ub = static_cast<unsigned char>(b[i]);
    // Only a to z are folded, independent of the locale; a byte such as 0xE9 is compared as it
    // stands.
    if (ua >= 'a' && ua <= 'z') ua = static_cast<unsigned char>(ua - 'a' + 'A');
    if (ub >= 'a' && ub <= 'z') ub = static_cast<unsigned char>(ub - 'a' + 'A');
    if (ua != ub) return ua < ub;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  // Reached by names that differ at most in case: "AB" precedes "Ab" because 0x42 is less than
  // 0x62. Equal names give false.
  return memcmp(a.data(), b.data(), a.size()) < 0;
}

bool ReadArchiveBytes(const std::string &bytes, ReadArchive *archive,
                      std::string *error) {
  // Cleared before the first check, and the entries are gathered in a local list until all checks
  // have passed, so a failure cannot expose old or half-read entries.
  archive->entryCount = 0;
  archive->entries.clear();
  if (bytes.size() < READ_ARCHIVE_HEADER_SIZE) {
    return Fail(error, AtOffset(0) +
                           Format("archive is %zu bytes long, shorter than its "
                                  "8-byte header",
                                  bytes.size()));
  }
  if (ByteAt(bytes, 0) != 0x43 || ByteAt(bytes, 1) != 0x42) {
    return Fail(error, AtOffset(0) +
                           Format("archive mark is %02X %02X, not 43 42",
                                  ByteAt(bytes, 0), ByteAt(bytes, 1)));
  }
  for (size_t i = 4; i < READ_ARCHIVE_HEADER_SIZE; ++i) {
    if (ByteAt(bytes, i) != 0) {
      return Fail(error, AtOffset(i) +
                             Format("reserved byte of the archive header is "
                                    "0x%02X, not 0",
                                    ByteAt(bytes, i)));
    }
  }
  const uint16_t entryCount = BigEndian16(bytes, 2);

  std::vector<ReadEntry> entries;
  size_t offset = READ_ARCHIVE_HEADER_SIZE;
  // Runs to the end of the data instead of counting to the header's field, because that field
  // holds only the low 16 bits. An accepted entry takes at least 22 bytes, so the offset always
  // advances.
  while (offset < bytes.size()) {
    ReadEntry entry;
    size_t next = 0;
    std::string entryError;
    if (!ReadEntryAt(bytes, offset, &entry, &next, &entryError)) {
      std::string text = entryError + Format(" [entry #%zu, header at offset %zu]",
                                             entries.size(), offset);
      // When as many entries as the header announces have already been read, modulo 65536, the
      // bytes at this offset are probably not an entry at all. One stray byte after a two-entry
      // archive gets this hint.
      if ((entries.size() & 0xFFFF) == entryCount) {
        text += Format("; the archive header counts %u entries, all of which "
                       "were read before this offset, so these may be "
                       "trailing bytes after the last entry",
                       entryCount);
      }
      return Fail(error, text);
    }
    entries.push_back(std::move(entry));
    offset = next;
  }

  // 65537 entries give 65537 & 0xFFFF = 1, so a count field of 1 is correct for them.
  if ((entries.size() & 0xFFFF) != entryCount) {
    return Fail(error, AtOffset(2) +
                           Format("entry count field is %u, but the archive "
                                  "holds %zu entries (low 16 bits: %zu)",
                                  entryCount, entries.size(),
                                  entries.size() & 0xFFFF));
  }
  archive->entryCount = entryCount;
  archive->entries = std::move(entries);
  return true;
}

bool ReadArchiveFile(const std::string &fileName, ReadArchive *archive,
                     std::string *error) {
  // Repeated here because the file may fail to open before ReadArchiveBytes gets to clear
  // anything.
  archive->entryCount = 0;
  archive->entries.clear();
  std::string bytes;
  std::string readError;
  struct stat status;
  // Keeps a folder from failing later with a less direct read error, and a FIFO from blocking in
  // open. If stat itself fails, the open below reports the reason.
  if (stat(fileName.c_str(), &status) == 0 && !S_ISREG(status.st_mode)) {
    return Fail(error, Format("%s is not a regular file", fileName.c_str()));
  }
  if (!ReadWholeFile(fileName, &bytes, &readError)) return Fail(error, readError);
  std::string parseError;
  if (!ReadArchiveBytes(bytes, archive, &parseError)) {
    return Fail(error, fileName + ": " + parseError);
  }
  return true;
}

bool CompareArchiveWithTree(const ReadArchive &archive,
                            const std::vector<std::pair<char, std::string>> &roots,
                            std::string *error) {
  // Builds the complete expectation first and then compares position by position, stopping at the
  // first difference.
  std::vector<ExpectedItem> expected;
  for (const auto &root : roots) {
    struct stat status;
    if (stat(root.second.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) {
      return Fail(error, Format("root %c=%s is not a folder", root.first,
                                root.second.c_str()));
    }
    // The root starts the chain, so a link leading back to the root itself is recognised as a
    // cycle.
    std::vector<FolderId> ancestors{FolderId{status.st_dev, status.st_ino}};
    // All roots append to the same list, which makes the order of the arguments part of the
    // expectation.
    if (!WalkTree(root.first, root.second, "", &ancestors, &expected, error)) {
      return false;
    }
  }

  const std::vector<ReadEntry> &entries = archive.entries;
  // The shared part is compared before the lengths, so a missing or additional entry in the middle
  // is reported where it occurs, not just as a differing total.
  const size_t common = std::min(expected.size(), entries.size());
  for (size_t i = 0; i < common; ++i) {
    const ExpectedItem &want = expected[i];
    const ReadEntry &got = entries[i];
    const std::string where = DescribeEntry(i, got);
    if (got.volumeLetter != want.letter || got.name != want.name) {
      return Fail(error, where + ": expected " + DescribeExpected(want) +
                             " at this position");
    }
    uint8_t attributes = want.folder ? READ_ATTRIBUTE_FOLDER : 0;
    if (want.readOnly) attributes |= READ_ATTRIBUTE_READ_ONLY;
    if (got.attributes != attributes) {
      return Fail(error, where + Format(": attributes 0x%02X, expected 0x%02X for ",
                                        got.attributes, attributes) +
                             DescribeExpected(want));
    }
    if (want.folder) {
      if (got.compressedSize != 0 || !got.data.empty()) {
        return Fail(error, where + ": folder entry carries data");
      }
      continue;  // folder sizes are whatever was enumerated
    }
    if (got.size != want.data.size()) {
      return Fail(error, where + Format(": size %u, but %s holds %zu bytes",
                                        got.size, want.path.c_str(),
                                        want.data.size()));
    }
    if (got.data != want.data) {
      size_t at = 0;
      // Stops at the first unequal byte, or at the end of the shorter one if it is a prefix of the
      // other: "hello" against "hellO" gives 4.
      while (at < got.data.size() && at < want.data.size() &&
             got.data[at] == want.data[at]) {
        ++at;
      }
      return Fail(error, where + Format(": inflated data (%zu bytes) differs "
                                        "from %s (%zu bytes) first at byte %zu",
                                        got.data.size(), want.path.c_str(),
                                        want.data.size(), at));
    }
  }
  // All shared positions matched, so the first surplus entry sits at index expected.size(), which
  // exists because the archive has more.
  if (entries.size() > expected.size()) {
    return Fail(error, DescribeEntry(expected.size(), entries[expected.size()]) +
                           Format(": the archive holds %zu entries, but the "
                                  "tree gives only %zu",
                                  entries.size(), expected.size()));
  }
  if (expected.size() > entries.size()) {
    return Fail(error, Format("the archive ends after %zu entries; expected "
                              "next: ",
                              entries.size()) +
                           DescribeExpected(expected[entries.size()]) +
                           Format(" (%zu entries expected in all)", expected.size()));
  }
  // ReadArchiveBytes has already compared the count with its own entries; this covers a
  // ReadArchive filled in some other way.
  if (archive.entryCount != (expected.size() & 0xFFFF)) {
    return Fail(error, Format("entry count field is %u, expected %zu",
                              archive.entryCount, expected.size() & 0xFFFF));
  }
  return true;
}
