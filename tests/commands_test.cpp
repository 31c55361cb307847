#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "peer.hpp"
#include "tt/server.hpp"

namespace {

using tt::ParamMap;
using tt::TeamTalkServer;
using tt::test::ScriptedPeer;

struct Case {
    const char* name;
    std::function<bool(TeamTalkServer&)> call;
    const char* line;  // nullptr: nothing is sent and the command answers false
};

// A cache with the root channel (chanid 1, "/"), a second channel (chanid 2, "/Lobby/"), a user
// guest (userid 7) and the own record in channel 2, all as the peer's login reply and the
// answer to a join bring them.
class CommandsTest : public testing::Test {
  protected:
    static ScriptedPeer::Options options() {
        ScriptedPeer::Options o;
        o.channels = {{1, "/"}, {2, "/Lobby/", 1}};
        o.users = {{7, "guest", "guest", 2}};
        return o;
    }

    void SetUp() override {
        // The marks that sync() sends get no answer.
        peer.on_line(
            [](ScriptedPeer&, std::string_view line) { return line.starts_with("sync "); });
        server.connect();
        server.login("probe", "bot", "botpass", "probe");
        // With id 1 the answer ends like a login reply, so the loop returns once it is absorbed.
        ASSERT_TRUE(server.join("/Lobby/", "", 1));
        server.handle_messages();
        ASSERT_EQ(server.me.at("chanid"), tt::ParamValue(2));
        sync();
    }

    // Lines that the peer has received since the last call, pings left out.
    std::vector<std::string> sync() {
        const std::string mark = "sync " + std::to_string(++syncs_);
        server.send(mark);
        EXPECT_TRUE(peer.wait_for_line(mark));
        std::vector<std::string> fresh;
        const auto lines = peer.lines();
        for (std::size_t i = seen_; i < lines.size(); ++i) {
            if (lines[i] != "ping" && lines[i] != mark) fresh.push_back(lines[i]);
        }
        seen_ = lines.size();
        return fresh;
    }

    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            EXPECT_EQ(c.call(server), c.line != nullptr);
            const auto sent = sync();
            if (c.line == nullptr) {
                EXPECT_EQ(sent, std::vector<std::string>{});
            } else {
                EXPECT_EQ(sent, std::vector<std::string>{c.line});
            }
        }
    }

    ScriptedPeer peer{options()};
    TeamTalkServer server{"127.0.0.1", peer.port()};

  private:
    int syncs_ = 0;
    std::size_t seen_ = 0;
};

TEST_F(CommandsTest, WorkedExamples) {
    const std::vector<Case> cases = {
        {"join /", [](auto& s) { return s.join("/"); }, "join chanid=1 password=\"\""},
        {"join 2 id 5", [](auto& s) { return s.join(2, "", 5); },
         "join chanid=2 password=\"\" id=5"},
        {"leave", [](auto& s) { return s.leave(); }, "leave"},
        {"leave id 9", [](auto& s) { return s.leave(9); }, "leave id=9"},
        {"kick guest", [](auto& s) { return s.kick("guest"); }, "kick userid=7"},
        {"kick 7 from /Lobby/", [](auto& s) { return s.kick(7, "/Lobby/"); },
         "kick userid=7 chanid=2"},
        {"move 7 to /", [](auto& s) { return s.move(7, "/"); }, "moveuser userid=7 chanid=1"},
        {"change nickname", [](auto& s) { return s.change_nickname("newname"); },
         "changenick nickname=\"newname\""},
        {"user message", [](auto& s) { return s.user_message(7, "hello there"); },
         "message type=1 content=\"hello there\" destuserid=7"},
        {"channel message", [](auto& s) { return s.channel_message("hello there"); },
         "message type=2 content=\"hello there\" chanid=2"},
        {"channel message to /", [](auto& s) { return s.channel_message("hello there", "/"); },
         "message type=2 content=\"hello there\" chanid=1"},
        {"broadcast", [](auto& s) { return s.broadcast_message("hello there"); },
         "message type=3 content=\"hello there\""},
    };
    check(cases);
}

