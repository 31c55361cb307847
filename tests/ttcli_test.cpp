// ttcli's own pieces: JSON strings and the shell's words.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "json.hpp"
#include "words.hpp"

namespace {

TEST(JsonStringTest, EscapesControlsAndQuotesAndReplacesBrokenUtf8) {
    struct Case {
        std::string text;
        std::string json;
    };
    const Case cases[] = {
        {"plain", R"("plain")"},
        {R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td", R"("a\nb\rc\td")"},
        {"\x1B[2J\x01\x7F", R"("\u001b[2J\u0001\u007f")"},
        {std::string("nul\0end", 7), R"("nul\u0000end")"},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        {"\xFF", "\"\xEF\xBF\xBD\""},
        {"cut \xE2\x80", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},                  // overlong
        {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(ttcli::json_string(c.text), c.json);
    }
}

TEST(JsonLineTest, ValuesAsReceivedAreDecoded) {
    const std::string line = ttcli::JsonLine()
                                 .text("event", "messagedeliver")
                                 .value("srcuserid", tt::ParamValue(3))
                                 .value("content", tt::ParamValue(R"(say \"hi\"\n)"))
                                 .value("cmdflood", tt::ParamValue(tt::List{10, 1000}))
                                 .null("channel")
                                 .str();
    EXPECT_EQ(line, R"({"event": "messagedeliver", "srcuserid": 3, "content": "say \"hi\"\n", )"
                    R"("cmdflood": [10, 1000], "channel": null})");
}

TEST(SplitWordsTest, SplitsAsAPosixShell) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string line;
        std::optional<Words> words;
    };
    const Case cases[] = {
        {"say /Lobby/ hello", Words{"say", "/Lobby/", "hello"}},
        {"  tell\talice   hi  ", Words{"tell", "alice", "hi"}},
        {R"(say /Lobby/ "two words")", Words{"say", "/Lobby/", "two words"}},
        {R"(say /Lobby/ 'it''s' "a \"b\" \\ \n")", Words{"say", "/Lobby/", "its", R"(a "b" \ \n)"}},
        {R"(say /Lobby/ 'no \escape "here"')", Words{"say", "/Lobby/", R"(no \escape "here")"}},
        {R"(broadcast two\ words)", Words{"broadcast", "two words"}},
        {R"(a "" '' b)", Words{"a", "", "", "b"}},
        {"x#y # comment", Words{"x#y"}},
        {"# only a comment", Words{}},
        {"", Words{}},
        {R"(say "open)", std::nullopt},
        {"say 'open", std::nullopt},
        {"say trailing\\", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ttcli::split_words(c.line), c.words);
    }
}

}  // namespace
