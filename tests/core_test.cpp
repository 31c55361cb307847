// The client core as a transcript: these lines from the server at these times, these lines
// out and these events, with no network and no waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "support/failure.hpp"
#include "support/fake_transport.hpp"
#include "tt/constants.hpp"
#include "tt/core.hpp"
#include "tt/errors.hpp"

namespace {

using namespace std::chrono_literals;
using tt::Client;
using tt::test::FakeTransport;
using Clock = Client::Clock;
using Lines = std::vector<std::string>;

const std::string WELCOME = "teamtalk userid=2 servername=\"tt5test\" usertimeout=60\r\n";
const std::string LOGIN_LINE =
    R"(login nickname="bot" username="bot" password="pw" clientname="test" protocol="5.6" )"
    R"(version="1.0" id=1)";

using tt::test::what;

// A core whose server the test plays, with the clock at `t`.
class CoreTest : public testing::Test {
  protected:
    CoreTest() {
        auto fake = std::make_unique<FakeTransport>();
        server = fake.get();
        client = tt::detail::ClientTest::make(std::move(fake));
        tt::detail::ClientTest::use_clock(*client, [this] { return t; });
        client->on_diagnostic(
            [this](tt::Diagnostic, std::string_view text) { diagnostics.emplace_back(text); });
        client->on_closed([this](std::exception_ptr failure) {
            closed = true;
            closed_with = what(failure);
        });
    }

    // The server says `bytes`, and the client reads at `at`.
    void says(const std::string& bytes, Clock::time_point at) {
        server->incoming += bytes;
        client->on_readable(at);
    }

    // Connected and welcomed at `t`: the first ping has gone.
    void welcomed() {
        client->connect([this](std::exception_ptr failure) { connected_with = what(failure); });
        says(WELCOME, t);
        ASSERT_EQ(client->status(), Client::Status::open);
        ASSERT_EQ(server->take_lines(), Lines{"ping"});
    }

    // Logged in with the reply given, ended by the server's end id=1.
    void logged_in(const std::string& reply = "accepted userid=2 usertype=1 cmdflood=[0,0]\r\n") {
        welcomed();
        client->login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
        EXPECT_EQ(server->take_lines(), Lines{LOGIN_LINE});
        says("begin id=1\r\n" + reply + "end id=1\r\n", t);
        ASSERT_TRUE(login);
    }

