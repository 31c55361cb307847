// The reply handler against the scripted peer: messages in, protocol lines out.
#include "offend.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "capture.hpp"
#include "peer.hpp"
#include "sync.hpp"
#include "tt/codec.hpp"
#include "tt/server.hpp"

namespace {

using namespace std::chrono_literals;
using tt::test::PeerChannel;
using tt::test::PeerUser;
using tt::test::ScriptedPeer;
using tt::test::sync;

constexpr std::string_view MYNIC = "heckbot";
// The server keeps the bot's nickname cut short, so its own messages come back under a
// nickname that differs from MYNIC and only the user id tells them apart.
constexpr std::string_view SERVER_NICK = "heckbo";
constexpr std::int64_t OWN_ID = 2;
constexpr std::int64_t ALICE = 3;      // in /Lobby/, like the bot
constexpr std::int64_t TWIN = 4;       // another user whose nickname is MYNIC
constexpr std::int64_t DAVE = 5;       // in no channel
constexpr std::int64_t STRANGER = 99;  // not on the server
constexpr std::string_view CODE_WORD = "word";

// A line that the client sends only to learn where its own lines end: the peer receives the
// lines in the order sent. Its id is above those that the library gives commands.
constexpr std::string_view MARK = "ping id=70077";
// The exit action sends this so that the test sees where the exit came among the lines.
constexpr std::string_view EXIT_MARK = "ping id=70042";

std::string message(std::string_view content, int chanid = 2) {
    return "message type=2 content=\"" + std::string(content) +
           "\" chanid=" + std::to_string(chanid);
}

std::string ack(std::string_view nick) {
    return message("darn it! " + std::string(nick) +
                   " knows my code word. Now i have to do what he sais. I freggin hate that. "
                   "I, hate, it!");
}

std::array<std::string, 5> insults(std::string_view nick, std::string_view content) {
    const std::string n(nick);
    return {
        n + " is known to be the biggest asshole in the blind community.",
        "If i was to kill someone, it would be " + n + ".",
        "Who stinks in here? Ah that is " + n + ".",
        n + "s friends are assholes, like " + n + " himself. Wait i insulted noone, i mean " + n +
            " has no friends.",
        std::string(content) + " fuck noone cares!",
    };
}

const std::string SORRY = message(
    "Got i hate it. Sorry to every one i insulted. That was not nice and i will improve. "
    "Fuck it i won't.");
const std::string GOOD_BIE = message("good bie!");
const std::string LEAVE = "leave";

std::string join(int chanid) {
    return "join chanid=" + std::to_string(chanid) + " password=\"\"";
}

ScriptedPeer::Options server_setup() {
    ScriptedPeer::Options options;
    options.channels = {{1, "/"}, {2, "/Lobby/", 1}, {3, "/Other/", 1}};
    options.users = {{ALICE, "alice", "alice", 2},
                     {TWIN, std::string(MYNIC), "twin", 2},
                     {DAVE, "dave", "dave", 0}};
    options.own.userid = OWN_ID;
    return options;
}

// The bot logged in and in /Lobby/, with the handler subscribed; draws and exits recorded.
class OffendTest : public ::testing::Test {
  protected:
    explicit OffendTest(heckler::LoopBreaker breaker = heckler::LoopBreaker())
        : peer_(server_setup()),
          server_("127.0.0.1", peer_.port()),
          handler_(
              std::string(CODE_WORD),
              [this] {
                  ++draws_;
                  return row_;
              },
              [this](int status) {
                  exits_.push_back(status);
                  server_.send(EXIT_MARK);
              },
              nullptr, std::move(breaker)) {
        server_.connect();
        server_.login(SERVER_NICK, "bot", "botpass", "TeamTalk5Classic", "5.5.1");
        server_.join("/Lobby/");
        pump();
        server_.subscribe<tt::TextMessage>(
            [this](tt::Session& s, const tt::TextMessage& m) { handler_.offend(s, m); });
    }

    // Handles every event that the peer has sent so far: the peer answers a ping only after
    // them, and its reply ends the event loop.
    void pump() { sync(server_); }

    // The lines that the client has sent since the last call, pings aside.
    std::vector<std::string> sent() {
        server_.send(MARK);
        EXPECT_TRUE(peer_.wait_for_count(MARK, ++marks_));
        const auto lines = peer_.lines();
        std::vector<std::string> out;
        for (std::size_t i = seen_; i < lines.size(); ++i) {
            const std::string& l = lines[i];
            // Pings: the keep-alive's, and those of sync().
            const bool ping = l == "ping" || (l.starts_with("ping id=") && l != EXIT_MARK);
            if (!ping && l != MARK) out.push_back(l);
        }
        seen_ = lines.size();
        return out;
    }

