#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "tt/codec.hpp"
#include "tt/errors.hpp"
#include "tt/line_writer.hpp"

namespace {

using tt::List;
using tt::ParamMap;
using tt::ParamValue;

struct ParseCase {
    std::string line;
    std::string event;
    ParamMap params;
};

// The key order of a ParamMap is part of what parsing promises, so compare entry by entry.
void expect_same_entries(const ParamMap& actual, const ParamMap& expected) {
    ASSERT_EQ(actual.size(), expected.size());
    auto a = actual.begin();
    for (const auto& [key, value] : expected) {
        EXPECT_EQ(a->first, key);
        EXPECT_EQ(a->second, value) << "key " << key << " holds " << a->second.str();
        ++a;
    }
}

TEST(ParseTest, Examples) {
    const std::vector<ParseCase> cases = {
        {"messagedeliver type=2 srcuserid=5 chanid=1 content=\"good bie!\"\r\n",
         "messagedeliver",
         {{"type", 2}, {"srcuserid", 5}, {"chanid", 1}, {"content", "good bie!"}}},
        {R"(addchannel chanid=3 channel="/" topic="say \"hi\"")",
         "addchannel",
         {{"chanid", 3}, {"channel", "/"}, {"topic", R"(say \"hi\")"}}},
        {R"(sample ids=[1,2,3] none=[] names=["a b","c"] nested=[[1,2],[3]] tail=[1,])",
         "sample",
         {{"ids", List{1, 2, 3}},
          {"none", List{}},
          {"names", List{"\"a b\"", "\"c\""}},
          {"nested", List{1, "2]", "[3"}},
          {"tail", List{1, ""}}}},
        {"sample id=007 n=-1 s=\"123\" e= a=b=c",
         "sample",
         {{"id", 7}, {"n", "-1"}, {"s", "123"}, {"e", ""}, {"a", "b=c"}}},
        // Escapes: a backslash escapes the character after it, so an escaped backslash
        // before a quote leaves that quote free to close the text.
        {R"(x a="abc\\" b=1)", "x", {{"a", R"(abc\\)"}, {"b", 1}}},
        {R"(x a="\\\"" b=1)", "x", {{"a", R"(\\\")"}, {"b", 1}}},
        {R"(x a=\"b c=1)", "x", {{"a", R"(\"b)"}, {"c", 1}}},
        // A quote never closed runs to the end of the line.
        {R"(x a="open b=1)", "x", {{"a", R"("open b=1)"}}},
        // Blank lines and lone events.
        {"\r\n", "", {}},
        {"", "", {}},
        {"pong\r\n", "pong", {}},
        // A tab separates nothing; bare words and empty tokens are skipped.
        {"x a=1\tb=2", "x", {{"a", "1\tb=2"}}},
        {"x  a=1 bare b=2 ", "x", {{"a", 1}, {"b", 2}}},
        // Duplicate keys keep the first place and the last value.
        {"x k=1 k=2 j=3 k=4", "x", {{"k", 4}, {"j", 3}}},
        // Quotes only, brackets only.
        {R"(x a=")", "x", {{"a", ""}}},
        {R"(x b="" c=[]] d=[[[ e=][)", "x", {{"b", ""}, {"c", List{}}, {"d", "[[["}, {"e", "]["}}},
        // Past 64 bits a number stays text; the largest int64 still is a number.
        {"x big=123456789012345678901234567890 max=9223372036854775807",
         "x",
         {{"big", "123456789012345678901234567890"}, {"max", INT64_MAX}}},
        {"x l=[99999999999999999999,-2]", "x", {{"l", List{"99999999999999999999", "-2"}}}},
        {"x over=9223372036854775808 zeros=000000000000000000000042",
         "x",
         {{"over", "9223372036854775808"}, {"zeros", 42}}},
        {"x key=\"\"value\"\"", "x", {{"key", "\"value\""}}},
        {"x =5", "x", {{"", 5}}},
        // Event names keep their case.
        {"TeamTalk userid=1", "TeamTalk", {{"userid", 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        const auto [event, params] = tt::parse_tt_message(c.line);
        EXPECT_EQ(event, c.event);
        expect_same_entries(params, c.params);
    }
}

// The tokeniser scans many bytes at a time; quotes, escapes and spaces must count the same
// wherever they fall in a line.
TEST(ParseTest, SameResultAtEveryOffset) {
    const ParamMap expected = {
        {"a", R"(abc\\)"}, {"b", 1}, {"c", R"(say \"hi)"}, {"d", List{1, "\"p q\""}}};
    // Past 128, so that every token meets a boundary of the tokenizer's 64-byte blocks.
    for (std::size_t pad = 1; pad <= 140; ++pad) {
        const std::string event(pad, 'e');
        SCOPED_TRACE(pad);
        const auto [parsed_event, params] =
            tt::parse_tt_message(event + R"( a="abc\\" b=1 c="say \"hi" d=[1,"p q"])");
        EXPECT_EQ(parsed_event, event);
        expect_same_entries(params, expected);
    }
}

TEST(ParseTest, ManyKeysKeepFirstPlaceAndLastValue) {
    // Past a few dozen keys the parser finds repeats through an index: the rule must not change.
    std::string line = "x";
    ParamMap expected;
    for (int i = 0; i < 100; ++i) {
        line += " k" + std::to_string(i) + "=" + std::to_string(i);
        expected.set("k" + std::to_string(i), i);
    }
    for (const int i : {0, 5, 31, 32, 99, 5}) {
        line += " k" + std::to_string(i) + "=\"again\"";
        expected.set("k" + std::to_string(i), "again");
    }
    line += " new=1";
    expected.set("new", 1);
    expect_same_entries(tt::parse_tt_message(line).second, expected);
}

TEST(ParseTest, TrimsAsciiAndUnicodeWhiteSpace) {
    const std::vector<std::string> pads = {
        " ",      "\t",     "\n",     "\v",     "\f",     "\r",     "\x1c",
        "\x1d",   "\x1e",   "\x1f",   "\u0085", "\u00a0", "\u1680", "\u2000",
        "\u2005", "\u200a", "\u2028", "\u2029", "\u202f", "\u205f", "\u3000",
    };
    for (const auto& pad : pads) {
        SCOPED_TRACE(testing::PrintToString(pad));
        const auto [event, params] = tt::parse_tt_message(pad + "ev a=1" + pad + pad);
        EXPECT_EQ(event, "ev");
        expect_same_entries(params, {{"a", 1}});
    }
    // Characters next to the white space ones are kept.
    for (const std::string keep : {"\u200b", "\u2027", "\u3001", "\u00a1"}) {
        SCOPED_TRACE(testing::PrintToString(keep));
        EXPECT_EQ(tt::parse_tt_message(keep + "ev").first, keep + "ev");
        expect_same_entries(tt::parse_tt_message("ev a=x" + keep).second, {{"a", "x" + keep}});
    }
}

TEST(BuildTest, Examples) {
    struct Case {
        std::string event;
        ParamMap params;
        std::string line;
    };
    const std::vector<Case> cases = {
        {"message",
         {{"type", 2}, {"content", "good bie!"}, {"chanid", 1}},
         "message type=2 content=\"good bie!\" chanid=1"},
        {"changenick", {{"nickname", "007"}}, "changenick nickname=007"},
        {"leave", {}, "leave"},
        {"sample",
         {{"a", List{1, "x y", "22"}}, {"b", List{}}, {"c", -1}, {"d", ""}},
         R"(sample a=[1,"x y",22] b=[] c=-1 d="")"},
        {"login",
         {{"nickname", "bot"},
          {"username", "42"},
          {"password", "0123"},
          {"clientname", "TeamTalk5Classic"},
          {"protocol", "5.5.1"},
          {"version", "1.0"},
          {"id", 1}},
         R"(login nickname="bot" username=42 password=0123 clientname="TeamTalk5Classic" )"
         R"(protocol="5.5.1" version="1.0" id=1)"},
        {"x",
         {{"q", R"(say \"hi\")"}, {"l", List{"a", R"(\\)"}}},
         R"(x q="say \"hi\"" l=["a","\\"])"},
        {"x", {{"min", INT64_MIN}}, "x min=-9223372036854775808"},
        // Keys longer than a writer's usual room take the same form.
        {"x",
         {{std::string(64, 'k'), INT64_MAX}, {std::string(41, 't'), "a b"}, {"s", "7"}},
         "x " + std::string(64, 'k') + "=9223372036854775807 " + std::string(41, 't') +
             "=\"a b\" s=7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(tt::build_tt_message(c.event, c.params), c.line);
    }
}

TEST(BuildTest, RefusesWhatCannotStayOneValue) {
    struct Case {
        const char* name;
        std::string event;
        ParamMap params;
    };
    const std::vector<Case> cases = {
        {"a quote that no backslash escapes", "message", {{"content", R"(hi" type=3 x=")"}}},
        {"a backslash at the end", "message", {{"content", R"(tail\)"}}},
        {"a backslash before nothing it may escape", "message", {{"content", R"(a\tb)"}}},
        {"an escaped backslash before a quote", "message", {{"content", R"(a\\"b)"}}},
        {"a line feed", "message", {{"content", "a\nb"}}},
        {"a carriage return", "message", {{"content", "a\rb"}}},
        {"a NUL byte", "message", {{"content", std::string("a\0b", 3)}}},
        {"a comma in a list text", "x", {{"l", List{"a,b"}}}},
        {"a quote in a list text", "x", {{"l", List{"\"a\""}}}},
        {"a key with a blank", "x", {{"a b", 1}}},
        {"a key with an equals sign", "x", {{"a=b", 1}}},
        {"a key with a quote", "x", {{"a\"", 1}}},
        {"an empty key", "x", {{"", 1}}},
        {"an empty event", "", {}},
        {"an event with a blank", "log in", {}},
        {"an event with a line feed", "x\ny", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_THROW((void)tt::build_tt_message(c.event, c.params), tt::ArgumentError);
    }
}

TEST(BuildTest, PlainTextIsEscapedAndWireFormGoesOutAsHeld) {
    std::string line;
    tt::LineWriter(line, "x")
        .add("p", tt::Plain{"say \"hi\", \\ \n\r"})
        .add("w", R"(say \"hi\", \\ \n\r)")
        .add("d", tt::Plain{"0123"});
    EXPECT_EQ(line, R"(x p="say \"hi\", \\ \n\r" w="say \"hi\", \\ \n\r" d=0123)");
    EXPECT_THROW(tt::LineWriter(line, "x").add("p", tt::Plain{std::string("a\0", 2)}),
                 tt::ArgumentError);
    EXPECT_TRUE(tt::is_wire_text(R"(a \"b\" \\ \n\r)"));
    EXPECT_TRUE(tt::is_wire_text(""));
    EXPECT_FALSE(tt::is_wire_text(R"(\)"));
}

TEST(CodecTest, TypingOrderAcrossRoundTrips) {
    // A quoted all-digit text goes out bare and comes back as a number; a negative number
    // comes back as text; an oversized number stays the same text forever.
    const std::vector<std::pair<ParamValue, ParamValue>> cases = {
        {"123", 123},
        {"007", 7},
        {-1, "-1"},
        {"99999999999999999999", "99999999999999999999"},
        {List{"a"}, List{"\"a\""}},
        {"", ""},
    };
    for (const auto& [sent, received] : cases) {
        SCOPED_TRACE(sent.str());
        const auto line = tt::build_tt_message("x", {{"v", sent}});
        EXPECT_EQ(tt::parse_tt_message(line).second.at("v"), received) << line;
    }
}

TEST(CodecTest, SplitHelpers) {
    EXPECT_EQ(tt::split_quoted(""), (std::vector<std::string_view>{""}));
    EXPECT_EQ(tt::split_quoted("a  \"b c\" d"),
              (std::vector<std::string_view>{"a", "", "\"b c\"", "d"}));
    EXPECT_EQ(tt::split_parts("a=b=c"),
              (std::pair<std::string_view, std::string_view>{"a", "b=c"}));
    EXPECT_EQ(tt::split_parts("a="), (std::pair<std::string_view, std::string_view>{"a", ""}));
}

TEST(ParamTest, ValuesOfDifferentKindsDiffer) {
    EXPECT_NE(ParamValue(5), ParamValue("5"));
    EXPECT_NE(ParamValue(List{}), ParamValue(""));
    EXPECT_NE(ParamValue(List{5}), ParamValue(List{"5"}));
    EXPECT_EQ(ParamValue(List{1, "a"}), ParamValue(List{1, "a"}));
    EXPECT_TRUE(ParamValue(0).empty());
    EXPECT_TRUE(ParamValue("").empty());
    EXPECT_TRUE(ParamValue(List{}).empty());
    EXPECT_FALSE(ParamValue(List{""}).empty());
}

TEST(ParamTest, MapKeepsFirstInsertionOrder) {
    ParamMap map{{"userid", 2}, {"nickname", "bot"}};
    map.set("chanid", 1);
    map.set("userid", 3);
    map.merge({{"nickname", "b2"}, {"x", 1}, {"chanid", 4}});
    expect_same_entries(map, {{"userid", 3}, {"nickname", "b2"}, {"chanid", 4}, {"x", 1}});
    EXPECT_TRUE(map.erase("chanid"));
    EXPECT_FALSE(map.erase("chanid"));
    map.set("chanid", 5);
    expect_same_entries(map, {{"userid", 3}, {"nickname", "b2"}, {"x", 1}, {"chanid", 5}});
    EXPECT_EQ(map.find("missing"), nullptr);
    EXPECT_THROW((void)map.at("missing"), tt::MissingKeyError);
    EXPECT_EQ(map, (ParamMap{{"chanid", 5}, {"x", 1}, {"userid", 3}, {"nickname", "b2"}}));
    EXPECT_NE(map, (ParamMap{{"chanid", 5}}));
}

TEST(ParamTest, LargeMergeKeepsTheSameRule) {
    // A merge of many keys takes another path: present keys keep their place, new ones follow in
    // the other map's order.
    ParamMap map;
    ParamMap update;
    for (int i = 0; i < 200; ++i)
        map.set("a" + std::to_string(i), i);
    for (int i = 199; i >= 0; i -= 2)
        update.set("a" + std::to_string(i), -i);
    for (int i = 0; i < 100; ++i)
        update.set("b" + std::to_string(i), i);
    ParamMap expected = map;
    for (const auto& [key, value] : update)
        expected.set(key, value);  // the one-by-one rule
    map.merge(update);
    expect_same_entries(map, expected);
    map.merge(map);  // merging a map into itself changes nothing
    expect_same_entries(map, expected);
}

TEST(WireTest, PlainTextRoundTrips) {
    const std::string plain = "a \"quoted\" back\\slash\nline\rret";
    const std::string wire = tt::to_wire(plain);
    EXPECT_EQ(wire, R"(a \"quoted\" back\\slash\nline\rret)");
    EXPECT_EQ(tt::from_wire(wire), plain);
    // The wire form survives a line: parsed back it is the same text.
    const auto line = tt::build_tt_message("x", {{"t", wire}, {"n", 1}});
    EXPECT_EQ(tt::parse_tt_message(line).second.at("t"), ParamValue(wire));
    EXPECT_EQ(tt::parse_tt_message(line).second.at("n"), ParamValue(1));
}

TEST(Utf8Test, AcceptsOnlyWellFormedText) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"plain ascii text that is longer than eight bytes", true},
        {"\xc3\xa6\xc3\xb8\xc3\xa5 \xe2\x80\x93 \xf0\x9f\x98\x80", true},
        {"\xf4\x8f\xbf\xbf", true},
        {"\xc0\xaf", false},          // overlong
        {"\xe0\x80\xaf", false},      // overlong
        {"\xed\xa0\x80", false},      // surrogate
        {"\xf4\x90\x80\x80", false},  // past U+10FFFF
        {"\xff", false},
        {"abc\xc3", false},  // cut short
        {"abcdefgh\x80", false},
    };
    for (const auto& [bytes, valid] : cases) {
        SCOPED_TRACE(testing::PrintToString(bytes));
        EXPECT_EQ(tt::is_valid_utf8(bytes), valid);
    }
}

TEST(WireTest, CutTextKeepsCharactersAndEscapesWhole) {
    struct Case {
        std::string wire;
        std::size_t bytes;  // of plain text
        std::string cut;
    };
    const Case cases[] = {
        {"abcdef", 4, "abcd"},
        {"abc", 10, "abc"},
        {"", 3, ""},
        {R"(ab\"cd)", 3, R"(ab\")"},  // an escape is one plain byte
        {R"(ab\"cd)", 2, "ab"},       // and is never split
        {R"(a\\b)", 2, R"(a\\)"},
        {"a\\nb\\r", 3, "a\\nb"},
        {"\xc3\xa6\xc3\xb8", 3, "\xc3\xa6"},  // no half of a two-byte character
        {"x\xf0\x9f\x98\x80y", 4, "x"},
        {"x\xf0\x9f\x98\x80y", 5, "x\xf0\x9f\x98\x80"},
        {R"(trail\)", 6, R"(trail\)"},  // a lone backslash at the end is a byte of its own
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.wire + " to " + std::to_string(c.bytes));
        EXPECT_EQ(tt::cut_text(c.wire, c.bytes), c.cut);
        EXPECT_LE(tt::plain_size(tt::cut_text(c.wire, c.bytes)), c.bytes);
    }
    // The server's own cut: 600 bytes become MAX_TEXT_BYTES.
    EXPECT_EQ(tt::cut_text(std::string(600, 'x'), tt::MAX_TEXT_BYTES).size(), 511U);
    EXPECT_EQ(tt::plain_size(R"(say \"hi\" \\ \n)"), 12U);
}

// Lines of other shapes in turn: fewer keys, more keys, repeats, kinds that change.
const std::string SHAPES[] = {
    R"(messagedeliver type=2 srcuserid=3 content="a fairly long content, longer than SSO" more=0 chanid=1)",
    "ok",
    R"(x k=1 k=2 j=3 k=4)",
    R"(sample ids=[1,2,3] none=[] names=["a b","c"] s="123" e= a=b=c)",
    R"(messagedeliver type=1 srcuserid=5 content=7 more=0 destuserid=2)",
    "   ",
    R"(messagedeliver type=2 srcuserid=3 content="short" more=0 chanid=1)",
    R"(e q="\"" "k=v" t="x\\" u="a\ b" \ v=1\ w=[])",
    "loggedin userid=3 nickname=\"" + std::string(100, 'n') + "\\\" z\" ipaddr=\"" +
        std::string(60, 'i') + "\" usertype=1",
};

