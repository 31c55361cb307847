// The session as a transcript: these lines from the server at these times, these lines out and
// these events, with no network and no waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "support/hand_session.hpp"
#include "tt/constants.hpp"
#include "tt/errors.hpp"
#include "tt/session.hpp"

namespace {

using namespace std::chrono_literals;
using tt::Session;
using tt::test::HandSession;
using Clock = Session::Clock;
using Lines = std::vector<std::string>;

const std::string WELCOME = "teamtalk userid=2 servername=\"tt5test\" usertimeout=60\r\n";
const std::string LOGIN_LINE =
    R"(login nickname="bot" username="bot" password="pw" clientname="test" protocol="5.6" )"
    R"(version="1.0" id=1)";

using tt::test::what;

// A session whose server the test plays, with the clock at `t`. After a command of its own the
// test lets the time be `t` (hand.at()), as a loop looks at poll_timeout() after a command.
class CoreTest : public testing::Test {
  protected:
    CoreTest() {
        session.on_diagnostic(
            [this](tt::Diagnostic, std::string_view text) { diagnostics.emplace_back(text); });
        session.on_closed([this](std::exception_ptr failure) {
            closed = true;
            closed_with = what(failure);
        });
    }

    // The server says `bytes` at `at`.
    void says(const std::string& bytes, Clock::time_point at) { hand.says(bytes, at); }
    Lines sent() { return hand.take_lines(); }

    // Started and welcomed at `t`: the first ping has gone.
    void welcomed() {
        hand.open([this](std::exception_ptr failure) { connected_with = what(failure); }, t);
        says(WELCOME, t);
        ASSERT_EQ(session.status(), Session::Status::open);
        ASSERT_EQ(sent(), Lines{"ping"});
    }

    // Logged in with the reply given, ended by the server's end id=1.
    void logged_in(const std::string& reply = "accepted userid=2 usertype=1 cmdflood=[0,0]\r\n") {
        welcomed();
        session.login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
        hand.at(t);
        EXPECT_EQ(sent(), Lines{LOGIN_LINE});
        says("begin id=1\r\n" + reply + "end id=1\r\n", t);
        ASSERT_TRUE(login);
    }

