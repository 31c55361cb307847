// Outside text made safe for a terminal: the exact bytes that reach it.
#include "visible.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(VisibleTest, ControlsAndBrokenUtf8BecomeEscapesAndTextKeepsItsForm) {
    struct Case {
        std::string text;
        std::string shown;
    };
    const Case cases[] = {
        {"plain text: 1 + 1 = 2", "plain text: 1 + 1 = 2"},
        {"caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x80\x93 \xF0\x9F\x98\x80"},
        {"\x1B[2J\x1B]0;owned\a", "\\e[2J\\e]0;owned\\a"},  // clear screen, window title, bell
        {"ok\rpassword:", "ok\\rpassword:"},                // a line forged over this one
        {"two\nlines\ttab", "two\\nlines\\ttab"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x7F\x01\x1F", "\\x7f\\x01\\x1f"},
        {"\xC2\x9B"
         "31m",
         "\\u009b31m"},                    // the C1 control CSI
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},  // printable, just past C1
        {"\xFF\xFE", "\\xff\\xfe"},
        {"cut \xE2\x80", "cut \\xe2\\x80"},
        {"\xC0\xAF", "\\xc0\\xaf"},           // overlong
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // surrogate
        {R"(wire \"form\" \\ stays)", R"(wire \"form\" \\ stays)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(heckler::visible(c.text), c.shown);
    }
}

TEST(VisibleTest, NoByteOfAnyInputReachesTheTerminalAsAControl) {
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    for (const char c : heckler::visible(every + every)) {
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_TRUE(byte >= 0x20 && byte != 0x7F) << static_cast<int>(byte);
    }
}

}  // namespace