TEST(ParseTest, IntoAReusedMapGivesWhatAFreshParseGives) {
    std::string event = "stale";
    ParamMap params{{"stale", 1}};
    for (const auto& line : SHAPES) {
        SCOPED_TRACE(line);
        tt::parse_tt_message(line, event, params);
        const auto fresh = tt::parse_tt_message(line);
        EXPECT_EQ(event, fresh.first);
        EXPECT_EQ(params, fresh.second);
        EXPECT_TRUE(std::equal(params.begin(), params.end(), fresh.second.begin(),
                               fresh.second.end()));  // the same order too
        // A copy holds the entries alone, and reads the same.
        const ParamMap copy = params;
        EXPECT_EQ(copy.size(), params.size());
        EXPECT_EQ(copy, params);
    }
}

TEST(LineViewTest, ReadsWhatTheParserGives) {
    tt::LineView view;
    ParamMap from_view{{"stale", 1}};
    for (const auto& line : SHAPES) {
        SCOPED_TRACE(line);
        view.parse(line);
        const auto [event, params] = tt::parse_tt_message(line);
        EXPECT_EQ(view.event(), event);
        view.to_params(from_view);
        EXPECT_TRUE(std::equal(params.begin(), params.end(), from_view.begin(), from_view.end()));
        for (const auto& [key, value] : params) {
            SCOPED_TRACE(key);
            EXPECT_EQ(view.at(key), value);
            EXPECT_EQ(view.get_int(key),
                      value.is_int() ? std::optional(value.as_int()) : std::nullopt);
            EXPECT_EQ(params.get_int(key), view.get_int(key));
            // A text as parsed; a bare number as the digits that stand on the line.
            std::optional<std::string_view> text;
            if (value.is_text()) text = value.as_text();
            if (value.is_int()) text = *view.find(key);
            EXPECT_EQ(view.get_text(key), text);
        }
    }
    view.parse(R"(x k=1 k="two" j=3)");
    ASSERT_EQ(view.fields().size(), 3U);   // a repeat stands as often as on the line...
    EXPECT_EQ(view.get_text("k"), "two");  // ...and its last value counts
    EXPECT_EQ(view.find("absent"), nullptr);
    EXPECT_EQ(view.get_int("absent"), std::nullopt);
    EXPECT_EQ(ParamMap().get_int("absent"), std::nullopt);
    EXPECT_THROW((void)view.at("absent"), tt::MissingKeyError);
}

