// The console's line reading and the port answer.
#include "common/console.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Asks `prompts` with `input` waiting on a pipe; gives back the answers and what was printed.
struct Dialogue {
    // One entry for each prompt answered before input ran out, in order.
    std::vector<std::string> answers;
    std::string printed;
    std::string ended;  // the message of EndOfInput, if input ended
};

// The whole input is written and the write end closed before the console reads, so the console
// meets end of input right after the last byte instead of waiting; the input must fit in the
// pipe's buffer, or this write would block.
Dialogue ask_all(const std::string& input, const std::vector<std::string>& prompts) {
    std::array<int, 2> ends{};
    EXPECT_EQ(::pipe(ends.data()), 0);
    EXPECT_EQ(::write(ends[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(ends[1]);
    std::ostringstream out;
    Dialogue result;
    {
        // The console lives in its own block, so it is gone before the read end is closed and the
        // printed text is taken.
        common::Console console(ends[0], out);
        // An EndOfInput stops the asking; the answers gathered so far stay in the result.
        try {
            for (const auto& prompt : prompts)
                result.answers.push_back(console.ask(prompt));
        } catch (const common::EndOfInput& e) {
            result.ended = e.what();
        }
    }
    ::close(ends[0]);
    result.printed = out.str();
    return result;
}

TEST(ConsoleTest, AnswersAreLinesWithoutTheirLineEnd) {
    struct Case {
        const char* input;
        std::vector<std::string> answers;
        const char* ended;
    };
    // A lone \r inside a line and the blanks around it are kept; only the line end goes. A last
    // line without an end is still an answer, and the next prompt then meets the end of input.
    const std::vector<Case> cases = {
        {"a\nb\n", {"a", "b"}, ""},
        {"a\r\nb\r\n", {"a", "b"}, ""},
        {"last line without end",
         {"last line without end"},
         "end of input at the prompt \"second\""},
        {"\n  spaced\t \n", {"", "  spaced\t "}, ""},
        {"in\rner\nx\n", {"in\rner", "x"}, ""},
        {"", {}, "end of input at the prompt \"first\""},
        {"one\n", {"one"}, "end of input at the prompt \"second\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        const Dialogue d = ask_all(c.input, {"first", "second"});
        EXPECT_EQ(d.answers, c.answers);
        EXPECT_EQ(d.ended, c.ended);
        // Every prompt asked is printed as it is, with no line break.
        EXPECT_EQ(d.printed, c.answers.empty() ? "first" : "firstsecond");
    }
}

TEST(ConsoleTest, LongInputIsReadWhole) {
    const std::string long_line(10000, 'x');
    const Dialogue d = ask_all(long_line + "\nshort\n", {"a", "b"});
    EXPECT_EQ(d.answers, (std::vector<std::string>{long_line, "short"}));
}

// Only decimal digits from 1 to 65535 make a port, with blanks around them allowed and leading
// zeros read away, so "007" is 7; a sign, an inner blank, hex, a non-ASCII digit or an overflowing
// number gives none.
TEST(ConsoleTest, PortAnswers) {
    struct Case {
        const char* answer;
        std::optional<std::uint16_t> port;
    };
    const std::vector<Case> cases = {
        {"10333", 10333},
        {" \t10333 ", 10333},
        {"1", 1},
        {"65535", 65535},
        {"007", 7},
        {"", std::nullopt},
        {"  ", std::nullopt},
        {"0", std::nullopt},
        {"65536", std::nullopt},
        {"99999999999999999999999", std::nullopt},
        {"+80", std::nullopt},
        {"-1", std::nullopt},
        {"10 333", std::nullopt},
        {"80a", std::nullopt},
        {"0x50", std::nullopt},
        {"٣", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.answer);
        EXPECT_EQ(common::parse_port(c.answer), c.port);
    }
}

TEST(ConsoleTest, SecretsGetTheSameWireFormAsOtherTexts) {
    // A quote, a backslash, a line feed and a carriage return each get a backslash, the two line
    // ends written as n and r.
    EXPECT_EQ(common::secret_to_wire("p\"a\\s\ns\rx"), "p\\\"a\\\\s\\ns\\rx");
    EXPECT_EQ(common::secret_to_wire(""), "");
}

}  // namespace