    Clock::time_point t = Clock::now();
    HandSession hand;
    Session& session = hand.session;
    std::vector<std::string> diagnostics;
    std::string connected_with = "not yet";
    bool closed = false;
    std::string closed_with;
    std::optional<tt::Reply> login;
};

TEST_F(CoreTest, AWelcomeConnectsAndStartsThePings) {
    hand.open([this](std::exception_ptr failure) { connected_with = what(failure); }, t);
    EXPECT_EQ(session.status(), Session::Status::connecting);
    // The welcome may come in pieces; the session waits for its line end until the deadline.
    says("teamtalk userid=2 usertimeout=", t);
    EXPECT_EQ(connected_with, "not yet");
    ASSERT_TRUE(session.poll_timeout());
    EXPECT_EQ(*session.poll_timeout(), t + 3s);
    says("60\r\n", t + 10ms);
    EXPECT_EQ(connected_with, "");
    EXPECT_EQ(session.state().server_params.at("usertimeout"), tt::ParamValue(60));
    EXPECT_EQ(sent(), Lines{"ping"});
    // The next ping in three quarters of the user time-out, and none before.
    EXPECT_EQ(*session.poll_timeout(), t + 10ms + 45s);
    hand.at(t + 10ms + 44s);
    EXPECT_EQ(sent(), Lines{});
    hand.at(t + 10ms + 45s);
    EXPECT_EQ(sent(), Lines{"ping"});
}

TEST_F(CoreTest, TheWelcomeThatDoesNotComeOrComesWrong) {
    struct Case {
        const char* name;
        std::string bytes;  // what the server sends before the deadline
        bool server_closes;
        std::string outcome;  // what on_welcome hears; empty: welcomed
    };
    const Case cases[] = {
        {"nothing", "", false, "Server failed to send welcome message in time"},
        {"no line end: taken at the deadline", "teamtalk usertimeout=30", false, ""},
        {"not UTF-8", "teamtalk \xFF\r\n", false, "welcome line is not valid UTF-8"},
        {"the server closes", "", true, "server.test port 10333 closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandSession other;
        std::string outcome = "not yet";
        other.open([&](std::exception_ptr failure) { outcome = what(failure); }, t);
        if (!c.bytes.empty()) other.says(c.bytes, t);
        if (c.server_closes) other.closes(t);
        other.at(t + 3s);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(other.session.status(),
                  c.outcome.empty() ? Session::Status::open : Session::Status::closed);
    }
}

TEST_F(CoreTest, ALoginIsAcceptedOrRefusedWhenItsReplyEnds) {
    logged_in(
        "accepted userid=2 nickname=\"bot\" usertype=1 password=\"pw\" cmdflood=[0,0]\r\n"
        "addchannel chanid=1 channel=\"/\"\r\nloggedin userid=2 nickname=\"bot\"\r\n");
    EXPECT_TRUE(login->done());
    EXPECT_FALSE(session.logging_in());
    EXPECT_TRUE(session.logged_in());
    EXPECT_EQ(session.state().me.at("userid"), tt::ParamValue(2));
    EXPECT_FALSE(session.state().me.contains("password"));  // the echo of the password
    ASSERT_TRUE(session.channel("/"));
    EXPECT_EQ(session.channel("/")->id(), 1);
    EXPECT_EQ(session.user(2)->nickname(), "bot");

    // Refused, on another session: the error of the reply, and no cache.
    HandSession other;
    other.session.on_diagnostic({});
    other.open({}, t);
    other.says(WELCOME, t);
    std::optional<tt::Reply> refused;
    other.session.login({"bot", "bot", "wrong", "test"}, [&](const tt::Reply& r) { refused = r; });
    other.says("begin id=1\r\nerror number=2002 message=\"Invalid user account\"\r\nend id=1\r\n",
               t);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->refused());
    EXPECT_EQ(refused->error->number, 2002);
    EXPECT_EQ(refused->error->message, "Invalid user account");
    EXPECT_TRUE(other.session.state().me.empty());
    EXPECT_FALSE(other.session.logged_in());
}

TEST_F(CoreTest, CommandsAndLoginsThatCannotGoAreRefusedAtOnceAndNothingIsSent) {
    // Each handler hears its refusal before the call returns.
    std::vector<std::string> heard;
    const auto hear = [&](tt::Reply::Status status) {
        return [&heard, status](const tt::Reply& r) {
            EXPECT_EQ(r.status, status);
            EXPECT_FALSE(r.sent());
            heard.push_back(r.reason);
        };
    };
    hand.open({}, t);
    // Before the welcome nothing may go.
    session.login({"bot", "bot", "pw", "test"}, hear(tt::Reply::Status::not_logged_in));
    session.join("/", {}, hear(tt::Reply::Status::not_logged_in));
    says(WELCOME, t);
    EXPECT_EQ(sent(), Lines{"ping"});
    // A text that is not wire form refuses the login as invalid; nothing of it goes out.
    session.login({"bot", "bot", "p\"w", "test"}, hear(tt::Reply::Status::invalid));
    ASSERT_EQ(heard.size(), 3U);
    heard.back() = "(invalid)";
    // Until the login's reply has accepted it, no command goes.
    session.login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
    session.user_message(2, "too early", hear(tt::Reply::Status::not_logged_in));
    // Without a handler the refusal is a diagnostic.
    session.leave();
    hand.at(t);
    EXPECT_EQ(sent(), Lines{LOGIN_LINE});
    EXPECT_EQ(heard,
              (std::vector<std::string>{"cannot log in to server.test port 10333: not connected",
                                        "not connected to server.test port 10333", "(invalid)",
                                        "not logged in to server.test port 10333"}));
    EXPECT_EQ(diagnostics, std::vector<std::string>{
                               "command not sent: not logged in to server.test port 10333"});
    says("begin id=1\r\naccepted userid=2 usertype=1\r\nend id=1\r\n", t);
    ASSERT_TRUE(login && login->done());
    session.leave();
    hand.at(t);
    EXPECT_EQ(sent(), Lines{"leave"});
}

TEST_F(CoreTest, TheLoginReplyHasATimeLimit) {
    welcomed();
    // 30 s, or the user time-out when that is longer: 60 s here.
    session.login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
    hand.at(t);
    says("begin id=1\r\n", t + 1s);
    hand.at(t + 59s);
    EXPECT_FALSE(closed);
    hand.at(t + 60s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "server.test port 10333 did not finish the login reply in time");
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->lost());
    EXPECT_EQ(login->reason, closed_with);
}

