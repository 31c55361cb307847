// The typed answers read from replies as the server sends them.
#include <gtest/gtest.h>

#include <initializer_list>
#include <string_view>

#include "tt/answers.hpp"
#include "tt/codec.hpp"
#include "tt/constants.hpp"

namespace {

// Builds a reply as it comes from the server: each line goes through parse_tt_message into its
// event name and parameters, kept in the given order, so the readers in tt/answers see what a real
// reply holds.
tt::Reply reply_of(std::initializer_list<std::string_view> lines) {
    tt::Reply reply;
    for (const auto line : lines) {
        auto [name, params] = tt::parse_tt_message(line);
        reply.events.push_back({std::move(name), std::move(params)});
    }
    return reply;
}

TEST(AnswersTest, AccountsComeWithoutTheirPasswords) {
    const auto reply = reply_of({
        R"(useraccount username="bot" password="botpass" usertype=1 userrights=12842503 )"
        R"(userdata=0 audiocodeclimit=0 cmdflood=[0,0] modifiedtime=1767225600 lastlogin=0)",
        R"(useraccount username="admin" password="admin" usertype=2 userrights=15990783 )"
        R"(note="the \"boss\"" initchan="/Den/" lastlogin=1797374640)",
        "ok",
    });
    // Two useraccount lines give two accounts; the closing ok line adds none.
    const auto accounts = tt::accounts(reply);
    ASSERT_EQ(accounts.size(), 2U);
    EXPECT_EQ(accounts[0].username, "bot");
    EXPECT_EQ(accounts[0].type, tt::USERTYPE_DEFAULT);
    EXPECT_EQ(accounts[0].rights, tt::USERRIGHT_DEFAULT_ACCOUNT);
    EXPECT_EQ(accounts[0].last_login, 0);
    EXPECT_EQ(accounts[1].type, tt::USERTYPE_ADMIN);
    EXPECT_EQ(accounts[1].note, R"(the \"boss\")");  // wire form, as sent
    EXPECT_EQ(accounts[1].initial_channel, "/Den/");
    EXPECT_EQ(accounts[1].last_login, 1797374640);
    // A reply with neither userbanned nor stats events yields an empty ban list and no stats.
    EXPECT_TRUE(tt::bans(reply).empty());
    EXPECT_FALSE(tt::server_stats(reply));
}

TEST(AnswersTest, BansAndCounters) {
    const auto reply = reply_of({
        R"(userbanned type=4 ipaddr="" channel="" nickname="" username="carol" )"
        R"(bantime=1797374640 owner="admin")",
        R"(userbanned type=3 ipaddr="10.0.0.1" channel="/Den/" nickname="x" username="1234")",
        "stats totaltx=1 totalrx=2 voicetx=3 voicerx=4 videocaptx=5 videocaprx=6 mediafiletx=7 "
        "mediafilerx=8 desktoptx=9 desktoprx=10 usersserved=11 userspeak=12 filestx=13 "
        "filesrx=14 uptime=10478",
    });
    const auto bans = tt::bans(reply);
    ASSERT_EQ(bans.size(), 2U);
    EXPECT_EQ(bans[0].type, tt::BANTYPE_USERNAME);
    EXPECT_EQ(bans[0].username, "carol");
    EXPECT_EQ(bans[0].time, 1797374640);
    EXPECT_EQ(bans[0].owner, "admin");
    // The ban type is kept as a bit set: type=3 must equal the two flags combined.
    EXPECT_EQ(bans[1].type, tt::BANTYPE_IPADDR | tt::BANTYPE_CHANNEL);
    EXPECT_EQ(bans[1].address, "10.0.0.1");
    EXPECT_EQ(bans[1].channel, "/Den/");
    EXPECT_EQ(bans[1].username, "1234");  // a name of digits that the server wrote bare

    const auto stats = tt::server_stats(reply);
    ASSERT_TRUE(stats);
    // Every counter from its own key: 1..14 in the order of the line, and the uptime.
    std::int64_t expected = 0;
    // The comparison's condition is read first, so ++expected runs only for names other than
    // uptime; uptime can sit anywhere in the table without shifting the numbers.
    for (const auto& [name, counter] : tt::ServerStats::counters) {
        SCOPED_TRACE(name);
        EXPECT_EQ((*stats).*counter, name == "uptime" ? 10478 : ++expected);
    }
}

TEST(AnswersTest, WhatIsMissingOrOfAnotherKindReadsAsEmpty) {
    // A quoted text where a number belongs, a list where text belongs, and x for the uptime each
    // read as zero or empty, not as a failure.
    const auto reply = reply_of({"useraccount usertype=\"admin\" note=[1,2]", "stats uptime=x"});
    const auto accounts = tt::accounts(reply);
    ASSERT_EQ(accounts.size(), 1U);
    EXPECT_EQ(accounts[0].username, "");
    EXPECT_EQ(accounts[0].type, 0);
    EXPECT_EQ(accounts[0].note, "");
    // A stats event is enough for server_stats to answer, even when none of its values can be
    // read.
    ASSERT_TRUE(tt::server_stats(reply));
    EXPECT_EQ(tt::server_stats(reply)->uptime, 0);
}

}  // namespace
