// The programs' shared text helpers: outside text made safe for a terminal (the exact bytes
// that reach it), the UTF-8 steps under it, and secrets taken out of the environment.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/environment.hpp"
#include "common/utf8.hpp"
#include "common/visible.hpp"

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
        {"\xC2\x85next line", "\\u0085next line"},
        // The bidirectional controls that turn what follows around: U+202A to U+202E and
        // U+2066 to U+2069; the characters next to them stay.
        {"user\xE2\x80\xAEgnp.exe", "user\\u202egnp.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "\\u202a\\u202b\\u202c\\u202d"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        {"\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA",
         "\xE2\x80\xA9\xE2\x80\xAF\xE2\x81\xA5\xE2\x81\xAA"},
        {"\xFF\xFE", "\\xff\\xfe"},
        {"cut \xE2\x80", "cut \\xe2\\x80"},
        {"\xC0\xAF", "\\xc0\\xaf"},           // overlong
        {"\xED\xA0\x80", "\\xed\\xa0\\x80"},  // surrogate
        {R"(wire \"form\" \\ stays)", R"(wire \"form\" \\ stays)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(common::visible(c.text), c.shown);
    }
}

TEST(Utf8StepTest, StepsAreCharactersOrSingleBytesThatAreNotUtf8) {
    struct Case {
        std::string text;
        common::Utf8Step step;
    };
    const Case cases[] = {
        {"a", {1, U'a', true}},
        {std::string(1, '\0'), {1, 0, true}},
        {"\xC3\xA9x", {2, U'\u00E9', true}},
        {"\xC2\x9B", {2, 0x9B, true}},
        {"\xE2\x80\xAE", {3, 0x202E, true}},
        {"\xF0\x9F\x98\x80", {4, 0x1F600, true}},
        {"\xF4\x8F\xBF\xBF", {4, 0x10FFFF, true}},
        {"\xFF", {1, 0xFF, false}},
        {"\xC3", {1, 0xC3, false}},              // cut short
        {"\xC0\xAF", {1, 0xC0, false}},          // overlong
        {"\xED\xA0\x80", {1, 0xED, false}},      // surrogate
        {"\xF4\x90\x80\x80", {1, 0xF4, false}},  // past U+10FFFF
        {"\x80", {1, 0x80, false}},              // a continuation byte alone
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        const common::Utf8Step step = common::utf8_step(c.text);
        EXPECT_EQ(step.length, c.step.length);
        EXPECT_EQ(static_cast<std::uint32_t>(step.code_point),
                  static_cast<std::uint32_t>(c.step.code_point));
        EXPECT_EQ(step.valid, c.step.valid);
    }
}

TEST(EnvironmentTest, ASecretIsOverwrittenWhereItIsStoredAndRemoved) {
    // putenv() keeps the caller's buffer as the entry, as the block that a process starts with
    // is kept: what the call overwrites there is what /proc/PID/environ would show.
    char entry[] = "TTCLI_TEST_SECRET=hunter2";
    ASSERT_EQ(::putenv(entry), 0);  // NOLINT(concurrency-mt-unsafe)
    const auto value = common::take_secret_from_environment("TTCLI_TEST_SECRET");
    EXPECT_EQ(value, std::optional<std::string>("hunter2"));
    EXPECT_EQ(std::getenv("TTCLI_TEST_SECRET"), nullptr);  // NOLINT(concurrency-mt-unsafe)
    // Name and value: not even that the variable was set is left behind.
    EXPECT_EQ(std::string(entry, sizeof entry - 1), std::string(sizeof entry - 1, '\0'));
    EXPECT_EQ(common::take_secret_from_environment("TTCLI_TEST_SECRET"), std::nullopt);
}

TEST(VisibleTest, NoByteOfAnyInputReachesTheTerminalAsAControl) {
    std::string every;
    for (int b = 0; b < 256; ++b)
        every += static_cast<char>(b);
    // And every character that steers a terminal, as UTF-8.
    for (const char32_t c : {0x80U, 0x9FU, 0x202AU, 0x202EU, 0x2066U, 0x2069U}) {
        if (c < 0x800) {
            every += static_cast<char>(0xC0U | (c >> 6U));
        } else {
            every += static_cast<char>(0xE0U | (c >> 12U));
            every += static_cast<char>(0x80U | ((c >> 6U) & 0x3FU));
        }
        every += static_cast<char>(0x80U | (c & 0x3FU));
    }
    const std::string shown = common::visible(every + every);
    for (std::size_t i = 0; i < shown.size();) {
        const common::Utf8Step step = common::utf8_step(std::string_view(shown).substr(i));
        EXPECT_TRUE(step.valid) << i;
        EXPECT_FALSE(common::steers_terminal(step.code_point)) << i;
        i += step.length;
    }
}

}  // namespace