TEST_F(CoreTest, AServerThatStopsAnsweringIsGivenUpAfterItsTimeOutAndTheMargin) {
    welcomed();
    says("pong\r\n", t + 1s);
    // 60 s and 5 s more without a byte from the server, while pings go out.
    hand.at(t + 45s);
    EXPECT_EQ(sent(), Lines{"ping"});
    hand.at(t + 65s);
    EXPECT_FALSE(closed);
    hand.at(t + 66s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "server.test port 10333 stopped answering: nothing received for 65 s");
    EXPECT_EQ(session.status(), Session::Status::closed);
    EXPECT_FALSE(session.poll_timeout());
}

TEST_F(CoreTest, APausedSessionTakesNoInputAndHoldsNoSilenceAgainstTheServer) {
    logged_in();
    std::vector<std::string> seen;
    session.subscribe("messagedeliver", [&](Session&, const tt::LineView& line) {
        seen.emplace_back(line.get_text("content").value_or(""));
    });
    session.pause();
    // What the server sends meanwhile waits in the stream.
    EXPECT_FALSE(session.wants_input());
    hand.at(t + 45s);
    EXPECT_EQ(sent(), Lines{"ping"});  // pings go on; silence is not judged
    hand.at(t + 100s);
    EXPECT_FALSE(closed);
    session.resume();
    EXPECT_TRUE(session.wants_input());
    says("messagedeliver type=2 srcuserid=3 content=\"one\"\r\n", t + 101s);
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
    EXPECT_FALSE(closed);
}

TEST_F(CoreTest, AResumeWithoutAPauseLeavesTheSilenceAsItWas) {
    // A loop may resume() at every turn (TeamTalkServer's does): only a pause is no silence.
    welcomed();
    for (auto at = t + 10s; at <= t + 70s && !closed; at += 10s) {
        session.resume();
        hand.at(at);
    }
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "server.test port 10333 stopped answering: nothing received for 65 s");
}

TEST_F(CoreTest, APauseThatReadsOnKeepsTheLinesForTakeLine) {
    logged_in();
    std::vector<std::string> seen;
    session.on_every_event([&](tt::Event& e) { seen.emplace_back(e.name()); });
    session.pause(true);
    EXPECT_TRUE(session.wants_input());
    says("joined chanid=1\r\nleft chanid=1\r\npartial", t + 1s);
    EXPECT_EQ(seen, std::vector<std::string>{});
    EXPECT_EQ(session.take_line(), "joined chanid=1\r\n");
    EXPECT_EQ(session.take_line(), "left chanid=1\r\n");
    EXPECT_EQ(session.take_line(), std::nullopt);
    EXPECT_EQ(session.take_line(true), "partial");
    says(" line\r\nleft chanid=1\r\n", t + 2s);
    session.resume();
    hand.at(t + 2s);  // what waits is handed out at once
    EXPECT_EQ(seen, (std::vector<std::string>{"line", "left"}));
}

TEST_F(CoreTest, ANewUserTimeOutTakesEffectAtOnce) {
    welcomed();
    says("serverupdate usertimeout=2\r\n", t + 10s);
    // The interval is 1.5 s from the last ping, which is due already: it goes at once.
    EXPECT_EQ(sent(), Lines{"ping"});
    EXPECT_EQ(*session.poll_timeout(), t + 10s + 1500ms);
}