    // Delivers `content` (wire form) from `sender` and gives back what the bot sent.
    std::vector<std::string> say(std::int64_t sender, std::string_view content, int type = 2) {
        pump();  // the bot's own earlier lines come back to it first
        sent();  // forget what came before
        peer_.send_line("messagedeliver type=" + std::to_string(type) + " srcuserid=" +
                        std::to_string(sender) + " content=\"" + std::string(content) +
                        "\" more=0 " + (type == 1 ? "destuserid=2" : "chanid=2"));
        pump();
        return sent();
    }

    ScriptedPeer peer_;
    tt::TeamTalkServer server_;
    heckler::ReplyHandler handler_;
    int row_ = 0;
    int draws_ = 0;
    std::vector<int> exits_;
    std::size_t marks_ = 0;
    std::size_t seen_ = 0;
};

TEST_F(OffendTest, EachInsultRowWithItsPieces) {
    for (int row = 0; row < 5; ++row) {
        SCOPED_TRACE(row);
        row_ = row;
        const int before = draws_;
        EXPECT_EQ(say(ALICE, "you \\\"there\\\""),
                  std::vector{message(
                      insults("alice", "you \\\"there\\\"")[static_cast<std::size_t>(row)])});
        EXPECT_EQ(draws_, before + 1);
    }
    row_ = 4;
    EXPECT_EQ(say(ALICE, ""), std::vector{message(" fuck noone cares!")});
}

TEST_F(OffendTest, PrivateMessagesAreAnsweredInTheChannel) {
    row_ = 2;
    EXPECT_EQ(say(ALICE, "psst", 1), std::vector{message(insults("alice", "psst")[2])});
}

struct Case {
    const char* what;
    std::int64_t sender;
    std::string_view content;
    std::vector<std::string> lines;  // what the bot sends, row 4 being drawn
    int draws;
    std::vector<int> exits;
};

TEST_F(OffendTest, CodeWordsAndSenders) {
    row_ = 4;
    const auto insult = [](std::string_view content) {
        return message(std::string(content) + " fuck noone cares!");
    };
    const std::vector<Case> cases = {
        {"code word alone is an ordinary message", ALICE, "word", {insult("word")}, 1, {}},
        {"code word and a space: empty command", ALICE, "word ", {ack("alice")}, 0, {}},
        {"two spaces: empty command", ALICE, "word  quit", {ack("alice")}, 0, {}},
        {"quit", ALICE, "word quit now", {ack("alice"), GOOD_BIE, std::string(EXIT_MARK)}, 0, {0}},
        {"Quit", ALICE, "word Quit", {ack("alice")}, 0, {}},
        {"unknown command", ALICE, "word dance", {ack("alice")}, 0, {}},
        {"sorry", ALICE, "word sorry", {ack("alice"), SORRY}, 0, {}},
        {"root",
         ALICE,
         "word root",
         {ack("alice"), message("gtg to root, fuck alice"), LEAVE, join(1)},
         0,
         {}},
        {"joinme by chanid", ALICE, "word joinme", {ack("alice"), LEAVE, join(2)}, 0, {}},
        {"leading space", ALICE, " word quit", {insult(" word quit")}, 1, {}},
        {"other case", ALICE, "Word quit", {insult("Word quit")}, 1, {}},
        {"longer first word", ALICE, "words quit", {insult("words quit")}, 1, {}},
        {"tab is part of the word", ALICE, "word\tquit", {insult("word\tquit")}, 1, {}},
        // The bot knows itself by its user id alone: a person may take its nickname.
        {"another user under the bot's nickname", TWIN, "hello", {insult("hello")}, 1, {}},
        {"another user under the bot's nickname, code word",
         TWIN,
         "word sorry",
         {ack(MYNIC), SORRY},
         0,
         {}},
        {"own user id", OWN_ID, "hello", {}, 0, {}},
        {"own user id, code word", OWN_ID, "word sorry", {ack(SERVER_NICK), SORRY}, 0, {}},
        {"unknown sender", STRANGER, "hello", {}, 0, {}},
        {"unknown sender, code word", STRANGER, "word quit", {}, 0, {}},
        {"joinme from a user in no channel", DAVE, "word joinme", {ack("dave")}, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int draws = draws_;
        exits_.clear();
        EXPECT_EQ(say(c.sender, c.content), c.lines);
        EXPECT_EQ(draws_ - draws, c.draws);
        EXPECT_EQ(exits_, c.exits);
        // Put the bot back in /Lobby/ for the next case.
        if (!c.lines.empty() && c.lines.back().starts_with("join")) {
            server_.join("/Lobby/");
            pump();
        }
    }
}

TEST_F(OffendTest, JoinmeGoesToTheSendersChannelPathFirst) {
    struct Row {
        const char* what;
        std::string update;  // an updateuser line for alice
        std::vector<std::string> lines;
    };
    const std::vector<Row> rows = {
        {"channel and chanid: the channel wins",
         "channel=\"/Other/\" chanid=2",
         {ack("alice"), LEAVE, join(3)}},
        {"channel names nothing: chanid",
         "channel=\"/Gone/\" chanid=2",
         {ack("alice"), LEAVE, join(2)}},
        {"neither names a channel", "channel=\"/Gone/\" chanid=9", {ack("alice")}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        peer_.send_line("updateuser userid=3 " + r.update);
        pump();
        EXPECT_EQ(say(ALICE, "word joinme"), r.lines);
        server_.join("/Lobby/");
        pump();
    }
}

TEST_F(OffendTest, InNoChannelNoTextIsSent) {
    server_.leave();
    pump();
    ASSERT_EQ(server_.me.find("chanid"), nullptr);
    EXPECT_EQ(say(ALICE, "hello"), std::vector<std::string>{});
    EXPECT_EQ(say(ALICE, "word sorry"), std::vector<std::string>{});
    // root still takes the bot somewhere; only its texts are dropped, and the leave that the
    // server would refuse.
    EXPECT_EQ(say(ALICE, "word root"), std::vector{join(1)});
}

TEST_F(OffendTest, OwnRowFourEchoIsObeyedAsACodeWordMessage) {
    row_ = 4;
    EXPECT_EQ(say(ALICE, "word"), std::vector{message("word fuck noone cares!")});
    // The server hands the bot its own line back: the code word and the command "fuck".
    pump();
    EXPECT_EQ(sent(), std::vector{ack(SERVER_NICK)});
    EXPECT_EQ(draws_, 1);
}

// What the server delivers of a text that the bot sends: the reply must come through whole.
std::string content_of(const std::string& line) {
    const auto start = line.find("content=\"") + 9;
    const auto end = line.rfind("\" chanid=");
    return line.substr(start, end - start);
}

TEST_F(OffendTest, RowFourCutsTheEchoSoThatTheReplyFitsTheServersLimit) {
    row_ = 4;
    const std::string tail = " fuck noone cares!";  // 18 bytes: 493 are left for the echo
    const auto xs = [](std::size_t n) { return std::string(n, 'x'); };
    std::string escapes;  // 600 bytes of plain text, 1200 on the wire
    for (int i = 0; i < 600; ++i)
        escapes += "\\\"";
    struct Row {
        const char* what;
        std::string content;  // wire form
        std::string echo;     // what of it the reply keeps
    };
    const std::vector<Row> rows = {
        {"the capture's 600 bytes", xs(600), xs(493)},
        {"511 bytes, as the server delivers a longer text", xs(511), xs(493)},
        {"493 bytes fit", xs(493), xs(493)},
        {"494 bytes do not", xs(494), xs(493)},
        {"escapes count one byte each", escapes, escapes.substr(0, 2 * 493)},
        {"an escape is never split", xs(492) + "\\\"yyy", xs(492) + "\\\""},
        {"a backslash escape at the edge", xs(492) + "\\\\\\\\", xs(492) + "\\\\"},
        {"a two-byte character that fits", xs(491) + "\xC3\xA9z", xs(491) + "\xC3\xA9"},
        {"a two-byte character that does not", xs(492) + "\xC3\xA9", xs(492)},
        {"a four-byte character is not split", xs(490) + "\xF0\x9F\x98\x80", xs(490)},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const auto lines = say(ALICE, r.content);
        ASSERT_EQ(lines.size(), 1U);
        EXPECT_EQ(lines[0], message(r.echo + tail));
        // The peer cuts a text as the server does, with code of its own: nothing is lost.
        const std::string reply = content_of(lines[0]);
        EXPECT_EQ(tt::test::cut_text(reply), reply);
    }
}

TEST_F(OffendTest, RepliesToALongNicknameFitTheServersLimit) {
    // The server keeps nicknames of up to 511 bytes; this one fits once in any reply, not
    // three times, and leaves no room for the acknowledgement's own words.
    const std::string nick(450, 'n');
    peer_.send_line("loggedin userid=7 nickname=\"" + nick + "\" username=\"long\"");
    peer_.send_line("adduser userid=7 nickname=\"" + nick + "\" username=\"long\" chanid=2");
    pump();
    struct Row {
        const char* what;
        int row;
        std::string_view content;
        std::string_view head;  // the reply's own words around the echoed nickname
        std::string_view tail;
    };
    const Row rows[] = {
        {"row 0", 0, "hi", "", " is known to be the biggest asshole in the blind community."},
        {"row 1", 1, "hi", "If i was to kill someone, it would be ", "."},
        {"row 2", 2, "hi", "Who stinks in here? Ah that is ", "."},
        {"row 3", 3, "hi", "", " has no friends."},
        {"acknowledgement", 0, "word dance", "darn it! ", " I, hate, it!"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        row_ = r.row;
        const auto lines = say(7, r.content);
        ASSERT_EQ(lines.size(), 1U);
        const std::string reply = content_of(lines[0]);
        EXPECT_LE(reply.size(), tt::MAX_TEXT_BYTES);  // no escapes: one byte each
        EXPECT_TRUE(reply.starts_with(r.head)) << reply;
        EXPECT_TRUE(reply.ends_with(r.tail)) << reply;
    }
}

// A handler that answers two messages of a user within ten seconds.
class OffendLoopTest : public OffendTest {
  protected:
    OffendLoopTest() : OffendTest(heckler::LoopBreaker(heckler::ReplyLimit{2, 10s})) {}
};

TEST_F(OffendLoopTest, ASenderPastTheLimitIsToldOnceAndStillObeyed) {
    row_ = 4;
    const auto insult = [](std::string_view content) {
        return std::vector{message(std::string(content) + " fuck noone cares!")};
    };
    const std::vector<std::pair<std::int64_t, std::string_view>> messages = {
        {ALICE, "one"},        {DAVE, "mine"},  {ALICE, "two"},  {ALICE, "three"},
        {ALICE, "word sorry"}, {ALICE, "four"}, {DAVE, "again"},
    };
    std::vector<std::vector<std::string>> answers;
    std::string printed;
    {
        // Standard output is the handler's, and gtest's: what the handler prints is read
        // before anything is checked.
        const tt::test::FdCapture out(STDOUT_FILENO);
        for (const auto& [sender, content] : messages)
            answers.push_back(say(sender, content));
        printed = out.text();
    }
    EXPECT_EQ(answers, (std::vector<std::vector<std::string>>{insult("one"),
                                                              insult("mine"),
                                                              insult("two"),
                                                              {},
                                                              {ack("alice"), SORRY},
                                                              {},
                                                              insult("again")}));
    EXPECT_EQ(draws_, 4);
    EXPECT_EQ(printed, "ignoring alice for 30 s: 3 messages in 10 s\n");
}

TEST_F(OffendLoopTest, IgnoredSendersOfABurstAreToldTenAtMost) {
    // Twenty-five users, each past the limit: the first ten are told, the rest counted.
    for (int i = 0; i < 25; ++i) {
        peer_.send_line("loggedin userid=" + std::to_string(100 + i) + " nickname=\"u" +
                        std::to_string(i) + "\" username=\"u\"");
    }
    row_ = 4;
    std::string printed;
    {
        const tt::test::FdCapture out(STDOUT_FILENO);
        for (int i = 0; i < 25; ++i) {
            for (int n = 0; n < 3; ++n)
                say(100 + i, "again");
        }
        printed = out.text();
    }
    std::string ten;
    for (int i = 0; i < 10; ++i)
        ten += "ignoring u" + std::to_string(i) + " for 30 s: 3 messages in 10 s\n";
    EXPECT_EQ(printed, ten);
}

TEST(OffendDrawTest, RowsComeUpAboutAFifthOfTheTimeEach) {
    ScriptedPeer peer(server_setup());
    tt::TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    server.login(SERVER_NICK, "bot", "botpass", "TeamTalk5Classic", "5.5.1");
    server.join("/Lobby/");
    // The bot speaks only in a channel: let the answer to the join arrive before the burst.
    sync(server);
    ASSERT_EQ(server.me.find("chanid") ? *server.me.find("chanid") : tt::ParamValue(),
              tt::ParamValue(2));
    heckler::ReplyHandler handler{std::string(CODE_WORD)};
    server.subscribe<tt::TextMessage>(
        [&handler](tt::Session& s, const tt::TextMessage& m) { handler.offend(s, m); });

    constexpr int N = 5000;
    std::string burst;
    for (int i = 0; i < N; ++i) {
        burst += "messagedeliver type=2 srcuserid=3 content=\"x\" more=0 chanid=2\r\n";
    }
    peer.send(burst);
    sync(server);
    server.send(MARK);
    ASSERT_TRUE(peer.wait_for_line(MARK));

    const auto rows = insults("alice", "x");
    std::array<int, 5> counts{};
    for (const auto& line : peer.lines()) {
        for (std::size_t r = 0; r < rows.size(); ++r) {
            if (line == message(rows[r])) ++counts[r];
        }
    }
    // Expected 1000 each with a standard deviation near 28: the bounds are seven of those.
    EXPECT_EQ(counts[0] + counts[1] + counts[2] + counts[3] + counts[4], N);
    for (std::size_t r = 0; r < counts.size(); ++r) {
        SCOPED_TRACE(r);
        EXPECT_GT(counts[r], 800);
        EXPECT_LT(counts[r], 1200);
    }
}

}  // namespace
