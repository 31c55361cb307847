// Replies that a server frames wrongly or not at all: a begin without its end, an error outside
// any frame. A logged-in core whose server the test plays, with the clock in the test's hands.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/hand_session.hpp"
#include "tt/reply.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = tt::Session::Clock;
using Lines = std::vector<std::string>;

// How a command ended, as a row expects it.
std::string outcome(const std::optional<tt::Reply>& reply) {
    if (!reply) return "waiting";
    switch (reply->status) {
        case tt::Reply::Status::done:
            return "done";
        case tt::Reply::Status::refused:
            return "refused " + std::to_string(reply->error ? reply->error->number : 0) + " " +
                   (reply->error ? reply->error->message : std::string());
        case tt::Reply::Status::lost:
            return "lost: " + reply->reason;
        default:
            return "not sent: " + reply->reason;
    }
}

struct Row {
    const char* name;
    int plain;     // commands without an id sent first
    int commands;  // then commands with handlers, ids 2, 3, ...
    // What the server sends, a line at a time; "+N" lets N seconds pass (the server answers
    // a ping meanwhile, so it is not silent).
    Lines script;
    Lines outcomes;  // of each command with a handler, in order
    std::size_t diagnostics;
};

TEST(FramesTest, FramesLeftOpenAndErrorsOutsideAnyFrame) {
    const std::string syntax = "error number=1000 message=\"Syntax error\"";
    const std::string refused = "error number=2006 message=\"Command not authorized\"";
    const Row rows[] = {
        {"an error outside any frame answers the command that waits",
         0,
         1,
         {syntax},
         {"refused 1000 Syntax error"},
         0},
        {"of several, the oldest: the server answers in order",
         0,
         2,
         {syntax, "begin id=3", "ok", "end id=3"},
         {"refused 1000 Syntax error", "done"},
         0},
        {"a command without an id sent before draws the first answer",
         2,
         1,
         {refused, "ok", syntax},
         {"refused 1000 Syntax error"},
         1},
        {"with nothing in flight it is reported", 0, 0, {syntax}, {}, 1},
        {"an ok outside any frame does not end a command with an id",
         0,
         1,
         {"ok", "begin id=2", "end id=2"},
         {"done"},
         0},
        {"a begin answers every command before it",
         1,
         2,
         {"begin id=3", "end id=3", syntax},
         {"waiting", "done"},
         1},
        {"an error inside a frame is its command's",
         0,
         2,
         {"begin id=2", refused, "end id=2"},
         {"refused 2006 Command not authorized", "waiting"},
         0},
        {"a begin without its end is closed by the next begin",
         0,
         2,
         {"begin id=2", "ok", "begin id=3", "ok", "end id=3"},
         {"lost: the server began another reply before it ended this one", "done"},
         0},
        {"a refusal inside a frame left open stands",
         0,
         2,
         {"begin id=2", refused, "begin id=3", "end id=3"},
         {"refused 2006 Command not authorized", "done"},
         0},
        {"a frame left open times out, and a later error is not its",
         0,
         2,
         {"begin id=2", "+29", "+2", syntax},
         {"lost: the server did not end the reply in time", "refused 1000 Syntax error"},
         0},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // All made before the client, whose end calls the handlers still waiting.
        std::vector<std::optional<tt::Reply>> replies(static_cast<std::size_t>(row.commands));
        std::size_t diagnostics = 0;
        auto t = Clock::now();
        tt::test::HandSession hand;
        auto* client = &hand.session;
        client->on_diagnostic([&](tt::Diagnostic, std::string_view) { ++diagnostics; });
        // The login reply has 30 s to end (its default), the usertimeout being shorter.
        hand.open({}, t);
        hand.says("teamtalk userid=2 usertimeout=20\r\n", t);
        bool in = false;
        client->login({"bot", "bot", "pw", "test"}, [&](const tt::Reply& r) { in = r.done(); });
        hand.says("begin id=1\r\naccepted userid=2 usertype=1\r\nend id=1\r\n", t);
        ASSERT_TRUE(in);

        for (int i = 0; i < row.plain; ++i)
            client->send("leave");
        for (std::size_t i = 0; i < replies.size(); ++i) {
            client->send_command("message", {{"content", "hi"}},
                                 [&replies, i](const tt::Reply& r) { replies[i] = r; });
        }
        hand.at(t);
        for (const auto& line : row.script) {
            if (line.starts_with("+")) {
                t += std::chrono::seconds(std::stoi(line.substr(1)));
                hand.says("pong\r\n", t);
            } else {
                hand.says(line + "\r\n", t);
            }
        }
        ASSERT_EQ(client->status(), tt::Session::Status::open);
        Lines got;
        for (const auto& reply : replies)
            got.push_back(outcome(reply));
        EXPECT_EQ(got, row.outcomes);
        EXPECT_EQ(diagnostics, row.diagnostics);
    }
}

TEST(FramesTest, AFrameLeftOpenEndsAtItsDeadline) {
    auto t = Clock::now();
    std::optional<tt::Reply> reply;
    tt::test::HandSession hand;
    auto& client = hand.session;
    hand.open({}, t);
    hand.says("teamtalk userid=2 usertimeout=600\r\n", t);
    client.login({"bot", "bot", "pw", "test"}, [](const tt::Reply&) {});
    hand.says("begin id=1\r\naccepted userid=2 usertype=1\r\nend id=1\r\n", t);
    client.send_command("message", {{"content", "hi"}}, [&](const tt::Reply& r) { reply = r; });
    hand.at(t);
    hand.says("begin id=2\r\n", t);
    // The reply has as long as the login reply: the usertimeout, here longer than 30 s.
    client.handle_timeout(t + 599s);
    EXPECT_FALSE(reply);
    EXPECT_EQ(client.state().current_id, tt::ParamValue(2));
    ASSERT_TRUE(client.poll_timeout());
    EXPECT_LE(*client.poll_timeout(), t + 600s);
    client.handle_timeout(t + 600s);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->lost());
    // Later lines are no part of it (the bot's join watch reads the id too).
    EXPECT_EQ(client.state().current_id, tt::ParamValue(0));
}

}  // namespace