TEST_F(CoreTest, UnderACommandLimitLinesWaitTheirTurnAndPingsGoFirst) {
    logged_in("accepted userid=2 usertype=1 cmdflood=[2,1000]\r\n");
    t += 10s;  // past the window of the login line and the first ping
    const auto t1 = t;
    for (int i = 0; i < 5; ++i) {
        session.send("line " + std::to_string(i));
    }
    hand.at(t);
    EXPECT_EQ(sent(), (Lines{"line 0", "line 1"}));
    EXPECT_EQ(session.waiting_lines(), 3U);
    // Two in any second, on a window a little wider than the server's: the next turn is due
    // a little after a second from the first two.
    ASSERT_TRUE(session.poll_timeout());
    EXPECT_GT(*session.poll_timeout(), t1 + 1000ms);
    EXPECT_LT(*session.poll_timeout(), t1 + 1100ms);
    hand.at(*session.poll_timeout());
    EXPECT_EQ(sent(), (Lines{"line 2", "line 3"}));
    hand.at(*session.poll_timeout());
    EXPECT_EQ(sent(), (Lines{"line 4"}));
    // A ping that falls due goes ahead of every line that still waits.
    const auto ping_due = *session.poll_timeout();
    for (const char* line : {"a", "b", "c", "d"}) {
        session.send(line);
    }
    hand.at(ping_due);
    EXPECT_EQ(sent(), (Lines{"a", "b"}));  // their turn came before the ping was due
    hand.at(*session.poll_timeout());
    EXPECT_EQ(sent(), (Lines{"ping", "c"}));
    hand.at(*session.poll_timeout());
    EXPECT_EQ(sent(), (Lines{"d"}));
}

TEST_F(CoreTest, ACommandLimitBeyondAnyUseIsNoReasonToFail) {
    // What the server announces as the account's limit sizes and times nothing without a bound:
    // a count or a window far beyond anything a server enforces fails nothing (an instrumented
    // build also sees no overflow), and a count that no client reaches holds no line back.
    struct Case {
        const char* name;
        std::string cmdflood;
        bool lines_go;  // at once: no client sends that many
    };
    const Case cases[] = {
        {"a count beyond any memory", "[8888888888888881,1000]", true},
        {"a window beyond the clock", "[2,9223372036854775807]", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HandSession other;
        other.session.on_diagnostic({});
        other.open({}, t);
        other.says(WELCOME, t);
        std::optional<tt::Reply> accepted;
        other.session.login({"bot", "bot", "pw", "test"},
                            [&](const tt::Reply& r) { accepted = r; });
        other.at(t);
        EXPECT_NO_THROW(other.says("begin id=1\r\naccepted userid=2 usertype=1 cmdflood=" +
                                       c.cmdflood + "\r\nend id=1\r\n",
                                   t));
        EXPECT_TRUE(accepted && accepted->done());
        EXPECT_NO_THROW(other.says("updateuser userid=2 cmdflood=" + c.cmdflood + "\r\n", t));
        EXPECT_EQ(other.session.status(), Session::Status::open);
        if (!c.lines_go) continue;
        other.take_lines();
        for (int i = 0; i < 3; ++i) {
            other.session.send("line");
        }
        other.at(t);
        EXPECT_EQ(other.take_lines(), (Lines{"line", "line", "line"}));
    }
}

TEST_F(CoreTest, DroppableLinesAreDroppedWhileTheyWaitAndOthersNever) {
    logged_in("accepted userid=2 usertype=1 cmdflood=[1,1000]\r\n");
    t += 10s;
    session.send("first");
    {
        const Session::DroppableLines guard(session);
        session.send("chatter 1");
        session.send("chatter 2");
    }
    session.send("must go");
    hand.at(t);
    EXPECT_EQ(sent(), Lines{"first"});
    EXPECT_EQ(session.waiting_lines(), 3U);
    EXPECT_EQ(session.drop_waiting(0), 2U);
    EXPECT_EQ(session.waiting_lines(), 1U);
    hand.at(*session.poll_timeout());
    EXPECT_EQ(sent(), Lines{"must go"});
}

TEST_F(CoreTest, AWriteThatCannotFinishEndsTheConnection) {
    logged_in();
    hand.room = 0;  // the server reads nothing more
    session.send("stuck");
    hand.at(t);
    EXPECT_EQ(session.poll_output(), "stuck\r\n");
    hand.at(t + 64s);
    EXPECT_FALSE(closed);
    hand.at(t + 66s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with,
              "server.test port 10333 stopped answering: a write could not finish in time");
}

TEST_F(CoreTest, PartialWritesGoOnWhereTheyStoppedAndProgressIsNoStall) {
    logged_in();
    hand.room = 3;  // the server takes three bytes at a time
    session.send("a longer line");
    hand.at(t);
    EXPECT_EQ(hand.written, "a l");
    EXPECT_EQ(session.poll_output(), "onger line\r\n");
    // Three bytes every 20 s: slow, but never stalled for the 65 s that end a connection.
    for (int i = 1; i <= 6; ++i) {
        says("pong\r\n", t + i * 20s);
    }
    EXPECT_FALSE(closed) << closed_with;
    const Lines lines = sent();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "a longer line");
}