TEST(ParamTest, EraseKeepsTheOrderAndTheRestReadsTheSame) {
    ParamMap map{{"a", 1}, {"b", "two"}, {"c", 3}, {"d", 4}};
    EXPECT_TRUE(map.erase("b"));
    EXPECT_FALSE(map.erase("b"));
    map.set("e", 5);  // into the storage that b left
    std::vector<std::string> keys;
    for (const auto& [key, value] : map)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"a", "c", "d", "e"}));
    EXPECT_EQ(map.find("b"), nullptr);
    map.clear();
    EXPECT_TRUE(map.empty());
    EXPECT_EQ(map.find("a"), nullptr);
    map.set("z", 26);
    EXPECT_EQ(map, (ParamMap{{"z", 26}}));
}

// A find with a hint answers what a plain find answers, whatever the hint names: the right
// entry, another one, a place past the end, or an entry that an erase left behind.
TEST(ParamTest, FindWithAHintAnswersWhatAPlainFindAnswers) {
    ParamMap map{{"userid", 2}, {"nickname", "bot"}, {"chanid", 1}};
    std::size_t hint = 0;
    EXPECT_EQ(map.find("chanid", hint), map.find("chanid"));
    EXPECT_EQ(hint, 2U);
    EXPECT_EQ(map.find("chanid", hint), map.find("chanid"));  // from the hint
    EXPECT_EQ(map.find("userid", hint), map.find("userid"));
    EXPECT_EQ(hint, 0U);
    hint = 99;
    EXPECT_EQ(map.find("nickname", hint), map.find("nickname"));
    EXPECT_EQ(hint, 1U);
    EXPECT_EQ(map.find("absent", hint), nullptr);
    EXPECT_EQ(hint, 1U);

    // An erase keeps the old entry's storage past the end, where a hint may still point.
    ASSERT_TRUE(map.erase("nickname"));
    ASSERT_TRUE(map.erase("userid"));
    for (hint = 0; hint < 3; ++hint) {
        EXPECT_EQ(map.find("userid", hint), nullptr) << hint;
    }
    EXPECT_EQ(map.find("chanid", hint), map.find("chanid"));
    EXPECT_EQ(map.find("chanid", hint)->as_int(), 1);
}

}  // namespace
