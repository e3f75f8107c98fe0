// Entry headers, byte for byte.
#include <gtest/gtest.h>

#include <string>

#include "archive.h"
#include "harness.h"

namespace {

// A context whose relative name is `name` (ASCII, '/'-separated as the
// walk leaves it on this system).
void PrepareContext(PackContext *context, char letter, DWORD flags, DWORD size,
                    const std::string &name)
{
    memset(context, 0, sizeof *context);
    context->volumeLetter = (DWORD)letter;
    context->entry.flags = flags;
    context->entry.sizeLow = size;
    lstrcpyW(context->path, UTF16("\\\\?\\/root/"));
    context->relativeName = context->path + lstrlenW(context->path);
    for (size_t i = 0; i < name.size(); i++)
        context->relativeName[i] = (WCHAR)(unsigned char)name[i];
}

std::string HeaderBytes(const PackContext &context)
{
    return std::string((const char *)context.header, context.headerLength);
}

TEST(EntryHeader, BuildsTheHeadersOfTheReferenceTree)
{
    PackContext context;
    PrepareContext(&context, 'A', ENTRY_DIRECTORY, 0, "docs");
    ASSERT_EQ(BuildEntryHeader(&context), RESULT_OK);
    EXPECT_EQ(HeaderBytes(context), std::string("\x00\x19\x41\x10\x00\x00\x00\x00\x00\x00\x00\x00"
                                                "\x00\x00\x00\x00\x00\x00\x00\x00"
                                                "docs\x00",
                                                25));

    // A file's compressed size is filled in later, when it is known.
    PrepareContext(&context, 'A', ENTRY_FILE, 5, "docs/a.txt");
    ASSERT_EQ(BuildEntryHeader(&context), RESULT_OK);
    EXPECT_EQ(HeaderBytes(context), std::string("\x00\x1F\x41\x00\x00\x00\x00\x05\x00\x00\x00\x00"
                                                "\x00\x00\x00\x00\x00\x00\x00\x00"
                                                "docs\\a.txt\x00",
                                                31));
}

TEST(EntryHeader, SetsTheAttributeByteFromTheFlags)
{
    const struct {
        DWORD flags;
        BYTE attributes;
    } CASES[] = {
        {ENTRY_FILE, 0x00},
        {ENTRY_FILE | ENTRY_READ_ONLY, 0x01},
        {ENTRY_DIRECTORY, 0x10},
        {ENTRY_DIRECTORY | ENTRY_READ_ONLY, 0x11},
    };
    for (const auto &c : CASES) {
        PackContext context;
        PrepareContext(&context, 'E', c.flags, 0x01020304, "x");
        ASSERT_EQ(BuildEntryHeader(&context), RESULT_OK);
        EXPECT_EQ(context.header[3], c.attributes) << std::hex << c.flags;
        EXPECT_EQ(context.header[2], 'E');
        EXPECT_EQ(std::string((const char *)context.header + 4, 4), "\x01\x02\x03\x04");
    }
}

TEST(EntryHeader, AcceptsNamesUpTo252BytesAndRefusesLonger)
{
    PackContext context;
    PrepareContext(&context, 'A', ENTRY_FILE, 0, std::string(252, 'n'));
    ASSERT_EQ(BuildEntryHeader(&context), RESULT_OK);
    EXPECT_EQ(context.headerLength, 273u);
    EXPECT_EQ(context.header[0], 0x01);
    EXPECT_EQ(context.header[1], 0x11);

    PrepareContext(&context, 'A', ENTRY_FILE, 0, std::string(253, 'n'));
    EXPECT_EQ(BuildEntryHeader(&context), RESULT_TOO_MANY_OR_TOO_LARGE);

    // Longer than the whole name area: refused, nothing written past it.
    PrepareContext(&context, 'A', ENTRY_FILE, 0, std::string(510, 'n'));
    EXPECT_EQ(BuildEntryHeader(&context), RESULT_TOO_MANY_OR_TOO_LARGE);
}

TEST(EntryHeader, ConvertsNamesToTheAnsiCodePage)
{
    // Separators become backslashes; a backslash inside a name cannot pass
    // for one; 1252 characters map exactly, others to their best fit or "_".
    const struct {
        std::u16string name;
        std::string stored;
    } CASES[] = {
        {u"a/b/c", "a\\b\\c"},
        {u"back\\slash", "back_slash"},
        {u"caf\u00E9 \u20AC", "caf\xE9 \x80"},
        {u"\u4E2D\u6587", "__"},
        // Best fits, except those that would turn into a separator.
        {u"\u0101\u0141\uFF21", "aLA"},
        {u"a\uFF3Cb\u2216c", "a_b_c"},
    };
    for (const auto &c : CASES) {
        PackContext context;
        PrepareContext(&context, 'B', ENTRY_FILE, 0, "");
        lstrcpyW(context.relativeName, (const WCHAR *)c.name.c_str());
        ASSERT_EQ(BuildEntryHeader(&context), RESULT_OK);
        EXPECT_EQ(std::string((const char *)context.header + 20), c.stored);
        // `path` itself keeps the name as found, to be opened afterwards.
        EXPECT_EQ(std::u16string((const char16_t *)context.relativeName), c.name);
    }
}

TEST(DeflateAllocator, RefusesBlocksWhoseSizeWouldWrap)
{
    // zlib asks for items * size bytes in unsigned ints; the product must
    // not wrap to a small block where SIZE_T is 32 bits wide. That width is
    // passed here as the limit, so this host checks the 32-bit case too.
    const SIZE_T LARGEST_32 = 0xFFFFFFFF;
    const struct {
        unsigned items, size;
        SIZE_T largest;
        BOOL fits;
        SIZE_T bytes;
    } CASES[] = {
        {0xFFFF, 0x10001, LARGEST_32, TRUE, 0xFFFFFFFF},
        {0x10001, 0xFFFF, LARGEST_32, TRUE, 0xFFFFFFFF},
        {0x10000, 0x10000, LARGEST_32, FALSE, 0},
        {0x80000000, 2, LARGEST_32, FALSE, 0},
        {0xFFFFFFFF, 0xFFFFFFFF, LARGEST_32, FALSE, 0},
        {0, 0xFFFFFFFF, LARGEST_32, TRUE, 0},
        {0xFFFFFFFF, 0, LARGEST_32, TRUE, 0},
        {1, 5, 4, FALSE, 0},
        {1, 4, 4, TRUE, 4},
        {0x10000, 0x10000, (SIZE_T)-1, sizeof(SIZE_T) > 4, (SIZE_T)0x10000 * 0x10000},
    };
    for (const auto &c : CASES) {
        SIZE_T bytes = 0;
        EXPECT_EQ(MultiplyBlockSize(c.items, c.size, c.largest, &bytes), c.fits)
            << c.items << " x " << c.size;
        if (c.fits) {
            EXPECT_EQ(bytes, c.bytes) << c.items << " x " << c.size;
        }
    }
}

} // namespace
