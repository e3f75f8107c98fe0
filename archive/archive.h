// The archive format, its limits, and the routines that write it.
//
// VELMORED.Z: an 8-byte archive header ("CB", 16-bit entry count, 4 zero
// bytes), then entries back to back. An entry is a 20-byte fixed header, the
// NUL-terminated ANSI name, and for a non-empty file one zlib stream. All
// numbers are big-endian.
#ifndef VELMOR_ARCHIVE_H
#define VELMOR_ARCHIVE_H

#include "velmor.h"

#define ARCHIVE_NAME UTF16("VELMORED.Z")
#define LOG_NAME UTF16("VELMOR.LOG")

#define ARCHIVE_HEADER_BYTES 8
#define ENTRY_FIXED_BYTES 20
#define ENTRY_NAME_AREA 520
#define MAX_NAME_BYTES 253 // the name with its NUL

#define ATTRIBUTE_READ_ONLY 0x01
#define ATTRIBUTE_DIRECTORY 0x10

#define MAX_PACKED_FILES 1000u
#define MAX_FILE_SIZE 0x6400000u
#define MAX_ARCHIVE_SIZE 0x6400000u
// The entry count field holds 16 bits; a run never writes more entries.
#define MAX_ENTRIES 0xFFFFu

// Stores a 32-bit number most significant byte first.
void PutBigEndian32(BYTE *target, DWORD value);

HANDLE CreateArchiveFile(void);
ResultCode WriteArchiveHeader(PackContext *context);
ResultCode BuildEntryHeader(PackContext *context);
ResultCode WriteEntryHeader(PackContext *context);

ResultCode WalkFolder(PackContext *context);
HANDLE NextFolderEntry(HANDLE search, WCHAR *insertionPoint, EntryInfo *entry, WCHAR *path,
                       ResultCode *result);

ResultCode PackFile(PackContext *context);
ResultCode DeflateFileInto(PackContext *context);
// items * size in *bytes, or FALSE when the product is over `largest`.
BOOL MultiplyBlockSize(unsigned items, unsigned size, SIZE_T largest, SIZE_T *bytes);
void *HeapAllocForDeflate(void *opaque, unsigned items, unsigned size);
void HeapFreeForDeflate(void *opaque, void *block);

#endif