    Clock::time_point t = Clock::now();
    FakeTransport* server;
    std::unique_ptr<Client> client;
    std::vector<std::string> diagnostics;
    std::string connected_with = "not yet";
    bool closed = false;
    std::string closed_with;
    std::optional<tt::Reply> login;
};

TEST_F(CoreTest, AWelcomeConnectsAndStartsThePings) {
    client->connect([this](std::exception_ptr failure) { connected_with = what(failure); });
    EXPECT_TRUE(server->started);
    EXPECT_EQ(client->status(), Client::Status::connecting);
    // The welcome may come in pieces; the client waits for its line end until the deadline.
    says("teamtalk userid=2 usertimeout=", t);
    EXPECT_EQ(connected_with, "not yet");
    ASSERT_TRUE(client->io().deadline);
    EXPECT_EQ(*client->io().deadline, t + 3s);
    says("60\r\n", t + 10ms);
    EXPECT_EQ(connected_with, "");
    EXPECT_EQ(client->state().server_params.at("usertimeout"), tt::ParamValue(60));
    EXPECT_EQ(server->take_lines(), Lines{"ping"});
    // The next ping in three quarters of the user time-out, and none before.
    EXPECT_EQ(*client->io().deadline, t + 10ms + 45s);
    client->on_timer(t + 10ms + 44s);
    EXPECT_EQ(server->take_lines(), Lines{});
    client->on_timer(t + 10ms + 45s);
    EXPECT_EQ(server->take_lines(), Lines{"ping"});
}

TEST_F(CoreTest, TheWelcomeThatDoesNotComeOrComesWrong) {
    struct Case {
        const char* name;
        std::string bytes;  // what the server sends before the deadline
        bool server_closes;
        std::string outcome;  // what on_connected hears; empty: connected
    };
    const Case cases[] = {
        {"nothing", "", false, "Server failed to send welcome message in time"},
        {"no line end: taken at the deadline", "teamtalk usertimeout=30", false, ""},
        {"not UTF-8", "teamtalk \xFF\r\n", false, "welcome line is not valid UTF-8"},
        {"the server closes", "", true, "server.test port 10333 closed the connection"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto fake = std::make_unique<FakeTransport>();
        auto* fake_server = fake.get();
        auto core = tt::detail::ClientTest::make(std::move(fake));
        tt::detail::ClientTest::use_clock(*core, [this] { return t; });
        std::string outcome = "not yet";
        core->connect([&](std::exception_ptr failure) { outcome = what(failure); });
        fake_server->incoming = c.bytes;
        fake_server->closed_by_server = c.server_closes;
        core->on_readable(t);
        core->on_timer(t + 3s);
        EXPECT_EQ(outcome, c.outcome);
        EXPECT_EQ(core->status(),
                  c.outcome.empty() ? Client::Status::open : Client::Status::closed);
    }
}

TEST_F(CoreTest, ALoginIsAcceptedOrRefusedWhenItsReplyEnds) {
    logged_in(
        "accepted userid=2 nickname=\"bot\" usertype=1 password=\"pw\" cmdflood=[0,0]\r\n"
        "addchannel chanid=1 channel=\"/\"\r\nloggedin userid=2 nickname=\"bot\"\r\n");
    EXPECT_TRUE(login->done());
    EXPECT_FALSE(client->logging_in());
    EXPECT_EQ(client->state().me.at("userid"), tt::ParamValue(2));
    EXPECT_FALSE(client->state().me.contains("password"));  // the echo of the password
    ASSERT_TRUE(client->channel("/"));
    EXPECT_EQ(client->channel("/")->id(), 1);
    EXPECT_EQ(client->user(2)->nickname(), "bot");

    // Refused, on another client: the error of the reply, and no cache.
    auto fake = std::make_unique<FakeTransport>();
    auto* other_server = fake.get();
    auto other = tt::detail::ClientTest::make(std::move(fake));
    tt::detail::ClientTest::use_clock(*other, [this] { return t; });
    other->on_diagnostic({});
    other->connect([](std::exception_ptr) {});
    other_server->incoming = WELCOME;
    other->on_readable(t);
    std::optional<tt::Reply> refused;
    other->login({"bot", "bot", "wrong", "test"}, [&](const tt::Reply& r) { refused = r; });
    other_server->incoming =
        "begin id=1\r\nerror number=2002 message=\"Invalid user account\"\r\nend id=1\r\n";
    other->on_readable(t);
    ASSERT_TRUE(refused);
    ASSERT_TRUE(refused->refused());
    EXPECT_EQ(refused->error->number, 2002);
    EXPECT_EQ(refused->error->message, "Invalid user account");
    EXPECT_TRUE(other->state().me.empty());
}

TEST_F(CoreTest, TheLoginReplyHasATimeLimit) {
    welcomed();
    // 30 s, or the user time-out when that is longer: 60 s here.
    client->login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
    says("begin id=1\r\n", t + 1s);
    client->on_timer(t + 59s);
    EXPECT_FALSE(closed);
    client->on_timer(t + 61s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "server.test port 10333 did not finish the login reply in time");
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->lost());
}

TEST_F(CoreTest, AServerThatStopsAnsweringIsGivenUpAfterItsTimeOutAndTheMargin) {
    welcomed();
    says("pong\r\n", t + 1s);
    // 60 s and 5 s more without a byte from the server, while pings go out.
    client->on_timer(t + 45s);
    EXPECT_EQ(server->take_lines(), Lines{"ping"});
    client->on_timer(t + 65s);
    EXPECT_FALSE(closed);
    client->on_timer(t + 66s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "server.test port 10333 stopped answering: nothing received for 65 s");
    EXPECT_TRUE(server->closed);
}

TEST_F(CoreTest, WhatWaitsOnTheSocketCountsBeforeTheServerIsGivenUp) {
    welcomed();
    server->incoming = "pong\r\n";  // arrived, but nobody has called on_readable yet
    client->on_timer(t + 66s);
    EXPECT_FALSE(closed);
}

TEST_F(CoreTest, APausedClientReadsNothingAndHoldsNoSilenceAgainstTheServer) {
    logged_in();
    std::vector<std::string> seen;
    client->subscribe("messagedeliver", [&](Client&, const tt::LineView& line) {
        seen.emplace_back(line.get_text("content").value_or(""));
    });
    client->pause();
    EXPECT_FALSE(client->io().read);
    says("messagedeliver type=2 srcuserid=3 content=\"one\"\r\n", t + 1s);
    client->on_timer(t + 100s);  // pings go on; silence is not judged
    EXPECT_FALSE(closed);
    EXPECT_EQ(seen, std::vector<std::string>{});
    client->resume();
    client->on_readable(t + 101s);
    EXPECT_EQ(seen, std::vector<std::string>{"one"});
}

TEST_F(CoreTest, ANewUserTimeOutTakesEffectAtOnce) {
    welcomed();
    says("serverupdate usertimeout=2\r\n", t + 10s);
    // The interval is 1.5 s from the last ping, which is due already: it goes at once.
    client->on_timer(t + 10s);
    EXPECT_EQ(server->take_lines(), Lines{"ping"});
    EXPECT_EQ(*client->io().deadline, t + 10s + 1500ms);
}

TEST_F(CoreTest, UnderACommandLimitLinesWaitTheirTurnAndPingsGoFirst) {
    logged_in("accepted userid=2 usertype=1 cmdflood=[2,1000]\r\n");
    t += 10s;  // past the window of the login line and the first ping
    const auto t1 = t;
    for (int i = 0; i < 5; ++i)
        client->send("line " + std::to_string(i));
    EXPECT_EQ(server->take_lines(), (Lines{"line 0", "line 1"}));
    EXPECT_EQ(client->waiting_lines(), 3U);
    // Two in any second, on a window a little wider than the server's: the next turn is due
    // a little after a second from the first two.
    ASSERT_TRUE(client->io().deadline);
    EXPECT_GT(*client->io().deadline, t1 + 1000ms);
    EXPECT_LT(*client->io().deadline, t1 + 1100ms);
    client->on_timer(*client->io().deadline);
    EXPECT_EQ(server->take_lines(), (Lines{"line 2", "line 3"}));
}

TEST_F(CoreTest, AWriteThatCannotFinishEndsTheConnection) {
    logged_in();
    server->room = 0;  // the server reads nothing more
    client->send("stuck");
    EXPECT_TRUE(client->io().write);
    client->on_timer(t + 64s);
    EXPECT_FALSE(closed);
    client->on_timer(t + 66s);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with,
              "server.test port 10333 stopped answering: a write could not finish in time");
}