TEST_F(CoreTest, CompletionHandlersHearTheirReplyOrTheLoss) {
    logged_in("accepted userid=2 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n");
    std::vector<std::string> heard;
    session.join("/", "", [&](const tt::Reply& r) {
        heard.push_back(r.done() ? "done " + std::to_string(r.events.size()) : "other");
    });
    session.leave(
        [&](const tt::Reply& r) { heard.push_back(r.lost() ? "lost: " + r.reason : "other"); });
    hand.at(t);
    EXPECT_EQ(sent(), (Lines{R"(join chanid=1 password="" id=2)", "leave id=3"}));
    says("begin id=2\r\njoined chanid=1\r\nok\r\nend id=2\r\n", t + 1s);
    hand.closes(t + 2s);
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "done 2", "lost: server.test port 10333 closed the connection"}));
    EXPECT_EQ(closed_with, "server.test port 10333 closed the connection");
}

TEST_F(CoreTest, ALineThatTheServersCloseCutShortIsNeverHandedOut) {
    logged_in();
    std::vector<std::string> seen;
    session.on_every_event([&](tt::Event& e) { seen.emplace_back(e.name()); });
    says("joined chanid=1\r\nkick userid=3", t + 1s);
    hand.closes(t + 1s);
    EXPECT_EQ(seen, std::vector<std::string>{"joined"});
    EXPECT_EQ(closed_with, "server.test port 10333 closed the connection in the middle of a line");
}

TEST_F(CoreTest, ASubscribersFailureReachesTheCallerAndTheConnectionStays) {
    logged_in();
    std::vector<std::string> seen;
    session.subscribe("x", [](Session&, tt::ParamMap&) { throw std::runtime_error("bad"); });
    session.on_every_event([&](tt::Event& e) { seen.emplace_back(e.name()); });
    EXPECT_THROW(session.handle_input("x\r\ny\r\n", t + 1s), std::runtime_error);
    EXPECT_EQ(session.status(), Session::Status::open);
    // The rest is handed out by the next call, which is due at once.
    EXPECT_EQ(seen, std::vector<std::string>{});
    ASSERT_TRUE(session.poll_timeout());
    EXPECT_LE(*session.poll_timeout(), t + 1s);
    hand.at(t + 1s);
    EXPECT_EQ(seen, std::vector<std::string>{"y"});
}

TEST_F(CoreTest, AGracefulCloseWritesWhatWaitsThenEndsTheWritingDirection) {
    logged_in("accepted userid=2 usertype=1 cmdflood=[1,1000]\r\n");
    t += 10s;
    session.send("first");
    session.send("second");
    hand.at(t);
    EXPECT_EQ(sent(), Lines{"first"});
    session.close_gracefully(2.0);
    EXPECT_EQ(session.status(), Session::Status::closing);
    hand.at(t + 500ms);  // "second" waits its turn: nothing ends yet
    EXPECT_FALSE(session.poll_shutdown());
    hand.at(t + 2s);
    EXPECT_EQ(sent(), Lines{"second"});
    // Once it is written the writing direction ends, in the next call, which is due at once.
    ASSERT_TRUE(session.poll_timeout());
    EXPECT_LE(*session.poll_timeout(), t + 2s);
    hand.at(t + 2s);
    EXPECT_TRUE(session.poll_shutdown());
    // What the server still sends is dropped; its close ends the session without a failure.
    std::vector<std::string> seen;
    session.on_every_event([&](tt::Event& e) { seen.emplace_back(e.name()); });
    says("joined chanid=1\r\n", t + 2050ms);
    hand.closes(t + 2100ms);
    EXPECT_EQ(seen, std::vector<std::string>{});
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "");
}

