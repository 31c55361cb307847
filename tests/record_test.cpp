// Record: the compact cached record reads as the ParamMap that the same changes make.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/record_editor.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"
#include "tt/record.hpp"

namespace {

using tt::ParamMap;
using tt::ParamValue;
using tt::Record;
using Edit = tt::detail::RecordEditor;

Record new_record() {
    return Edit::make(std::make_shared<tt::detail::KeyTable>());
}

// What a record holds once `value` is set under `key`: a whole number under a key whose value
// is a text (a nickname, say) is that text, its digits.
ParamValue as_cached(std::string_view key, const ParamValue& value) {
    if (const auto* number = value.if_int(); number != nullptr && tt::is_text_key(key)) {
        return ParamValue(std::to_string(*number));
    }
    return value;
}

// The same keys and values in the same order.
void expect_reads_as(const Record& record, const ParamMap& expected) {
    ASSERT_EQ(record.size(), expected.size());
    auto it = record.begin();
    for (const auto& [key, value] : expected) {
        SCOPED_TRACE(key);
        EXPECT_EQ((*it).first, key);
        EXPECT_TRUE((*it).second == value);
        EXPECT_EQ((*it).second.value(), value);
        EXPECT_EQ((*it).second.str(), value.str());
        EXPECT_EQ((*it).second.empty(), value.empty());
        ASSERT_NE(record.find(key), nullptr);
        EXPECT_TRUE(*record.find(key) == value);
        EXPECT_EQ(record.get_int(key), expected.get_int(key));
        ++it;
    }
    EXPECT_TRUE(it == record.end());
    EXPECT_EQ(record.get_int("absent"), std::nullopt);
    EXPECT_TRUE(record == expected);
    EXPECT_EQ(record.to_params(), expected);
}

TEST(RecordTest, ReadsAsAParamMapOfTheSameChanges) {
    Record record = new_record();
    ParamMap expected;
    const auto set = [&](std::string_view key, const ParamValue& value) {
        Edit::set(record, key, value);
        expected.set(key, as_cached(key, value));
        expect_reads_as(record, expected);
    };
    set("userid", 3);
    set("nickname", "alice");
    set("codec", tt::List{1, "a b", 3});
    set("nickname", "al");                          // shorter: in its old place
    set("nickname", "alice from the night shift");  // longer: at the end, the old text dead
    set("userid", "three");                         // a number becomes a text...
    set("userid", 3);                               // ...and a text a number
    set("nickname", 7);                             // a nickname stays a text: "7"
    set("empty", "");
    EXPECT_TRUE(Edit::erase(record, "userid"));
    expected.erase("userid");
    expect_reads_as(record, expected);
    EXPECT_FALSE(Edit::erase(record, "userid"));
    EXPECT_EQ(record.find("absent"), nullptr);
    EXPECT_THROW((void)record.at("absent"), tt::MissingKeyError);
    EXPECT_THROW((void)record.at("codec").as_int(), std::bad_variant_access);
    EXPECT_EQ(record.at("codec").as_list(), (tt::List{1, "a b", 3}));

    // Copies and moves hold the same, in storage of their own.
    const Record copy = record;
    Edit::set(record, "nickname", "changed after the copy");
    expected.set("nickname", "changed after the copy");
    ParamMap before = expected;
    before.set("nickname", "7");
    expect_reads_as(copy, before);
    Record moved = std::move(record);
    expect_reads_as(moved, expected);
    EXPECT_TRUE(record.empty());  // NOLINT(bugprone-use-after-move): moved from is empty
    EXPECT_EQ(record.find("nickname"), nullptr);
}

TEST(RecordTest, ValuesThatKeepChangingKeepItsRoomBounded) {
    // Each longer text goes to the end of the buffer and leaves the old one dead; rebuilds
    // drop the dead ones, and the room follows what the record holds.
    Record record = new_record();
    Edit::set(record, "userid", 3);
    for (int i = 0; i < 10'000; ++i) {
        Edit::set(record, "statusmsg", std::string(100 + static_cast<std::size_t>(i % 2), 's'));
        ASSERT_LT(Edit::allocated(record), 4 * sizeof(tt::RecordValue) + 2 * 101) << "change " << i;
    }
    EXPECT_EQ(record.at("statusmsg").as_text(), std::string(101, 's'));
}

TEST(RecordTest, RawValuesAreTypedAsTheParserTypesThem) {
    const std::string text =
        R"(e id=12 name="a \"b\" c" bare=word big=99999999999999999999 list=[1,"x"] empty="" q=" id=13)";
    const tt::LineView line(text);
    Record record = new_record();
    ParamMap expected;
    for (const auto& field : line.fields()) {
        Edit::set_raw(record, field.key, field.raw);
        expected.set(field.key, tt::LineView::decode(field.key, field.raw));
    }
    expect_reads_as(record, expected);
    // Outside the text keys, as the parser types them.
    const auto parsed = tt::parse_tt_message(text).second;
    EXPECT_EQ(record.at("id"), parsed.at("id"));
    EXPECT_EQ(record.at("big"), parsed.at("big"));
    EXPECT_EQ(record.at("list"), parsed.at("list"));
}

// Random changes, each applied to a record and to a ParamMap, must leave both reading alike:
// the texts move about in the record's one buffer as values grow, shrink and disappear.
TEST(RecordTest, RandomChangesLeaveItReadingAsTheParamMap) {
    std::mt19937 random(20261215);
    const std::vector<std::string> keys = {"userid",    "nickname", "chanid",
                                           "statusmsg", "codec",    "x"};
    const auto text = [&random] {
        return std::string(std::uniform_int_distribution<std::size_t>(0, 40)(random),
                           static_cast<char>('a' + random() % 26));
    };
    for (int round = 0; round < 50; ++round) {
        Record record = new_record();
        ParamMap expected;
        for (int step = 0; step < 60; ++step) {
            const auto& key = keys[random() % keys.size()];
            switch (random() % 6) {
                case 0:
                    Edit::erase(record, key);
                    expected.erase(key);
                    break;
                case 1: {
                    const auto number = static_cast<std::int64_t>(random());
                    Edit::set(record, key, number);
                    expected.set(key, as_cached(key, number));
                    break;
                }
                case 2: {
                    const std::string raw = '"' + text() + '"';
                    Edit::set_raw(record, key, raw);
                    expected.set(key, tt::LineView::decode(raw));
                    break;
                }
                case 3:
                    Edit::reserve(record, random() % 3, random() % 64);
                    break;
                case 4: {
                    const tt::List list{static_cast<std::int64_t>(random() % 100), text()};
                    Edit::set(record, key, list);
                    expected.set(key, list);
                    break;
                }
                default: {
                    const auto value = text();
                    Edit::set(record, key, value);
                    expected.set(key, value);
                }
            }
            ASSERT_NO_FATAL_FAILURE(expect_reads_as(record, expected)) << "round " << round;
        }
    }
}

}  // namespace
