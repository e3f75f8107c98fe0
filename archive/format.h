// The VELMORED.Z format: its layout and the packer's limits, which the
// reader takes as the bounds of a sound archive. The packer (archive.h) and
// the reader (unvelmor/unvelmor.h) both include it; it depends on nothing.
//
// An 8-byte archive header ("CB", a 16-bit entry count, 4 zero bytes), then
// entries back to back: a 20-byte fixed header (header length, volume
// letter, attributes, size, compressed size, 8 zero bytes), the name in the
// packing system's ANSI code page with its NUL, and for a non-empty file one
// zlib stream at level 9. Numbers are big-endian. docs/format.md tells it
// field by field.
#ifndef VELMOR_FORMAT_H
#define VELMOR_FORMAT_H

#define ARCHIVE_HEADER_BYTES 8
#define ENTRY_FIXED_BYTES 20
// The name field, its NUL counted: one byte at least, 252 at most.
#define MIN_NAME_BYTES 2
#define MAX_NAME_BYTES 253
#define MIN_ENTRY_HEADER_BYTES (ENTRY_FIXED_BYTES + MIN_NAME_BYTES)
#define MAX_ENTRY_HEADER_BYTES (ENTRY_FIXED_BYTES + MAX_NAME_BYTES)

// The only attribute bits an entry has.
#define ATTRIBUTE_READ_ONLY 0x01
#define ATTRIBUTE_DIRECTORY 0x10

#define MAX_PACKED_FILES 1000u
#define MAX_FILE_SIZE 0x6400000u    // 104,857,600 bytes
#define MAX_ARCHIVE_SIZE 0x6400000u
// The entry count field holds 16 bits; a run never writes more entries.
#define MAX_ENTRIES 0xFFFFu

#endif