TEST_F(CoreTest, AGracefulCloseWithNothingWaitingIsDueAtOnceThenWaitsForTheServer) {
    logged_in();
    session.close_gracefully(2.0);
    // A loop that waits for what poll_timeout() says must step now, not at the next ping.
    ASSERT_TRUE(session.poll_timeout());
    EXPECT_LE(*session.poll_timeout(), t);
    hand.at(t);
    EXPECT_TRUE(session.poll_shutdown());
    EXPECT_EQ(*session.poll_timeout(), t + 2s);
    hand.at(t + 2s);  // the server never closed
    EXPECT_TRUE(closed);
}

TEST_F(CoreTest, DisconnectEndsAtOnceAndEveryHandlerHearsThatOnce) {
    logged_in("accepted userid=2 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n");
    int lost = 0;
    session.join("/", "", [&](const tt::Reply& r) { lost += r.lost() ? 1 : 100; });
    hand.at(t);
    session.disconnect();
    session.disconnect();
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "");
    EXPECT_EQ(session.status(), Session::Status::closed);
    EXPECT_FALSE(session.poll_timeout());
    EXPECT_FALSE(session.wants_input());
    session.send("after");  // nothing, without a failure
    hand.at(t);
    EXPECT_EQ(session.poll_output(), "");
    EXPECT_EQ(sent(), (Lines{R"(join chanid=1 password="" id=2)"}));
}

TEST_F(CoreTest, AFailureOfTheStreamEndsTheSessionWithIt) {
    logged_in();
    std::optional<tt::Reply> left;
    session.leave([&](const tt::Reply& r) { left = r; });
    session.handle_failure(std::make_exception_ptr(tt::ConnectionError("the stream broke")));
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "the stream broke");
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->lost());
    EXPECT_EQ(left->reason, "the stream broke");
}

TEST_F(CoreTest, GivingUpASessionBeforeItsWelcomeTellsTheWelcomeHandler) {
    hand.open([this](std::exception_ptr failure) { connected_with = what(failure); }, t);
    session.disconnect();
    EXPECT_NE(connected_with.find("given up"), std::string::npos) << connected_with;
    EXPECT_FALSE(closed);  // the welcome's handler hears it, on_closed only an open session's end
    EXPECT_EQ(session.status(), Session::Status::closed);
    EXPECT_THROW(session.start({}), tt::ConnectionError);  // one connection
}

TEST_F(CoreTest, AnOwnLogoutKeepsTheConnectionForAnotherLogin) {
    logged_in(
        "accepted userid=3 nickname=\"bot\" usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n"
        "loggedin userid=2 nickname=\"admin\"\r\n");
    std::optional<tt::Reply> out;
    session.logout([&](const tt::Reply& r) { out = r; });
    hand.at(t);
    EXPECT_EQ(sent(), Lines{"logout id=2"});
    // Others hear loggedout with the user's id; the session itself hears it without one.
    says("begin id=2\r\nloggedout\r\nok\r\nend id=2\r\n", t + 1s);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->done());
    EXPECT_EQ(session.status(), Session::Status::open);
    EXPECT_FALSE(closed);
    EXPECT_FALSE(session.logged_in());
    EXPECT_TRUE(session.state().logged_out);
    EXPECT_TRUE(session.state().me.empty());
    EXPECT_FALSE(session.channel("/"));  // nothing of the old login is kept
    EXPECT_FALSE(session.user(2));

    login.reset();
    session.login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
    hand.at(t + 1s);
    EXPECT_EQ(sent(), Lines{LOGIN_LINE});
    says(
        "begin id=1\r\naccepted userid=4 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n"
        "end id=1\r\n",
        t + 2s);
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->done());
    EXPECT_FALSE(session.state().logged_out);
    EXPECT_EQ(session.state().me.at("userid"), tt::ParamValue(4));
    EXPECT_TRUE(session.channel("/"));

    // A loggedout that the session did not ask for (an administrator's doing) ends it.
    says("loggedout\r\n", t + 3s);
    EXPECT_TRUE(closed);
}