TEST_F(CoreTest, CompletionHandlersHearTheirReplyOrTheLoss) {
    logged_in("accepted userid=2 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n");
    std::vector<std::string> heard;
    client->join("/", "", [&](const tt::Reply& r) {
        heard.push_back(r.done() ? "done " + std::to_string(r.events.size()) : "other");
    });
    client->leave([&](const tt::Reply& r) {
        heard.push_back(r.lost() ? "lost: " + r.lost_reason : "other");
    });
    EXPECT_EQ(server->take_lines(), (Lines{R"(join chanid=1 password="" id=2)", "leave id=3"}));
    says("begin id=2\r\njoined chanid=1\r\nok\r\nend id=2\r\n", t + 1s);
    server->closed_by_server = true;
    client->on_readable(t + 2s);
    EXPECT_EQ(heard, (std::vector<std::string>{
                         "done 2", "lost: server.test port 10333 closed the connection"}));
    EXPECT_EQ(closed_with, "server.test port 10333 closed the connection");
}

TEST_F(CoreTest, ALineThatTheServersCloseCutShortIsNeverHandedOut) {
    logged_in();
    std::vector<std::string> seen;
    client->on_every_event([&](tt::Event& e) { seen.emplace_back(e.name()); });
    server->closed_by_server = true;
    says("joined chanid=1\r\nkick userid=3", t + 1s);
    EXPECT_EQ(seen, std::vector<std::string>{"joined"});
    EXPECT_EQ(closed_with, "server.test port 10333 closed the connection in the middle of a line");
}

