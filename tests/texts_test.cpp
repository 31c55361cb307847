// One rule for texts: a value that the protocol defines as a text is a text however it came,
// quoted or bare. A nickname, channel name, topic and account name of all digits read the same
// through every view, lookup, typed event and answer.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hand_session.hpp"
#include "tt/answers.hpp"
#include "tt/codec.hpp"

namespace {

using tt::test::HandSession;
using Clock = HandSession::Clock;

// A session logged in to a server that writes the texts of one user, one channel and one
// account as `written` gives them: quoted ("1234" with its quotes) or bare (1234).
struct Digits {
    explicit Digits(const std::string& q) {
        hand.session.on_diagnostic({});
        hand.open({}, t);
        hand.says("teamtalk userid=2 usertimeout=60\r\n", t);
        hand.session.login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
        hand.says("begin id=1\r\naccepted userid=2 nickname=" + q + "007" + q +
                      " usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n"
                      "addchannel chanid=4 channel=\"/4321/\" parentid=1 name=" +
                      q + "4321" + q + " topic=" + q + "42" + q +
                      "\r\nloggedin userid=5 nickname=" + q + "1234" + q + " username=" + q +
                      "5678" + q + "\r\nadduser userid=5 chanid=4\r\nend id=1\r\n",
                  t);
    }

    Clock::time_point t = Clock::now();
    HandSession hand;
    std::optional<tt::Reply> login;
};

TEST(TextsTest, AllDigitTextsReadTheSameQuotedOrBare) {
    for (const std::string q : {"\"", ""}) {
        SCOPED_TRACE(q.empty() ? "bare" : "quoted");
        Digits d(q);
        ASSERT_TRUE(d.login && d.login->done());
        auto& session = d.hand.session;

        // Views and lookups.
        const auto user = session.user("1234");
        ASSERT_TRUE(user) << "a user named 1234 is found by that nickname";
        EXPECT_EQ(user->id(), 5);
        EXPECT_EQ(user->nickname(), "1234");
        EXPECT_EQ(user->username(), "5678");
        EXPECT_EQ(session.user(5)->nickname(), "1234");
        const auto channel = session.channel("/4321/");
        ASSERT_TRUE(channel);
        EXPECT_EQ(channel->name(), "4321");
        EXPECT_EQ(channel->topic(), "42");
        EXPECT_EQ(session.state().get_user("1234"), &user->record());
        EXPECT_EQ(session.state().me.at("nickname"), tt::ParamValue("007"));

        // A file's name and owner.
        d.hand.says("addfile filename=" + q + "2024" + q + " filesize=26 fileid=9 owner=" + q +
                        "5678" + q + " chanid=4 uploadtime=1797544265\r\n",
                    d.t);
        const auto files = session.channel("/4321/")->files();
        ASSERT_EQ(files.size(), 1U);
        EXPECT_EQ(files[0].name(), "2024");
        EXPECT_EQ(files[0].owner(), "5678");

        // An id is still an id: 1234 as a number names nobody.
        EXPECT_FALSE(session.user(1234));

        // A typed event names the sender by the same text, and a reply answers with it.
        std::vector<std::string> texts;
        session.subscribe<tt::TextMessage>([&](tt::Session&, const tt::TextMessage& m) {
            texts.push_back(std::string(m.nickname) + ": " + std::string(m.wire));
        });
        d.hand.says(
            "messagedeliver type=1 srcuserid=5 destuserid=2 content=" + q + "99" + q + "\r\n", d.t);
        EXPECT_EQ(texts, std::vector<std::string>{"1234: 99"});

        std::optional<tt::Reply> listed;
        session.list_accounts(0, 10, [&](const tt::Reply& r) { listed = r; });
        d.hand.at(d.t);  // a command from outside a call goes out at the next
        EXPECT_EQ(d.hand.take_lines().back(), "listaccounts index=0 count=10 id=2");
        d.hand.says("begin id=2\r\nuseraccount username=" + q + "5678" + q +
                        " usertype=1 note=" + q + "0042" + q + "\r\nend id=2\r\n",
                    d.t);
        ASSERT_TRUE(listed && listed->done());
        const auto accounts = tt::accounts(*listed);
        ASSERT_EQ(accounts.size(), 1U);
        EXPECT_EQ(accounts[0].username, "5678");
        EXPECT_EQ(accounts[0].note, "0042");

        // Commands find the user by the nickname too.
        session.user_message("1234", "hi");
        d.hand.at(d.t);
        EXPECT_EQ(d.hand.take_lines(),
                  std::vector<std::string>{R"(message type=1 content="hi" destuserid=5)"});
    }
}

TEST(TextsTest, LineViewReadsATextKeyAsATextAndKeepsTheRestAsParsed) {
    const tt::LineView line("x nickname=007 content=\"12\" userid=5 ids=[1,2] n=-1");
    EXPECT_EQ(line.get_text("nickname"), "007");
    EXPECT_EQ(line.get_text("content"), "12");
    EXPECT_EQ(line.get_int("userid"), 5);
    EXPECT_EQ(line.get_text("ids"), std::nullopt);
    // The raw value stays as parsed; decode by key reads a text key as a text.
    EXPECT_EQ(line.at("nickname"), tt::ParamValue(7));
    EXPECT_EQ(tt::LineView::decode("nickname", "007"), tt::ParamValue("007"));
    EXPECT_EQ(tt::LineView::decode("userid", "007"), tt::ParamValue(7));
    for (const char* key :
         {"nickname", "username", "channel", "name", "topic", "content", "note"}) {
        EXPECT_TRUE(tt::is_text_key(key)) << key;
    }
    for (const char* key : {"userid", "chanid", "type", "usertype", "id", "cmdflood"}) {
        EXPECT_FALSE(tt::is_text_key(key)) << key;
    }
}

}  // namespace