TEST_F(CoreTest, TheCacheFollowsChangesToChannelsAndUsers) {
    logged_in(
        "accepted userid=3 usertype=1\r\n"
        "addchannel chanid=1 channel=\"/\" type=1\r\n"
        "addchannel chanid=2 channel=\"/Den/\" parentid=1 topic=\"a quiet den\" type=1 "
        "maxusers=10 operators=[]\r\n"
        "loggedin userid=2 nickname=\"admin\"\r\n"
        "adduser userid=2 nickname=\"admin\" chanid=2 sublocal=383 subpeer=383\r\n");
    session.join("/Den/");
    hand.at(t);
    EXPECT_EQ(sent(), Lines{R"(join chanid=2 password="")"});
    says("joined chanid=2\r\n", t);
    EXPECT_EQ(session.state().me.at("chanid"), tt::ParamValue(2));
    says(
        "updatechannel chanid=2 topic=\"a new topic\" operators=[3]\r\n"
        "updateuser userid=2 nickname=\"admin\" sublocal=382 subpeer=383\r\n",
        t + 1s);
    const auto den = session.channel("/Den/");
    ASSERT_TRUE(den);
    EXPECT_EQ(den->topic(), "a new topic");
    EXPECT_EQ(den->max_users(), 10);  // what the update left out stays
    EXPECT_EQ(den->type(), tt::CHANNEL_PERMANENT);
    EXPECT_EQ(den->operators(), std::vector<std::int64_t>{3});
    ASSERT_TRUE(session.user(2));
    EXPECT_EQ(session.user(2)->subscriptions(), 382);
    EXPECT_EQ(session.user(2)->peer_subscriptions(), 383);

    // The channel goes while the session is in it: the session is in no channel.
    says(
        "kicked kickerid=0 chanid=2\r\nleft chanid=2\r\nremoveuser userid=2 chanid=2\r\n"
        "removechannel chanid=2\r\n",
        t + 2s);
    EXPECT_FALSE(session.channel("/Den/"));
    EXPECT_FALSE(session.state().me.contains("chanid"));
    EXPECT_EQ(session.status(), Session::Status::open);
}

TEST_F(CoreTest, TypedEventsCarryTheCachedRecordAndTheDepartedOne) {
    logged_in(
        "accepted userid=2 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n"
        "addchannel chanid=2 channel=\"/Den/\" parentid=1\r\n"
        "loggedin userid=3 nickname=\"alice\"\r\n");
    std::vector<std::string> seen;
    session.subscribe<tt::TextMessage>([&](Session&, const tt::TextMessage& m) {
        seen.push_back("text from " + std::string(m.nickname) + ": " + m.text());
    });
    session.subscribe<tt::UserJoined>([&](Session&, const tt::UserJoined& e) {
        seen.push_back(std::string(e.user.nickname()) + " joined " + std::to_string(e.channel));
    });
    session.subscribe<tt::UserLoggedOut>([&](Session&, const tt::UserLoggedOut& e) {
        seen.push_back(std::string(e.user.nickname()) + " logged out");
    });
    session.subscribe<tt::ChannelRemoved>([&](Session&, const tt::ChannelRemoved& e) {
        seen.push_back(std::string(e.channel.path()) + " removed");
    });
    says(
        "adduser userid=3 chanid=2\r\n"
        "messagedeliver type=1 srcuserid=3 destuserid=2 content=\"hi \\\"you\\\"\"\r\n"
        "messagedeliver type=1 srcuserid=9 destuserid=2 content=\"who\"\r\n"
        "loggedout userid=3\r\nremovechannel chanid=2\r\n",
        t + 1s);
    EXPECT_EQ(seen,
              (std::vector<std::string>{"alice joined 2", "text from alice: hi \"you\"",
                                        "text from : who", "alice logged out", "/Den/ removed"}));
    EXPECT_FALSE(session.user(3));
    EXPECT_FALSE(session.channel(2));
}

}  // namespace
