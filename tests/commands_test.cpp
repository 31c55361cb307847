/*
 * Drives TeamTalkServer commands against a ScriptedPeer on the loopback address and checks, line
 * for line, what the peer receives. The fixture connects, logs in and joins "/Lobby/", and each
 * test then calls commands and collects the lines sent since the last call through sync(), which
 * sends a numbered mark and waits until the peer has it. A command refused before sending either
 * calls its completion handler at once or, without a handler, raises a command_refused diagnostic
 * that the fixture gathers in refused. Hostile texts are checked by reading each sent line back
 * with as_server_reads, a model of the real server's reading, and comparing whole parameter maps.
 * Later tests run handlers through answers, lost connections and disconnects, and through a peer
 * that answers like the real server.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "peer.hpp"
#include "sync.hpp"
#include "tt/answers.hpp"
#include "tt/codec.hpp"
#include "tt/constants.hpp"
#include "tt/errors.hpp"
#include "tt/server.hpp"

namespace {

using tt::ParamMap;
using tt::TeamTalkServer;
using tt::test::ScriptedPeer;

// One command to try: call issues it, and line is the single line the peer must receive.
struct Case {
    const char* name;
    std::function<void(TeamTalkServer&)> call;
    const char* line;  // nullptr: nothing is sent, and the refusal is a diagnostic
};

// A cache with the root channel (chanid 1, "/"), a second channel (chanid 2, "/Lobby/"), a user
// guest (userid 7) and the own record in channel 2, all as the peer's login reply and the
// answer to a join bring them.
class CommandsTest : public testing::Test {
  protected:
    // The cache contents the fixture's description names; the Lobby entry carries a third value
    // that the root entry lacks.
    static ScriptedPeer::Options options() {
        ScriptedPeer::Options o;
        o.channels = {{1, "/"}, {2, "/Lobby/", 1}};
        o.users = {{7, "guest", "guest", 2}};
        return o;
    }

    // The peer handler and the diagnostic handler are installed before connect(), so the marks and
    // refusals of this setup are already covered. The join runs the loop until its own handler
    // stops it, and the final sync() swallows every setup line, so a test's first sync() returns
    // only what that test sent.
    void SetUp() override {
        // The marks that sync() sends get no answer.
        peer.on_line(
            [](ScriptedPeer&, std::string_view line) { return line.starts_with("sync "); });
        // A command refused without a handler is told here.
        server.on_diagnostic([this](tt::Diagnostic kind, std::string_view text) {
            // Other kinds of diagnostic are ignored, so a test that expects refused to be empty is
            // not upset by unrelated reports.
            if (kind == tt::Diagnostic::command_refused) refused.emplace_back(text);
        });
        server.connect();
        server.login("probe", "bot", "botpass", "probe");
        // The loop returns once the answer has been absorbed.
        std::optional<tt::Reply> joined;
        // The login takes id 1 and this join id 2, which is why a later leave goes out with id=3.
        server.join("/Lobby/", "", [this, &joined](const tt::Reply& r) {
            joined = r;
            server.stop_loop();
        });
        // Returns once stop_loop() is called from the join's handler, that is, after the answer
        // has updated the cache.
        server.handle_messages();
        ASSERT_TRUE(joined && joined->done());
        // Confirms that the cache now puts the own record in channel 2, which commands without a
        // channel fall back on.
        ASSERT_EQ(server.me.at("chanid"), tt::ParamValue(2));
        sync();
    }

    // Lines that the peer has received since the last call, pings left out.
    std::vector<std::string> sync() {
        // Pre-incremented counter, so the first call sends "sync 1" and waits for that exact line,
        // not for an older mark.
        const std::string mark = "sync " + std::to_string(++syncs_);
        server.send(mark);
        EXPECT_TRUE(peer.wait_for_line(mark));
        std::vector<std::string> fresh;
        const auto lines = peer.lines();
        for (std::size_t i = seen_; i < lines.size(); ++i) {
            // Earlier marks already lie before seen_, so only the current mark needs filtering out
            // here.
            if (lines[i] != "ping" && lines[i] != mark) fresh.push_back(lines[i]);
        }
        seen_ = lines.size();
        return fresh;
    }

    // Each case starts with refused emptied. A nullptr case passes only if nothing was sent and
    // exactly one refusal starting "command not sent: no " was reported; any other case needs
    // exactly its one line and no refusal.
    void check(const std::vector<Case>& cases) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.name);
            refused.clear();
            c.call(server);
            const auto sent = sync();
            if (c.line == nullptr) {
                EXPECT_EQ(sent, std::vector<std::string>{});
                ASSERT_EQ(refused.size(), 1U);
                EXPECT_TRUE(refused[0].starts_with("command not sent: no ")) << refused[0];
            } else {
                EXPECT_EQ(sent, std::vector<std::string>{c.line});
                EXPECT_EQ(refused, std::vector<std::string>{});
            }
        }
    }

    // Declared before server because members are built in declaration order: the peer must exist
    // and hold its port before the server is given it, and it is destroyed after the server.
    ScriptedPeer peer{options()};
    TeamTalkServer server{"127.0.0.1", peer.port()};
    // The refusals told as diagnostics, for commands without a handler.
    std::vector<std::string> refused;

  private:
    // Counts the marks sent, so every mark is distinct.
    int syncs_ = 0;
    // Number of peer lines already handed out by sync().
    std::size_t seen_ = 0;
};

// Names and paths are turned into ids from the cache: "guest" becomes userid 7, "/" chanid 1 and
// "/Lobby/" chanid 2; an explicit id goes last as id=.
TEST_F(CommandsTest, WorkedExamples) {
    // A channel message without a channel uses the own chanid 2 from server.me, and a broadcast
    // carries no chanid at all.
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

// Covers the remaining commands, including the defaults a builder adds and the fields it leaves
// out when unset.
TEST_F(CommandsTest, TheRestOfTheProtocolsCommands) {
    // Only name, topic, max_users and type are set, yet the line also holds password="" and
    // audiocodec=[0]; parentid comes from the path "/".
    tt::NewChannel den{
        .name = "Den", .topic = "a quiet den", .max_users = 10, .type = tt::CHANNEL_PERMANENT};
    // No max_users here, so the line has no maxusers key, while the set op_password adds
    // oppassword and the extra 4 goes last as id=4.
    tt::NewChannel hidden{.name = "Hidden", .password = "pw", .op_password = "op"};
    // Only the set topic goes out beside chanid: an update names only the fields given.
    tt::ChannelChanges topic{.topic = "a new topic"};
    // The empty topic is given, so it goes out as topic=""; given and empty is not the same as
    // unset.
    tt::ChannelChanges all{.name = "Den2",
                           .topic = "",
                           .password = "pw",
                           .op_password = "op",
                           .max_users = 5,
                           .type = tt::CHANNEL_DEFAULT};
    // No type or rights given, so usertype=1 and the builder's default userrights number go out.
    tt::NewAccount carol{.username = "carol", .password = "carolpass", .note = "a test account"};
    // Rights given as 0 go out as userrights=0, and the initial channel goes out as the text path
    // initchan="/Lobby/", not as an id.
    tt::NewAccount admin{.username = "root",
                         .password = "x",
                         .type = tt::USERTYPE_ADMIN,
                         .rights = 0,
                         .initial_channel = "/Lobby/"};
    // name goes out under servername and motd under motdraw, with the %% text left as given.
    tt::ServerChanges renamed{.name = "renamed server", .motd = "hello %%users%%"};
    tt::ServerChanges limits{.user_timeout = 30,
                             .max_users = 100,
                             .max_ip_logins = 2,
                             .login_delay = 500,
                             .max_login_attempts = 3};
    // The five last cases name a channel or user the cache lacks, so each is refused with a
    // diagnostic and nothing is sent.
    const std::vector<Case> cases = {
        {"make a permanent channel", [&](auto& s) { return s.make_channel("/", den); },
         R"(makechannel parentid=1 name="Den" topic="a quiet den" password="" maxusers=10 )"
         R"(audiocodec=[0] type=1)"},
        {"make a channel with passwords",
         [&](auto& s) { return s.make_channel("/Lobby/", hidden, 4); },
         R"(makechannel parentid=2 name="Hidden" topic="" password="pw" oppassword="op" )"
         R"(audiocodec=[0] type=0 id=4)"},
        {"update a channel's topic", [&](auto& s) { return s.update_channel("/Lobby/", topic); },
         R"(updatechannel chanid=2 topic="a new topic")"},
        {"update everything of a channel", [&](auto& s) { return s.update_channel(2, all); },
         R"(updatechannel chanid=2 name="Den2" topic="" password="pw" oppassword="op" )"
         R"(maxusers=5 type=0)"},
        {"remove a channel", [](auto& s) { return s.remove_channel("/Lobby/"); },
         "removechannel chanid=2"},
        {"make an operator", [](auto& s) { return s.op("guest", "/Lobby/"); },
         "op userid=7 chanid=2 opstatus=1"},
        {"no longer an operator, with the password",
         [](auto& s) { return s.op(7, 2, false, "op"); },
         R"(op userid=7 chanid=2 opstatus=0 oppassword="op")"},
        {"change status", [](auto& s) { return s.change_status(1, "away for lunch"); },
         R"(changestatus statusmode=1 statusmsg="away for lunch")"},
        {"unsubscribe", [](auto& s) { return s.unsubscribe_user("guest", tt::SUBSCRIBE_USER_MSG); },
         "unsubscribe userid=7 sublocal=1"},
        {"subscribe", [](auto& s) { return s.subscribe_user(7, tt::SUBSCRIBE_USER_MSG, 9); },
         "subscribe userid=7 sublocal=1 id=9"},
        {"custom message", [](auto& s) { return s.custom_message("guest", "payload"); },
         R"(message type=4 content="payload" destuserid=7)"},
        {"ban a user's address", [](auto& s) { return s.ban("guest"); }, "ban userid=7 type=2"},
        {"ban a user from a channel", [](auto& s) { return s.ban(7, "/Lobby/"); },
         "ban userid=7 type=3 chanid=2"},
        {"ban a user name", [](auto& s) { return s.ban_username("carol"); },
         R"(ban username="carol" type=4)"},
        {"ban an address", [](auto& s) { return s.ban_address("10.0.0.1"); },
         R"(ban ipaddr="10.0.0.1" type=2)"},
        {"unban a user name", [](auto& s) { return s.unban_username("carol"); },
         R"(unban username="carol" type=4)"},
        {"unban an address from a channel",
         [](auto& s) { return s.unban_address("10.0.0.1", "/Lobby/"); },
         R"(unban ipaddr="10.0.0.1" type=3 chanid=2)"},
        {"list bans", [](auto& s) { return s.list_bans(0, 10); }, "listbans index=0 count=10"},
        {"list a channel's bans", [](auto& s) { return s.list_bans(10, 5, {}, "/Lobby/"); },
         "listbans chanid=2 index=10 count=5"},
        {"list accounts", [](auto& s) { return s.list_accounts(0, 10); },
         "listaccounts index=0 count=10"},
        {"new account", [&](auto& s) { return s.new_account(carol); },
         R"(newaccount username="carol" password="carolpass" usertype=1 userrights=12842503 )"
         R"(note="a test account")"},
        {"new administrator", [&](auto& s) { return s.new_account(admin); },
         R"(newaccount username="root" password="x" usertype=2 userrights=0 )"
         R"(initchan="/Lobby/")"},
        {"delete account", [](auto& s) { return s.delete_account("carol"); },
         R"(delaccount username="carol")"},
        {"query stats", [](auto& s) { return s.query_stats(); }, "querystats"},
        {"rename the server", [&](auto& s) { return s.update_server(renamed); },
         R"(updateserver servername="renamed server" motdraw="hello %%users%%")"},
        {"the server's limits", [&](auto& s) { return s.update_server(limits); },
         "updateserver usertimeout=30 maxusers=100 maxiplogins=2 logindelay=500 "
         "maxloginattempts=3"},
        {"save the configuration", [](auto& s) { return s.save_config(); }, "saveconfig"},
        {"a channel that is not there", [&](auto& s) { return s.make_channel("/nope/", den); },
         nullptr},
        {"an operator of no channel", [](auto& s) { return s.op("guest", "/nope/"); }, nullptr},
        {"subscribe to nobody", [](auto& s) { return s.subscribe_user("nobody", 1); }, nullptr},
        {"ban nobody", [](auto& s) { return s.ban("nobody"); }, nullptr},
        {"bans of no channel", [](auto& s) { return s.list_bans(0, 10, {}, "/nope/"); }, nullptr},
    };
    check(cases);
    // The logout comes last: after it the server takes no command but a login.
    refused.clear();
    // Kept after all other cases because, per the line above, the server takes no command but a
    // login after a logout.
    server.logout();
    EXPECT_EQ(sync(), std::vector<std::string>{"logout"});
    EXPECT_EQ(refused, std::vector<std::string>{});
}

// A zero or empty id or channel counts as absent: an id is left off the line, and a channel falls
// back to the own one or is left out. A path must match exactly, so "/Lobby" without its final
// slash finds nothing.
TEST_F(CommandsTest, EdgeCases) {
    const std::vector<Case> cases = {
        {"id 0 is no id", [](auto& s) { return s.join(1, "", 0); }, "join chanid=1 password=\"\""},
        {"empty id is no id", [](auto& s) { return s.leave(tt::ParamValue("")); }, "leave"},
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
        {"wire form goes out as held", [](auto& s) { return s.channel_message(R"(say \"hi\")"); },
         R"(message type=2 content="say \"hi\"" chanid=2)"},
        {"plain text is escaped",
         [](auto& s) { return s.channel_message(tt::Plain{"say \"hi\"\n"}); },
         R"(message type=2 content="say \"hi\"\n" chanid=2)"},
        {"a record names a user by its id",
         [](auto& s) {
             // A record given as a user is named by its userid entry; the nickname in it plays no
             // part.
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

// After the leave has been answered, server.me no longer holds chanid, so a channel message with
// no channel has nothing to fall back on.
TEST_F(CommandsTest, ChannelMessageOutsideAnyChannelSendsNothing) {
    std::optional<tt::Reply> left;
    server.leave([this, &left](const tt::Reply& r) {
        left = r;
        server.stop_loop();
    });
    server.handle_messages();  // ends once the answer has been absorbed
    ASSERT_TRUE(left && left->done());
    EXPECT_FALSE(server.me.contains("chanid"));
    // Only the leave itself reaches the peer between the two marks.
    EXPECT_EQ(sync(), std::vector<std::string>{"leave id=3"});  // the join in SetUp had 2
    std::optional<tt::Reply> nowhere;
    // The handler runs before the call returns with status not_found, and no line is written.
    server.channel_message("anyone?", {}, [&](const tt::Reply& r) { nowhere = r; });
    ASSERT_TRUE(nowhere);  // at once
    EXPECT_EQ(nowhere->status, tt::Reply::Status::not_found);
    EXPECT_EQ(nowhere->reason, "not in a channel");
    EXPECT_TRUE(sync().empty());
    // An explicit path still works outside any channel, and without a handler it raises no refusal
    // because it goes out.
    server.channel_message("to the root", "/");
    EXPECT_EQ(sync(), std::vector<std::string>{"message type=2 content=\"to the root\" chanid=1"});
    EXPECT_EQ(refused, std::vector<std::string>{});
}

// Both commands are written before either answer is read, so the peer sees them in call order.
TEST_F(CommandsTest, LeaveThenJoinWriteBothBeforeEitherAnswer) {
    server.leave();
    server.join("/");
    EXPECT_EQ(sync(), (std::vector<std::string>{"leave", "join chanid=1 password=\"\""}));
    EXPECT_EQ(refused, std::vector<std::string>{});
    // The cache follows the answers only: the own channel is still the one being left.
    EXPECT_EQ(server.me.at("chanid"), tt::ParamValue(2));
}

// After disconnect() a command with a handler gets a not_logged_in reply at once, whose reason
// names the host and port.
TEST_F(CommandsTest, OnceDisconnectingCommandsAreRefusedAndSendNothing) {
    server.disconnect();
    std::vector<tt::Reply> heard;
    const auto keep = [&heard](const tt::Reply& r) { heard.push_back(r); };
    server.channel_message("too late", {}, keep);
    server.leave(keep);
    ASSERT_EQ(heard.size(), 2U);  // at once, and without a failure
    for (const auto& reply : heard) {
        EXPECT_EQ(reply.status, tt::Reply::Status::not_logged_in);
        EXPECT_EQ(reply.reason, "not connected to 127.0.0.1 port " + std::to_string(peer.port()));
    }
    EXPECT_TRUE(peer.wait_for_closed());
    // rfind at position 0 tests only whether the line begins with "message".
    for (const auto& line : peer.lines())
        EXPECT_TRUE(line.rfind("message", 0) != 0) << line;
    EXPECT_EQ(peer.count("leave"), 0U);
}

// ---- texts that would rewrite the command ----

// What the real server reads from a line: the event, then for each parameter its key and its
// value, where a quoted value runs to the first double quote that no backslash escapes and has
// \" \\ \n \r unescaped, and a later key overwrites an earlier one. Values are plain text.
using ServerParams = std::map<std::string, std::string>;
// Example: for x q="a\"b" n=1 it yields event "x" and {q: a"b, n: 1}. A line without a space makes
// the whole line the event, and the loop does not run because i is npos.
std::pair<std::string, ServerParams> as_server_reads(std::string_view line) {
    std::size_t i = line.find(' ');
    std::pair<std::string, ServerParams> read{std::string(line.substr(0, i)), {}};
    while (i < line.size()) {
        while (i < line.size() && line[i] == ' ')
            ++i;
        const std::size_t equals = line.find('=', i);
        // The key runs from here to the next '=', so text without any '=' after it ends the
        // reading.
        if (equals == std::string_view::npos) break;
        const std::string key(line.substr(i, equals - i));
        std::string value;
        i = equals + 1;
        if (i < line.size() && line[i] == '"') {
            for (++i; i < line.size() && line[i] != '"'; ++i) {
                // A backslash that is the last byte of the line falls through to the else branch
                // and is kept as a plain backslash.
                if (line[i] == '\\' && i + 1 < line.size()) {
                    const char next = line[++i];
                    value += next == 'n' ? '\n' : next == 'r' ? '\r' : next;
                } else {
                    value += line[i];
                }
            }
            // With no closing quote, i passes the end here and the outer loop ends.
            ++i;  // the closing quote
        } else {
            // A bare value runs up to the next space or to the end of the line.
            const std::size_t end = std::min(line.find(' ', i), line.size());
            value = line.substr(i, end - i);
            i = end;
        }
        // A later key overwrites an earlier one, as the real server does, so a hostile text that
        // smuggles in a key would change this map.
        read.second[key] = value;
    }
    return read;
}

// Texts as a caller may hold them, and whether they are valid wire form.
struct Hostile {
    const char* name;
    std::string text;
    bool wire;  // valid wire form: goes out as held, and the server reads from_wire(text)
};
// The first seven entries are not valid wire form (a bare quote, a trailing backslash, a bare
// quote after an escaped backslash, a backslash before a letter, a line feed, a carriage return, a
// NUL); the last four are.
const std::vector<Hostile> HOSTILE = {
    {"a quote that closes the value", R"(hi" type=3 x=")", false},
    {"a backslash at the end", R"(tail\)", false},
    {"an escaped backslash, then a bare quote", R"(a\\" type=3 x=")", false},
    {"a backslash before a letter", R"(a\qb)", false},
    {"a line feed", "one\ntwo", false},
    {"a carriage return", "one\rtwo", false},
    {"a NUL byte", std::string("one\0two", 7), false},
    {"ordinary words", "hello there", true},
    {"punctuation and brackets", "50% off, [maybe]", true},
    {"a received content with escapes", R"(say \"hi\" \\ \n)", true},
    {"all digits", "0123", true},
};

// Every command that takes a text is given every hostile text, both as held wire form and wrapped
// as Plain, and either sends one line that the server reads as exactly the intended parameters, or
// sends nothing and reports one refusal.
TEST_F(CommandsTest, ATextGoesOutAsTheOneValueItIsOrNotAtAll) {
    struct Command {
        const char* name;
        // Receives the text as a tt::Text, built either from the held string or from a Plain
        // wrapper.
        std::function<void(TeamTalkServer&, tt::Text)> call;
        // Given the plain text the server should end up with, builds the full parameter map it
        // must read.
        std::function<ServerParams(const std::string&)> params;  // for a plain text
    };
    const std::vector<Command> commands = {
        {"join", [](auto& s, tt::Text t) { return s.join("/", t); },
         [](const std::string& t) {
             return ServerParams{{"chanid", "1"}, {"password", t}};
         }},
        {"changenick", [](auto& s, tt::Text t) { return s.change_nickname(t); },
         [](const std::string& t) {
             return ServerParams{{"nickname", t}};
         }},
        {"user message", [](auto& s, tt::Text t) { return s.user_message(7, t); },
         [](const std::string& t) {
             return ServerParams{{"type", "1"}, {"content", t}, {"destuserid", "7"}};
         }},
        {"channel message", [](auto& s, tt::Text t) { return s.channel_message(t); },
         [](const std::string& t) {
             return ServerParams{{"type", "2"}, {"content", t}, {"chanid", "2"}};
         }},
        {"broadcast", [](auto& s, tt::Text t) { return s.broadcast_message(t); },
         [](const std::string& t) {
             return ServerParams{{"type", "3"}, {"content", t}};
         }},
        {"custom message", [](auto& s, tt::Text t) { return s.custom_message(7, t); },
         [](const std::string& t) {
             return ServerParams{{"type", "4"}, {"content", t}, {"destuserid", "7"}};
         }},
        {"status message", [](auto& s, tt::Text t) { return s.change_status(1, t); },
         [](const std::string& t) {
             return ServerParams{{"statusmode", "1"}, {"statusmsg", t}};
         }},
        {"channel topic", [](auto& s, tt::Text t) { return s.update_channel(2, {.topic = t}); },
         [](const std::string& t) {
             return ServerParams{{"chanid", "2"}, {"topic", t}};
         }},
        {"new channel's name", [](auto& s, tt::Text t) { return s.make_channel(1, {.name = t}); },
         [](const std::string& t) {
             // The defaults a new channel gets when only its name is given.
             return ServerParams{{"parentid", "1"}, {"name", t},           {"topic", ""},
                                 {"password", ""},  {"audiocodec", "[0]"}, {"type", "0"}};
         }},
        {"operator password", [](auto& s, tt::Text t) { return s.op(7, 2, true, t); },
         [](const std::string& t) {
             return ServerParams{
                 {"userid", "7"}, {"chanid", "2"}, {"opstatus", "1"}, {"oppassword", t}};
         }},
        {"banned user name", [](auto& s, tt::Text t) { return s.ban_username(t); },
         [](const std::string& t) {
             return ServerParams{{"username", t}, {"type", "4"}};
         }},
        {"account note",
         [](auto& s, tt::Text t) {
             return s.new_account({.username = "carol", .password = "pw", .note = t});
         },
         [](const std::string& t) {
             return ServerParams{{"username", "carol"},
                                 {"password", "pw"},
                                 {"usertype", "1"},
                                 {"userrights", "12842503"},
                                 {"note", t}};
         }},
        {"message of the day", [](auto& s, tt::Text t) { return s.update_server({.motd = t}); },
         [](const std::string& t) {
             return ServerParams{{"motdraw", t}};
         }},
        {"any command",
         [](auto& s, tt::Text t) {
             // send_command takes a ParamMap, so the text enters as an ordinary string value in
             // wire form.
             return s.send_command("x", {{"a", std::string(t.view())}, {"b", 1}});
         },
         [](const std::string& t) {
             return ServerParams{{"a", t}, {"b", "1"}};
         }},
    };
    for (const auto& command : commands) {
        for (const auto& h : HOSTILE) {
            for (const bool plain : {false, true}) {
                // send_command takes values in wire form only.
                if (plain && std::string_view(command.name) == "any command") continue;
                SCOPED_TRACE(std::string(command.name) + ", " + h.name + (plain ? ", plain" : ""));
                // Plain text is escaped on the way out; a held string is checked as wire form and
                // goes out unchanged.
                const tt::Text text = plain ? tt::Text(tt::Plain{h.text}) : tt::Text(h.text);
                // Plain text always goes out, but for a NUL, which no text may hold.
                const bool sent = plain ? h.text.find('\0') == std::string::npos : h.wire;
                refused.clear();
                command.call(server, text);
                // No handler is passed, so a refusal shows up as exactly one diagnostic.
                EXPECT_EQ(refused.size(), sent ? 0U : 1U) << ::testing::PrintToString(refused);
                const auto lines = sync();
                if (!sent) {
                    EXPECT_EQ(lines, std::vector<std::string>{});
                    continue;
                }
                ASSERT_EQ(lines.size(), 1U);
                // The server must read the plain text itself, or the unescaped form of held wire
                // text.
                const std::string expected = plain ? h.text : tt::from_wire(h.text);
                // The whole map is compared, so a quote that closed the value early and added or
                // overwrote a key makes the test fail.
                EXPECT_EQ(as_server_reads(lines[0]).second, command.params(expected)) << lines[0];
            }
        }
    }
}

// Login reports a bad field by throwing ArgumentError rather than through a diagnostic, and a
// login that was sent and answered with a refusal still counts as sent.
TEST(LoginTextTest, EachFieldOfTheLoginGoesOutAsTheOneValueItIsOrNotAtAll) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    const char* const fields[] = {"nickname",   "username", "password",
                                  "clientname", "protocol", "version"};
    for (std::size_t field = 0; field < std::size(fields); ++field) {
        for (const auto& h : HOSTILE) {
            SCOPED_TRACE(std::string(fields[field]) + ", " + h.name);
            // Valid values for the six fields, in login's argument order; one of them is swapped
            // for the hostile text.
            std::vector<tt::Text> texts = {"nick", "bot", "botpass", "probe", "5.6", "1.0"};
            texts[field] = h.text;
            // Lines counted before this attempt, so only the new login line is considered on this
            // shared connection.
            const auto before = peer.lines().size();
            bool refused = false;
            try {
                server.login(texts[0], texts[1], texts[2], texts[3], texts[4], texts[5]);
            } catch (const tt::ArgumentError&) {
                refused = true;
            } catch (const tt::LoginRefused&) {
                // Sent, and answered: the account is logged in already, or the password wrong.
            }
            EXPECT_EQ(refused, !h.wire);
            const auto lines = peer.lines();
            const auto logins =
                std::count_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                              [](const auto& l) { return l.starts_with("login "); });
            if (!h.wire) {
                EXPECT_EQ(logins, 0);
                continue;
            }
            ASSERT_EQ(logins, 1);
            // Each login line carries id=1.
            ServerParams expected{{"nickname", "nick"},
                                  {"username", "bot"},
                                  {"password", "botpass"},
                                  {"clientname", "probe"},
                                  {"protocol", "5.6"},
                                  {"version", "1.0"},
                                  {"id", "1"}};
            // The field under test must read as the unescaped hostile text, with every other field
            // unchanged.
            expected[fields[field]] = tt::from_wire(h.text);
            const auto& line =
                *std::find_if(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end(),
                              [](const auto& l) { return l.starts_with("login "); });
            EXPECT_EQ(as_server_reads(line).second, expected) << line;
        }
    }
}

// ---- completion handlers ----

// A reply in short: its status, the error's number and param, and the events it held.
struct Outcome {
    // A reply reduced to what these tests compare; error stays 0 and param empty when the reply
    // carries no error.
    tt::Reply::Status status;
    std::int64_t error = 0;
    std::string param;
    std::vector<std::string> events;
    bool operator==(const Outcome&) const = default;
};

// An error without a param gives an empty param, so such a case compares equal to "".
Outcome outcome_of(const tt::Reply& reply) {
    Outcome o{reply.status, 0, {}, {}};
    if (reply.error) {
        o.error = reply.error->number;
        o.param = reply.error->param.value_or("");
    }
    for (const auto& event : reply.events)
        o.events.push_back(event.name);
    return o;
}

// Each handler hears only its own reply with its own events; the join from "/Lobby/" to "/" brings
// left, removeuser, joined, adduser and ok. The two leaves without handlers: the first is
// accepted, the second finds no channel and is refused, which is the only diagnostic.
TEST_F(CommandsTest, CompletionHandlersHearTheOutcomeAndTheEventsOfTheirReply) {
    using Status = tt::Reply::Status;
    // The peer answers this one with an error that names the missing parameter.
    peer.on_line([](ScriptedPeer& p, std::string_view line) {
        if (line.starts_with("sync ")) return true;
        // Other lines fall to the peer's usual answers; only the user message whose content is "no
        // one" gets the scripted error.
        if (!line.starts_with("message type=1 content=\"no one\"")) return false;
        // The id is the last key of a sent command, so everything after the final "id=" is its
        // number.
        const std::string id(line.substr(line.rfind("id=") + 3));
        p.send("begin id=" + id + "\r\nerror number=1002 message=\"Command is missing a " +
               "parameter\" param=\"destuserid\"\r\nend id=" + id + "\r\n");
        return true;
    });
    std::vector<std::string> diagnostics;
    server.on_diagnostic(
        [&](tt::Diagnostic, std::string_view text) { diagnostics.emplace_back(text); });
    std::vector<std::pair<std::string, Outcome>> heard;
    // Returns a fresh handler that copies name, so each command is told apart in heard.
    const auto keep = [&heard](std::string name) {
        return
            [&heard, name](const tt::Reply& reply) { heard.emplace_back(name, outcome_of(reply)); };
    };
    server.join("/", "", keep("join"));
    server.channel_message("to a channel left", "/Lobby/", keep("message"));
    server.send_command("join", {{"chanid", 99}, {"password", ""}}, keep("unknown"));
    server.send_command("frobnicate", {}, keep("frobnicate"));
    server.user_message(7, "no one", keep("missing"));
    server.leave();  // no handler: its refusal, if any, is reported as before
    server.leave();
    tt::test::sync(server);

    EXPECT_EQ(
        heard,
        (std::vector<std::pair<std::string, Outcome>>{
            {"join", {Status::done, 0, "", {"left", "removeuser", "joined", "adduser", "ok"}}},
            {"message", {Status::refused, 2006, "", {"error"}}},
            {"unknown", {Status::refused, 3005, "", {"error"}}},
            {"frobnicate", {Status::refused, 1001, "", {"error"}}},
            {"missing", {Status::refused, 1002, "destuserid", {"error"}}},
        }));
    // Only the refusal that no handler took is reported.
    EXPECT_EQ(diagnostics, std::vector<std::string>{"error (3002): Not in channel"});
    EXPECT_EQ(server.me.find("chanid"), nullptr);  // the cache followed the replies
}

// Three hundred commands are in flight at once; each handler runs exactly once, in send order, and
// every handled command gets a distinct id.
TEST_F(CommandsTest, ManyCommandsInFlightEachHearTheirOwnReplyOnce) {
    constexpr int N = 300;
    std::vector<int> order;
    std::set<std::string> lines;
    // An id of the caller's that waits for its reply is given to no handled command.
    server.join("/", "", 5);
    for (int i = 0; i < N; ++i) {
        server.send_command("ping", {{"n", i}}, [&order, i](const tt::Reply& reply) {
            EXPECT_TRUE(reply.done());
            EXPECT_TRUE(reply.events.empty());  // a pong is no event
            order.push_back(i);
        });
    }
    tt::test::sync(server);
    ASSERT_EQ(order.size(), std::size_t{N});
    for (int i = 0; i < N; ++i)
        EXPECT_EQ(order[static_cast<std::size_t>(i)], i);
    for (const auto& line : peer.lines()) {
        if (!line.starts_with("ping n=")) continue;
        // The id is the last key of each ping line.
        const auto id = line.substr(line.rfind(" id=") + 4);
        // Id 1 belongs to the login and id 5 to the caller's pending join, so neither may be
        // handed out again.
        EXPECT_TRUE(id != "1" && id != "5") << line;
        EXPECT_TRUE(lines.insert(id).second) << "id given twice: " << line;
    }
    EXPECT_EQ(lines.size(), std::size_t{N});
}

// A close with replies outstanding reaches every waiting handler with a lost reply, and the loop
// throws EndOfStreamError.
TEST_F(CommandsTest, ALostConnectionReachesEveryHandlerStillWaiting) {
    // The peer takes both lines, answers neither and closes without a word. It closes on the
    // last one: a close with a line still unread would reset the connection instead.
    peer.on_line([](ScriptedPeer& p, std::string_view line) {
        if (line.starts_with("sync ") || line.starts_with("message ")) return true;
        if (!line.starts_with("leave ")) return false;
        p.close_client();
        return true;
    });
    std::vector<tt::Reply> heard;
    server.channel_message("hello", {}, [&](const tt::Reply& r) { heard.push_back(r); });
    server.leave([&](const tt::Reply& r) { heard.push_back(r); });
    EXPECT_THROW(server.handle_messages(5), tt::EndOfStreamError);
    ASSERT_EQ(heard.size(), 2U);
    for (const auto& reply : heard) {
        EXPECT_TRUE(reply.lost());
        EXPECT_NE(reply.reason.find("closed the connection"), std::string::npos) << reply.reason;
        EXPECT_TRUE(reply.events.empty());
    }
}

// A handler still waiting when disconnect() is called hears "the connection was closed" exactly
// once, however many more loop runs follow.
TEST_F(CommandsTest, AHandlerStillWaitingWhenTheClientGivesUpHearsThatOnce) {
    peer.stop_reading();  // nothing is answered
    int heard = 0;
    std::string reason;
    server.leave([&](const tt::Reply& r) {
        ++heard;
        reason = r.reason;
    });
    server.disconnect();
    server.handle_messages(1);
    server.handle_messages(1);
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(reason, "the connection was closed");
}

// A command refused for invalid text calls its handler before returning, with status invalid and
// sent() false; a later disconnect does not call it again.
TEST_F(CommandsTest, AHandlerOfACommandThatCouldNotBeSentHearsThatOnceAndNeverAgain) {
    std::vector<tt::Reply> heard;
    server.channel_message(R"(bad" x=")", {}, [&](const tt::Reply& r) { heard.push_back(r); });
    ASSERT_EQ(heard.size(), 1U);  // before the call returned
    EXPECT_EQ(heard[0].status, tt::Reply::Status::invalid);
    EXPECT_FALSE(heard[0].sent());
    EXPECT_TRUE(sync().empty());
    server.disconnect();
    server.handle_messages(1);
    EXPECT_EQ(heard.size(), 1U);
}

// ---- the answers, from a peer that answers as the real server does ----

// Sends each command with a handler, then runs the loop until every answer has come.
struct Answered {
    std::string name;
    std::function<void(TeamTalkServer&, tt::OnReply)> call;
    std::optional<tt::Reply> heard{};
    // value() throws if no reply came, so a missing answer fails loudly.
    [[nodiscard]] const tt::Reply& reply() const { return heard.value(); }
};

// Handlers hold references to elements of commands, so the vector must not grow or be reordered
// until they have all run.
void run_all(TeamTalkServer& server, std::vector<Answered>& commands) {
    for (auto& c : commands) {
        SCOPED_TRACE(c.name);
        c.call(server, [&c](const tt::Reply& r) { c.heard = r; });
    }
    tt::test::sync(server);
    for (const auto& c : commands)
        ASSERT_TRUE(c.heard) << c.name;
}

std::vector<std::string> event_names(const tt::Reply& reply) {
    std::vector<std::string> names;
    for (const auto& event : reply.events)
        names.push_back(event.name);
    return names;
}

// Logged in as the administrator, each command's answer is checked; commands[i] follows the order
// of the list, so a reordering must renumber the checks.
TEST(CommandAnswersTest, AnAdministratorsCommandsAndWhatTheyBringBack) {
    ScriptedPeer::Options options;
    options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
    options.users = {{7, "guest", "guest", 2}};
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    server.login("boss", "admin", "admin", "probe");
    using Status = tt::Reply::Status;
    std::vector<Answered> commands = {
        {"make a channel",
         [](auto& s, tt::OnReply r) {
             return s.make_channel(
                 "/", {.name = "Den", .topic = "a quiet den", .type = tt::CHANNEL_PERMANENT},
                 std::move(r));
         }},
        {"new account",
         [](auto& s, tt::OnReply r) {
             return s.new_account({.username = "carol", .password = "carolpass"}, std::move(r));
         }},
        {"list accounts",
         [](auto& s, tt::OnReply r) { return s.list_accounts(0, 10, std::move(r)); }},
        {"ban a user name",
         [](auto& s, tt::OnReply r) { return s.ban_username("carol", {}, std::move(r)); }},
        {"list bans", [](auto& s, tt::OnReply r) { return s.list_bans(0, 10, std::move(r)); }},
        {"query stats", [](auto& s, tt::OnReply r) { return s.query_stats(std::move(r)); }},
        {"rename the server",
         [](auto& s, tt::OnReply r) {
             return s.update_server({.name = "renamed server"}, std::move(r));
         }},
        {"unknown user name unbanned",
         [](auto& s, tt::OnReply r) { return s.unban_username("nobody", {}, std::move(r)); }},
    };
    run_all(server, commands);

    EXPECT_EQ(commands[0].reply().status, Status::done);
    EXPECT_EQ(event_names(commands[0].reply()), (std::vector<std::string>{"addchannel", "ok"}));
    // The cache builds the new channel's path from its parent "/" and the name "Den".
    const auto den = server.channel("/Den/");
    ASSERT_TRUE(den);  // the cache took the new channel
    EXPECT_EQ(den->topic(), "a quiet den");
    EXPECT_EQ(den->type(), tt::CHANNEL_PERMANENT);

    EXPECT_EQ(commands[1].reply().status, Status::done);
    std::vector<std::string> names;
    for (const auto& account : tt::accounts(commands[2].reply()))
        names.push_back(account.username);
    EXPECT_NE(std::find(names.begin(), names.end(), "carol"), names.end());
    EXPECT_NE(std::find(names.begin(), names.end(), "admin"), names.end());

    const auto bans = tt::bans(commands[4].reply());
    ASSERT_EQ(bans.size(), 1U);
    EXPECT_EQ(bans[0].username, "carol");
    EXPECT_EQ(bans[0].type, tt::BANTYPE_USERNAME);

    ASSERT_TRUE(tt::server_stats(commands[5].reply()));
    EXPECT_GE(tt::server_stats(commands[5].reply())->users_served, 1);

    EXPECT_EQ(commands[6].reply().status, Status::done);
    EXPECT_EQ(server.server_params.at("servername"), tt::ParamValue("renamed server"));

    // Unbanning a user name that is not banned comes back refused.
    EXPECT_EQ(commands[7].reply().status, Status::refused);
}

// An ordinary user is refused the first three commands with error 2006, while a status change
// succeeds and shows in the cache.
TEST(CommandAnswersTest, AnOrdinaryUserIsRefusedWhatNeedsARight) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.on_diagnostic({});
    server.connect();
    server.login("probe", "bot", "botpass", "probe");
    std::vector<Answered> commands = {
        {"list accounts",
         [](auto& s, tt::OnReply r) { return s.list_accounts(0, 10, std::move(r)); }},
        {"query stats", [](auto& s, tt::OnReply r) { return s.query_stats(std::move(r)); }},
        {"save the configuration",
         [](auto& s, tt::OnReply r) { return s.save_config(std::move(r)); }},
        {"change status",
         [](auto& s, tt::OnReply r) { return s.change_status(1, "away", std::move(r)); }},
    };
    run_all(server, commands);
    for (std::size_t i = 0; i < 3; ++i) {
        SCOPED_TRACE(commands[i].name);
        ASSERT_TRUE(commands[i].reply().refused());
        EXPECT_EQ(commands[i].reply().error->number, 2006);
    }
    EXPECT_TRUE(commands[3].reply().done());
    EXPECT_EQ(server.user(server.me.at("userid"))->status_message(), "away");
}

// A logout empties server.me and sets logged_out; a second login on the same connection clears it
// again and sends a second login line.
TEST(CommandAnswersTest, ALogoutThenALoginOnTheSameConnection) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    server.login("probe", "bot", "botpass", "probe");
    std::optional<tt::Reply> out;
    server.logout([&](const tt::Reply& r) { out = r; });
    tt::test::sync(server);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->done());
    EXPECT_TRUE(server.logged_out);
    EXPECT_TRUE(server.me.empty());
    server.login("probe", "bot", "botpass", "probe");
    EXPECT_FALSE(server.logged_out);
    EXPECT_TRUE(server.me.contains("userid"));
    const auto lines = peer.lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.starts_with("login "); }),
              2);
}

}  // namespace