TEST_F(CoreTest, ASubscribersFailureReachesTheCallerAndTheConnectionStays) {
    logged_in();
    std::vector<std::string> seen;
    client->subscribe("x", [](Client&, tt::ParamMap&) { throw std::runtime_error("bad"); });
    client->on_every_event([&](tt::Event& e) { seen.emplace_back(e.name()); });
    server->incoming = "x\r\ny\r\n";
    EXPECT_THROW(client->on_readable(t + 1s), std::runtime_error);
    EXPECT_EQ(client->status(), Client::Status::open);
    // The rest is handed out by the next call.
    EXPECT_EQ(seen, std::vector<std::string>{});
    client->on_timer(t + 1s);
    EXPECT_EQ(seen, std::vector<std::string>{"y"});
}

TEST_F(CoreTest, AGracefulCloseWritesWhatWaitsThenEndsTheWritingDirection) {
    logged_in("accepted userid=2 usertype=1 cmdflood=[1,1000]\r\n");
    t += 10s;
    client->send("first");
    client->send("second");
    EXPECT_EQ(server->take_lines(), Lines{"first"});
    client->close_gracefully(2.0);
    EXPECT_EQ(client->status(), Client::Status::closing);
    client->on_timer(t + 500ms);  // "second" waits its turn: nothing ends yet
    EXPECT_FALSE(server->finished);
    client->on_timer(t + 2s);
    EXPECT_EQ(server->take_lines(), Lines{"second"});
    EXPECT_TRUE(server->finished);
    server->closed_by_server = true;
    client->on_readable(t + 2100ms);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "");
}

TEST_F(CoreTest, AGracefulCloseWithNothingWaitingIsDueAtOnceThenWaitsForTheServer) {
    logged_in();
    client->close_gracefully(2.0);
    // A loop that waits for what io() says must step now, not at the next ping.
    ASSERT_TRUE(client->io().deadline);
    EXPECT_LE(*client->io().deadline, t);
    client->on_timer(t);
    EXPECT_TRUE(server->finished);
    EXPECT_EQ(*client->io().deadline, t + 2s);
    client->on_timer(t + 2s);  // the server never closed
    EXPECT_TRUE(closed);
}

TEST_F(CoreTest, DisconnectEndsAtOnceAndEveryHandlerHearsThatOnce) {
    logged_in("accepted userid=2 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n");
    int lost = 0;
    client->join("/", "", [&](const tt::Reply& r) { lost += r.lost() ? 1 : 100; });
    client->disconnect();
    client->disconnect();
    EXPECT_EQ(lost, 1);
    EXPECT_TRUE(closed);
    EXPECT_EQ(closed_with, "");
    EXPECT_EQ(client->io().fd, -1);
    client->send("after");  // nothing, without a failure
    EXPECT_EQ(server->take_lines(), (Lines{R"(join chanid=1 password="" id=2)"}));
}

