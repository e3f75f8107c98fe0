// Log text: UTF-8 through a 520-byte area, lines ended by CR LF.
#include <gtest/gtest.h>

#include <string>

#include "velmor.h"
#include "harness.h"
#include "posix_testing.h"

namespace {

std::string LogOf(const std::u16string &text, BOOL addLineEnd)
{
    HANDLE log = CreateFileW(UTF16("log.txt"), GENERIC_READ | GENERIC_WRITE, 0, NULL,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    EXPECT_NE(log, INVALID_HANDLE_VALUE);
    WriteLogText(log, (const WCHAR *)text.c_str(), addLineEnd);
    CloseHandle(log);
    return ReadBytes("log.txt");
}

TEST(LogText, WritesUtf8ThroughTheConversionArea)
{
    ScratchFolder scratch;
    EnterScratchFolder(&scratch);
    std::string twoByteText;
    for (int i = 0; i < 259; i++)
        twoByteText += "\xC3\xA9";
    const struct {
        std::u16string text;
        BOOL addLineEnd;
        std::string logged;
    } CASES[] = {
        {u"plain", TRUE, "plain\r\n"},
        {u"plain", FALSE, "plain"},
        {u"", TRUE, "\r\n"},
        {u"caf\u00E9 \u4E2D \U0001F600", TRUE, "caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80\r\n"},
        // A lone surrogate (a file-name byte that is not UTF-8) shows as U+FFFD.
        {u"bad\xDCFF", FALSE, "bad\xEF\xBF\xBD"},
        // 519 bytes and the NUL fill the area exactly; one more is left out,
        // while the line end still comes.
        {std::u16string(519, u'a'), TRUE, std::string(519, 'a') + "\r\n"},
        {std::u16string(520, u'a'), TRUE, "\r\n"},
        {std::u16string(259, u'\u00E9') + u"a", FALSE, twoByteText + "a"},
        {std::u16string(260, u'\u00E9'), FALSE, ""},
    };
    for (const auto &c : CASES)
        EXPECT_EQ(LogOf(c.text, c.addLineEnd), c.logged);
    EXPECT_EQ(CountOpenHandles(), 0u);
    LeaveScratchFolder(&scratch);
}

} // namespace
