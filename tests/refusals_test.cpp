// One way to hear an answer: every command calls its handler exactly once, also when the
// library refuses it before anything is sent: a lookup that finds nothing, a text that is not
// wire form, a client that is not logged in.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/hand_session.hpp"
#include "tt/constants.hpp"

namespace {

using tt::Reply;
using tt::test::HandSession;
using Clock = HandSession::Clock;

// A text that would break out of its quotes.
constexpr std::string_view BAD = "a \" b";

// One command, called with a lookup that finds nothing (`missing`, where the command names a
// channel or user), with a text that is not wire form (`bad`, where it takes a text), and as it
// would go when all is well (`good`).
struct Command {
    // Shown by SCOPED_TRACE, so a failing check names the command it came from.
    const char* name;
    // Null where the command names no channel or user; the test then skips the lookup case for it.
    std::function<void(tt::Session&, tt::Completion)> missing;
    // Null where the command takes no text that could break out of its quotes; the test then skips
    // the wire-form case.
    std::function<void(tt::Session&, tt::Completion)> bad;
    // Set for every command, because the not-logged-in case and the all-well case run for each
    // one.
    std::function<void(tt::Session&, tt::Completion)> good;
};

// Returns a fresh list on each call. The lambdas that use `nowhere` or `nobody` capture them by
// value, so they still hold them after this function returns. Every `missing` call names one of
// those two lookups, so the refusal reason can be checked for either name.
std::vector<Command> commands() {
    using S = tt::Session;
    using C = tt::Completion;
    // The scripted server in Server adds only the channel "/", so this path can never be found.
    const tt::Lookup nowhere = "/Nowhere/";
    // The scripted roster holds only the bot and alice, so this name matches no user.
    const tt::Lookup nobody = "nobody";
    // Some `missing` entries find their user ("alice") and fail only on the channel; `list_bans`
    // takes its lookup as its last argument. `send_command` with a name holding a space stands for
    // a text that is not wire form.
    return {
        {"join", [=](S& s, C c) { s.join(nowhere, {}, std::move(c)); },
         [](S& s, C c) { s.join("/", BAD, std::move(c)); },
         [](S& s, C c) { s.join("/", {}, std::move(c)); }},
        {"leave", nullptr, nullptr, [](S& s, C c) { s.leave(std::move(c)); }},
        {"make_channel", [=](S& s, C c) { s.make_channel(nowhere, {.name = "x"}, std::move(c)); },
         [](S& s, C c) { s.make_channel("/", {.name = BAD}, std::move(c)); },
         [](S& s, C c) { s.make_channel("/", {.name = "x"}, std::move(c)); }},
        {"update_channel",
         [=](S& s, C c) { s.update_channel(nowhere, {.topic = "t"}, std::move(c)); },
         [](S& s, C c) { s.update_channel("/", {.topic = BAD}, std::move(c)); },
         [](S& s, C c) { s.update_channel("/", {.topic = "t"}, std::move(c)); }},
        {"remove_channel", [=](S& s, C c) { s.remove_channel(nowhere, std::move(c)); }, nullptr,
         [](S& s, C c) { s.remove_channel("/", std::move(c)); }},
        {"op", [=](S& s, C c) { s.op(nobody, "/", true, {}, std::move(c)); },
         [](S& s, C c) { s.op("alice", "/", true, BAD, std::move(c)); },
         [](S& s, C c) { s.op("alice", "/", true, {}, std::move(c)); }},
        {"kick", [=](S& s, C c) { s.kick(nobody, {}, std::move(c)); }, nullptr,
         [](S& s, C c) { s.kick("alice", {}, std::move(c)); }},
        {"kick from a channel", [=](S& s, C c) { s.kick("alice", nowhere, std::move(c)); }, nullptr,
         [](S& s, C c) { s.kick("alice", "/", std::move(c)); }},
        {"move", [=](S& s, C c) { s.move("alice", nowhere, std::move(c)); }, nullptr,
         [](S& s, C c) { s.move("alice", "/", std::move(c)); }},
        {"change_nickname", nullptr, [](S& s, C c) { s.change_nickname(BAD, std::move(c)); },
         [](S& s, C c) { s.change_nickname("bot2", std::move(c)); }},
        {"change_status", nullptr, [](S& s, C c) { s.change_status(1, BAD, std::move(c)); },
         [](S& s, C c) { s.change_status(1, "away", std::move(c)); }},
        {"subscribe_user", [=](S& s, C c) { s.subscribe_user(nobody, 1, std::move(c)); }, nullptr,
         [](S& s, C c) { s.subscribe_user("alice", 1, std::move(c)); }},
        {"unsubscribe_user", [=](S& s, C c) { s.unsubscribe_user(nobody, 1, std::move(c)); },
         nullptr, [](S& s, C c) { s.unsubscribe_user("alice", 1, std::move(c)); }},
        {"user_message", [=](S& s, C c) { s.user_message(nobody, "hi", std::move(c)); },
         [](S& s, C c) { s.user_message("alice", BAD, std::move(c)); },
         [](S& s, C c) { s.user_message("alice", "hi", std::move(c)); }},
        {"channel_message", [=](S& s, C c) { s.channel_message("hi", nowhere, std::move(c)); },
         [](S& s, C c) { s.channel_message(BAD, "/", std::move(c)); },
         [](S& s, C c) { s.channel_message("hi", "/", std::move(c)); }},
        {"broadcast_message", nullptr, [](S& s, C c) { s.broadcast_message(BAD, std::move(c)); },
         [](S& s, C c) { s.broadcast_message("hi", std::move(c)); }},
        {"custom_message", [=](S& s, C c) { s.custom_message(nobody, "x", std::move(c)); },
         [](S& s, C c) { s.custom_message("alice", BAD, std::move(c)); },
         [](S& s, C c) { s.custom_message("alice", "x", std::move(c)); }},
        {"ban", [=](S& s, C c) { s.ban(nobody, {}, std::move(c)); }, nullptr,
         [](S& s, C c) { s.ban("alice", {}, std::move(c)); }},
        {"ban_username", [=](S& s, C c) { s.ban_username("carol", nowhere, std::move(c)); },
         [](S& s, C c) { s.ban_username(BAD, {}, std::move(c)); },
         [](S& s, C c) { s.ban_username("carol", {}, std::move(c)); }},
        {"ban_address", [=](S& s, C c) { s.ban_address("10.0.0.1", nowhere, std::move(c)); },
         [](S& s, C c) { s.ban_address(BAD, {}, std::move(c)); },
         [](S& s, C c) { s.ban_address("10.0.0.1", {}, std::move(c)); }},
        {"unban_username", [=](S& s, C c) { s.unban_username("carol", nowhere, std::move(c)); },
         [](S& s, C c) { s.unban_username(BAD, {}, std::move(c)); },
         [](S& s, C c) { s.unban_username("carol", {}, std::move(c)); }},
        {"unban_address", [=](S& s, C c) { s.unban_address("10.0.0.1", nowhere, std::move(c)); },
         [](S& s, C c) { s.unban_address(BAD, {}, std::move(c)); },
         [](S& s, C c) { s.unban_address("10.0.0.1", {}, std::move(c)); }},
        {"list_bans", [=](S& s, C c) { s.list_bans(0, 10, std::move(c), nowhere); }, nullptr,
         [](S& s, C c) { s.list_bans(0, 10, std::move(c)); }},
        {"list_accounts", nullptr, nullptr,
         [](S& s, C c) { s.list_accounts(0, 10, std::move(c)); }},
        {"new_account", nullptr,
         [](S& s, C c) { s.new_account({.username = "carol", .password = BAD}, std::move(c)); },
         [](S& s, C c) { s.new_account({.username = "carol", .password = "pw"}, std::move(c)); }},
        {"delete_account", nullptr, [](S& s, C c) { s.delete_account(BAD, std::move(c)); },
         [](S& s, C c) { s.delete_account("carol", std::move(c)); }},
        {"query_stats", nullptr, nullptr, [](S& s, C c) { s.query_stats(std::move(c)); }},
        {"update_server", nullptr,
         [](S& s, C c) { s.update_server({.name = tt::Text(BAD)}, std::move(c)); },
         [](S& s, C c) { s.update_server({.name = "renamed"}, std::move(c)); }},
        {"save_config", nullptr, nullptr, [](S& s, C c) { s.save_config(std::move(c)); }},
        {"logout", nullptr, nullptr, [](S& s, C c) { s.logout(std::move(c)); }},
        {"send_command", nullptr, [](S& s, C c) { s.send_command("bad word", {}, std::move(c)); },
         [](S& s, C c) { s.send_command("querystats", {}, std::move(c)); }},
    };
}

// A session logged in to a server with the root channel and user alice; `login` false: welcomed
// only.
struct Server {
    // Steps in order: open at `t`, take the welcome, drop the ping it sets off, and then, only
    // when `login` is true, log in and feed the whole scripted answer.
    explicit Server(bool login) {
        // An empty handler is set here; the diagnostic test installs its own after construction.
        hand.session.on_diagnostic({});
        hand.open({}, t);
        // `usertimeout=60` keeps ping timing far from the instant `t` that every step uses.
        hand.says("teamtalk userid=2 usertimeout=60\r\n", t);
        // Dropped so that the `sent` lines checked later start empty.
        hand.take_lines();  // the first ping
        if (!login) return;
        // An empty completion, because the login's answer is not checked here.
        hand.session.login({"bot", "bot", "pw", "test"}, {});
        // This answer is framed with id=1, the login's. It adds channel "/" and user alice (userid
        // 5), which are the only lookups that can succeed.
        hand.says(
            "begin id=1\r\naccepted userid=2 nickname=\"bot\" usertype=2\r\n"
            "addchannel chanid=1 channel=\"/\"\r\nloggedin userid=5 nickname=\"alice\"\r\n"
            "end id=1\r\n",
            t);
        // Drops the login line itself, so that heard() sees only the lines of the command under
        // test.
        hand.take_lines();
    }
    // One instant for the whole test, so the clock never moves between steps.
    Clock::time_point t = Clock::now();
    HandSession hand;
};

// Calls `command` with a handler and answers what the handler heard, and how often; the lines
// that went out land in `sent`.
std::vector<Reply> heard(Server& server,
                         const std::function<void(tt::Session&, tt::Completion)>& command,
                         std::vector<std::string>& sent) {
    // Filled by the handler through the reference it captures; the count shows whether the handler
    // ran once, twice, or not yet.
    std::vector<Reply> replies;
    command(server.hand.session, [&](const Reply& r) { replies.push_back(r); });
    // Lets the session take its step at the same instant, so anything the command queued is
    // written before take_lines() collects it.
    server.hand.at(server.t);
    sent = server.hand.take_lines();
    return replies;
}

TEST(RefusalsTest, EveryCommandHearsTheLibrarysRefusalOnceAndSendsNothing) {
    // Each case builds its own Server, so nothing one case does can leak into the next.
    for (const auto& command : commands()) {
        SCOPED_TRACE(command.name);
        std::vector<std::string> sent;
        {
            SCOPED_TRACE("a lookup that finds nothing");
            // Runs only when the command takes a lookup at all.
            if (command.missing) {
                Server server(true);
                const auto replies = heard(server, command.missing, sent);
                // Exactly once, and already during the call or the step at `t`, with no server
                // answer at all.
                ASSERT_EQ(replies.size(), 1U);
                EXPECT_EQ(replies[0].status, Reply::Status::not_found);
                // The reason must name whichever lookup failed, either the channel path or the
                // user name.
                EXPECT_TRUE(replies[0].reason.find("/Nowhere/") != std::string::npos ||
                            replies[0].reason.find("nobody") != std::string::npos)
                    << replies[0].reason;
                // The reply itself reports that nothing went to the server, and the captured lines
                // confirm it.
                EXPECT_FALSE(replies[0].sent());
                EXPECT_TRUE(sent.empty());
            }
        }
        {
            SCOPED_TRACE("a text that is not wire form");
            if (command.bad) {
                Server server(true);
                const auto replies = heard(server, command.bad, sent);
                ASSERT_EQ(replies.size(), 1U);
                // A text that would break out of its quotes is refused as invalid, not as not
                // found.
                EXPECT_EQ(replies[0].status, Reply::Status::invalid);
                EXPECT_FALSE(replies[0].reason.empty());
                EXPECT_TRUE(sent.empty());
            }
        }
        {
            SCOPED_TRACE("before the login");
            // Welcomed but not logged in, so even the `good` call must be refused.
            Server server(false);
            const auto replies = heard(server, command.good, sent);
            ASSERT_EQ(replies.size(), 1U);
            EXPECT_EQ(replies[0].status, Reply::Status::not_logged_in);
            // The exact text is checked, so changing the message wording breaks this line.
            EXPECT_EQ(replies[0].reason, "not logged in to server.test port 10333");
            EXPECT_TRUE(sent.empty());
        }
        {
            SCOPED_TRACE("all well: the line goes, and the handler waits for the answer");
            Server server(true);
            // When all is well the handler is not called yet; it waits for the server's answer.
            const auto replies = heard(server, command.good, sent);
            EXPECT_TRUE(replies.empty());
            ASSERT_EQ(sent.size(), 1U);
            // Login took id=1, so the first command after it is framed with id=2.
            EXPECT_TRUE(sent[0].ends_with(" id=2")) << sent[0];
            // The connection ends before the answer: the handler hears it, once.
            std::vector<Reply> later;
            // An empty handler, so closing the session calls nothing in the test beyond the
            // command handlers.
            server.hand.session.on_closed({});
            // A second call, left pending; its handler is the one counted in `later`.
            command.good(server.hand.session, [&](const Reply& r) { later.push_back(r); });
            // Ending the connection must answer the pending command once, with status lost.
            server.hand.session.disconnect();
            ASSERT_EQ(later.size(), 1U);
            EXPECT_EQ(later[0].status, Reply::Status::lost);
        }
    }
}

// With no completion, a refusal is not lost: it is reported as a `command_refused` diagnostic, in
// the order the calls were made.
TEST(RefusalsTest, WithoutAHandlerARefusalIsADiagnostic) {
    Server server(true);
    std::vector<std::string> told;
    server.hand.session.on_diagnostic([&](tt::Diagnostic kind, std::string_view text) {
        if (kind == tt::Diagnostic::command_refused) told.emplace_back(text);
    });
    // Channel lookup that finds nothing.
    server.hand.session.join("/Nowhere/");
    // Content holding an unescaped double quote.
    server.hand.session.channel_message(BAD, "/");
    // Both texts are checked word for word, each starting with "command not sent:".
    EXPECT_EQ(told, (std::vector<std::string>{
                        R"(command not sent: no channel "/Nowhere/")",
                        "command not sent: content: a text in wire form may not hold a double "
                        "quote that no backslash escapes (tt::Plain is written as plain text)"}));
    // Even after the session takes its step, neither refused command has put a line out.
    server.hand.at(server.t);
    EXPECT_TRUE(server.hand.take_lines().empty());
}

// Login takes the same path as the other commands: a refusal reaches its handler at once and sends
// nothing.
TEST(RefusalsTest, ALoginHearsItsRefusalsToo) {
    Server server(false);
    std::vector<Reply> replies;
    // The second field holds BAD, so the login is refused as invalid before any line is built.
    server.hand.session.login({"bot", BAD, "pw", "test"},
                              [&](const Reply& r) { replies.push_back(r); });
    // Answered during the call itself, before the session takes any step.
    ASSERT_EQ(replies.size(), 1U);
    EXPECT_EQ(replies[0].status, Reply::Status::invalid);
    server.hand.at(server.t);
    EXPECT_TRUE(server.hand.take_lines().empty());

    // A session that is never opened: its login is refused as not_logged_in, not invalid, because
    // there is no connection to send on.
    tt::Session idle("nowhere");
    idle.login({"bot", "bot", "pw", "test"}, [&](const Reply& r) { replies.push_back(r); });
    // The same `replies` vector now holds the answer from each session, one after the other.
    ASSERT_EQ(replies.size(), 2U);
    EXPECT_EQ(replies[1].status, Reply::Status::not_logged_in);
}

}  // namespace