TEST_F(CoreTest, AnOwnLogoutKeepsTheConnectionForAnotherLogin) {
    logged_in(
        "accepted userid=3 nickname=\"bot\" usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n"
        "loggedin userid=2 nickname=\"admin\"\r\n");
    std::optional<tt::Reply> out;
    client->logout([&](const tt::Reply& r) { out = r; });
    EXPECT_EQ(server->take_lines(), Lines{"logout id=2"});
    // Others hear loggedout with the user's id; the client itself hears it without one.
    says("begin id=2\r\nloggedout\r\nok\r\nend id=2\r\n", t + 1s);
    ASSERT_TRUE(out);
    EXPECT_TRUE(out->done());
    EXPECT_EQ(client->status(), Client::Status::open);
    EXPECT_FALSE(closed);
    EXPECT_TRUE(client->state().logged_out);
    EXPECT_TRUE(client->state().me.empty());
    EXPECT_FALSE(client->channel("/"));  // nothing of the old login is kept
    EXPECT_FALSE(client->user(2));

    login.reset();
    client->login({"bot", "bot", "pw", "test"}, [this](const tt::Reply& r) { login = r; });
    EXPECT_EQ(server->take_lines(), Lines{LOGIN_LINE});
    says(
        "begin id=1\r\naccepted userid=4 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n"
        "end id=1\r\n",
        t + 2s);
    ASSERT_TRUE(login);
    EXPECT_TRUE(login->done());
    EXPECT_FALSE(client->state().logged_out);
    EXPECT_EQ(client->state().me.at("userid"), tt::ParamValue(4));
    EXPECT_TRUE(client->channel("/"));

    // A loggedout that the client did not ask for (an administrator's doing) ends it.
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
    client->join("/Den/");
    EXPECT_EQ(server->take_lines(), Lines{R"(join chanid=2 password="")"});
    says("joined chanid=2\r\n", t);
    EXPECT_EQ(client->state().me.at("chanid"), tt::ParamValue(2));
    says(
        "updatechannel chanid=2 topic=\"a new topic\" operators=[3]\r\n"
        "updateuser userid=2 nickname=\"admin\" sublocal=382 subpeer=383\r\n",
        t + 1s);
    const auto den = client->channel("/Den/");
    ASSERT_TRUE(den);
    EXPECT_EQ(den->topic(), "a new topic");
    EXPECT_EQ(den->max_users(), 10);  // what the update left out stays
    EXPECT_EQ(den->type(), tt::CHANNEL_PERMANENT);
    EXPECT_EQ(den->operators(), std::vector<std::int64_t>{3});
    ASSERT_TRUE(client->user(2));
    EXPECT_EQ(client->user(2)->subscriptions(), 382);
    EXPECT_EQ(client->user(2)->peer_subscriptions(), 383);

    // The channel goes while the client is in it: the client is in no channel.
    says(
        "kicked kickerid=0 chanid=2\r\nleft chanid=2\r\nremoveuser userid=2 chanid=2\r\n"
        "removechannel chanid=2\r\n",
        t + 2s);
    EXPECT_FALSE(client->channel("/Den/"));
    EXPECT_FALSE(client->state().me.contains("chanid"));
    EXPECT_EQ(client->status(), Client::Status::open);
}

TEST_F(CoreTest, ALoopHearsOfEveryChangeMadeFromOutsideItsCalls) {
    int told = 0;
    client->on_io_changed([&] { ++told; });
    client->connect([](std::exception_ptr) {});
    EXPECT_EQ(told, 1);
    says(WELCOME, t);
    EXPECT_EQ(told, 1);  // inside its own call the loop reads io() afterwards
    client->send("ping");
    EXPECT_EQ(told, 2);
    client->disconnect();
    EXPECT_EQ(told, 3);
    EXPECT_EQ(client->io().fd, -1);
}

TEST_F(CoreTest, GivingUpAConnectionBeingMadeIsToldToo) {
    int told = 0;
    client->connect([this](std::exception_ptr failure) { connected_with = what(failure); });
    client->on_io_changed([&] { ++told; });
    client->disconnect();
    EXPECT_EQ(told, 1);
    EXPECT_NE(connected_with.find("given up"), std::string::npos);
    EXPECT_EQ(client->io().fd, -1);
}

}  // namespace