TEST_F(CommandsTest, EdgeCases) {
    const std::vector<Case> cases = {
        {"id 0 is no id", [](auto& s) { return s.join(1, "", 0); }, "join chanid=1 password=\"\""},
        {"empty id is no id", [](auto& s) { return s.leave(""); }, "leave"},
        {"kick with channel 0", [](auto& s) { return s.kick("guest", 0); }, "kick userid=7"},
        {"kick with empty channel", [](auto& s) { return s.kick("guest", ""); }, "kick userid=7"},
        {"channel message to 0", [](auto& s) { return s.channel_message("x", 0); },
         "message type=2 content=\"x\" chanid=2"},
        {"channel message to empty text", [](auto& s) { return s.channel_message("x", ""); },
         "message type=2 content=\"x\" chanid=2"},
        {"all-digit password is bare", [](auto& s) { return s.join("/", "1234"); },
         "join chanid=1 password=1234"},
        {"all-digit content is bare", [](auto& s) { return s.channel_message("42"); },
         "message type=2 content=42 chanid=2"},
        {"content goes out as held", [](auto& s) { return s.channel_message("say \"hi\""); },
         "message type=2 content=\"say \"hi\"\" chanid=2"},
        {"line feeds become carriage returns", [](auto& s) { return s.channel_message("a\nb"); },
         "message type=2 content=\"a\rb\" chanid=2"},
        {"a record names a user by its id",
         [](auto& s) {
             return s.user_message(ParamMap{{"userid", 7}, {"nickname", "x"}}, "hi");
         },
         "message type=1 content=\"hi\" destuserid=7"},
        {"an id reaches the wire only through the cache", [](auto& s) { return s.kick(99); },
         nullptr},
        {"join an unknown channel", [](auto& s) { return s.join("/nope/"); }, nullptr},
        {"join a path with an extra slash", [](auto& s) { return s.join("/Lobby"); }, nullptr},
        {"kick in an unknown channel", [](auto& s) { return s.kick("guest", "/nope/"); }, nullptr},
        {"move an unknown user", [](auto& s) { return s.move("nobody", "/"); }, nullptr},
        {"move to an unknown channel", [](auto& s) { return s.move(7, "/nope/"); }, nullptr},
        {"message an unknown user", [](auto& s) { return s.user_message("nobody", "x"); }, nullptr},
        {"message an unknown channel", [](auto& s) { return s.channel_message("x", "/nope/"); },
         nullptr},
        {"a list names nothing", [](auto& s) { return s.join(tt::ParamValue(tt::List{1})); },
         nullptr},
    };
    check(cases);
}

TEST_F(CommandsTest, ChannelMessageOutsideAnyChannelSendsNothing) {
    ASSERT_TRUE(server.leave(1));
    server.handle_messages();  // ends at the answer's end id=1
    EXPECT_FALSE(server.me.contains("chanid"));
    EXPECT_EQ(sync(), std::vector<std::string>{"leave id=1"});
    EXPECT_FALSE(server.channel_message("anyone?"));
    EXPECT_TRUE(sync().empty());
    EXPECT_TRUE(server.channel_message("to the root", "/"));
    EXPECT_EQ(sync(), std::vector<std::string>{"message type=2 content=\"to the root\" chanid=1"});
}

TEST_F(CommandsTest, LeaveThenJoinWriteBothBeforeEitherAnswer) {
    ASSERT_TRUE(server.leave());
    ASSERT_TRUE(server.join("/"));
    EXPECT_EQ(sync(), (std::vector<std::string>{"leave", "join chanid=1 password=\"\""}));
    // The cache follows the answers only: the own channel is still the one being left.
    EXPECT_EQ(server.me.at("chanid"), tt::ParamValue(2));
}

TEST_F(CommandsTest, OnceDisconnectingCommandsReturnNormallyAndSendNothing) {
    server.disconnect();
    EXPECT_TRUE(server.channel_message("too late"));
    EXPECT_TRUE(server.leave());
    EXPECT_TRUE(peer.wait_for_closed());
    for (const auto& line : peer.lines())
        EXPECT_TRUE(line.rfind("message", 0) != 0) << line;
    EXPECT_EQ(peer.count("leave"), 0U);
}

}  // namespace
