#include "tt/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "core/dispatcher.hpp"
#include "core/pacer.hpp"
#include "core/timing.hpp"
#include "peer.hpp"
#include "support/hand_session.hpp"
#include "sync.hpp"
#include "time_scale.hpp"
#include "transport/line_buffer.hpp"
#include "tt/errors.hpp"

namespace {

using namespace std::chrono_literals;
using tt::ParamMap;
using tt::ParamValue;
using tt::Subscriber;
using tt::TeamTalkServer;
using tt::test::FdCapture;
using tt::test::PeerChannel;
using tt::test::PeerUser;
using tt::test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

ScriptedPeer::Options with_timeout(std::string usertimeout) {
    ScriptedPeer::Options options;
    options.usertimeout = std::move(usertimeout);
    return options;
}

void login(TeamTalkServer& server) {
    server.login("probe", "bot", "botpass", "probe");
}

// One dispatched line as a subscriber or callback saw it.
struct Seen {
    std::string event;
    ParamMap params;
    bool operator==(const Seen&) const = default;
};

// Runs the event loop until a line whose event is "stop" has been handed to the callback,
// recording every callback call except idle ones when `skip_idle`.
std::vector<Seen> run_until_stop(TeamTalkServer& server, double timeout = 10,
                                 bool skip_idle = false) {
    std::vector<Seen> seen;
    server.handle_messages(timeout, [&](TeamTalkServer& s, std::string_view event, ParamMap& p) {
        if (!(skip_idle && event.empty() && p.empty())) seen.push_back({std::string(event), p});
        if (event == "stop") s.disconnect();
    });
    return seen;
}

// ---- connecting ----

TEST(ConnectTest, WelcomeReplacesServerParams) {
    ScriptedPeer peer(with_timeout("60"));
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    EXPECT_EQ(server.server_params, (ParamMap{{"userid", 2},
                                              {"servername", "tt5test"},
                                              {"maxusers", 1000},
                                              {"maxiplogins", 0},
                                              {"usertimeout", 60},
                                              {"protocol", "5.14"}}));
}

TEST(ConnectTest, HostNameResolvesAndBothAddressFamiliesAreTried) {
    ScriptedPeer peer;
    // "localhost" may give ::1 first, where nothing listens; the IPv4 address must follow.
    TeamTalkServer server("localhost", peer.port());
    server.connect();
    EXPECT_TRUE(server.server_params.contains("usertimeout"));
}

TEST(ConnectTest, RefusedConnectionNamesHostAndPort) {
    // A bound socket that does not listen refuses connections and keeps its port taken.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
    const auto port = ntohs(address.sin_port);

    TeamTalkServer server("127.0.0.1", port);
    try {
        server.connect();
        ADD_FAILURE() << "connect succeeded";
    } catch (const tt::ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot connect to 127.0.0.1 port " +
                                             std::to_string(port) + ": Connection refused");
    }
    ::close(fd);
}

TEST(ConnectTest, BadWelcomes) {
    struct Case {
        const char* name;
        std::string sent;  // after accepting, instead of the welcome
        bool close;
        const char* error;  // the expected failure, or nullptr
    };
    const Case cases[] = {
        {"capitalised first word is no welcome", "TeamTalk userid=1 usertimeout=5\r\n", false,
         nullptr},
        {"other first word is no welcome", "welcome usertimeout=5\r\n", false, nullptr},
        {"closed before a word", "", true, "end of stream"},
        {"invalid UTF-8", "teamtalk servername=\"\xC3\x28\"\r\n", false, "decode"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer::Options options;
        options.welcome = false;
        ScriptedPeer peer(options);
        if (!c.sent.empty()) peer.send(c.sent);
        if (c.close) peer.close_client();
        TeamTalkServer server("127.0.0.1", peer.port());
        std::string failure;
        try {
            server.connect();
        } catch (const tt::EndOfStreamError&) {
            failure = "end of stream";
        } catch (const tt::DecodeError&) {
            failure = "decode";
        }
        EXPECT_EQ(failure, c.error ? c.error : "");
        EXPECT_TRUE(server.server_params.empty());
    }
}

TEST(ConnectTest, SilentServerTimesOutAtTheWelcomeLimit) {
    ScriptedPeer::Options options;
    options.welcome = false;
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.limits.welcome = 0.5;  // 3 s by default
    const auto start = Clock::now();
    try {
        server.connect();
        ADD_FAILURE() << "connect succeeded";
    } catch (const tt::TimeoutError& e) {
        EXPECT_STREQ(e.what(), "Server failed to send welcome message in time");
    }
    EXPECT_GE(seconds_since(start), 0.45);
}

TEST(ConnectTest, WelcomeWithoutLineEndIsTakenAtTheTimeOut) {
    ScriptedPeer::Options options;
    options.welcome_end = "";
    options.answer_pings = false;  // no pong between the welcome and its line end
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.limits.welcome = 0.5;
    server.connect();
    EXPECT_EQ(server.server_params.at("usertimeout"), ParamValue(60));
    peer.send("\r\n");
    EXPECT_EQ(server.read_line(5), "\r\n");
}

// A listener on 127.0.0.1 that never accepts, its backlog full of the test's own connections:
// the kernel drops every new SYN, so that a connect to it gets no answer at all.
class UnansweringListener {
  public:
    UnansweringListener() {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        auto* const any = reinterpret_cast<sockaddr*>(&address);
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::bind(listener_, any, size) != 0 || ::listen(listener_, 0) != 0 ||
            ::getsockname(listener_, any, &size) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
            return;
        }
        port_ = ntohs(address.sin_port);
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            (void)::connect(fd, any, size);
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 300) == 0) {
                ::close(fd);  // no longer waiting: the client's SYN is the only one
                return;
            }
            fillers_.push_back(fd);
        }
        ADD_FAILURE() << "connections to a listener that never accepts are still answered";
    }
    ~UnansweringListener() {
        for (const int fd : fillers_)
            ::close(fd);
        ::close(listener_);
    }
    UnansweringListener(const UnansweringListener&) = delete;
    UnansweringListener& operator=(const UnansweringListener&) = delete;

    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::vector<int> fillers_;
};

TEST(ConnectTest, ConnectWithoutAnAnswerEndsAtTheConnectLimit) {
    const UnansweringListener listener;
    TeamTalkServer server("127.0.0.1", listener.port());
    server.limits.connect = 0.5;  // 10 s by default
    const auto start = Clock::now();
    try {
        server.connect();
        ADD_FAILURE() << "connect succeeded";
    } catch (const tt::ConnectTimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot connect to 127.0.0.1 port " +
                                             std::to_string(listener.port()) +
                                             ": no answer in 0.5 s");
    }
    EXPECT_GE(seconds_since(start), 0.45);
    EXPECT_LT(seconds_since(start), tt::test::scaled(5.0));
}

TEST(ConnectTest, DisconnectFromAnotherThreadEndsAConnectThatWaitsAtOnce) {
    const UnansweringListener listener;
    TeamTalkServer server("127.0.0.1", listener.port());
    std::thread stopper([&server] {
        std::this_thread::sleep_for(200ms);  // the connect waits for its answer meanwhile
        server.disconnect();
    });
    const auto start = Clock::now();
    try {
        server.connect();
        ADD_FAILURE() << "connect succeeded";
    } catch (const tt::ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot connect to 127.0.0.1 port " +
                                             std::to_string(listener.port()) +
                                             ": the connection was given up");
    }
    stopper.join();
    // At once after the 0.2 s: far from the connect limit of 10 s.
    EXPECT_LT(seconds_since(start), 0.2 + tt::test::scaled(0.3));
}

TEST(ConnectTest, AfterDisconnectFailsAtOnceWithoutOpeningAConnection) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.disconnect();
    const auto start = Clock::now();
    try {
        server.connect();
        ADD_FAILURE() << "connect succeeded";
    } catch (const tt::ConnectionError& e) {
        EXPECT_EQ(std::string(e.what()), "cannot connect to 127.0.0.1 port " +
                                             std::to_string(peer.port()) +
                                             ": this connection was given up");
    }
    EXPECT_LT(seconds_since(start), 1.0);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(peer.accepted(), 0U);
}

// ---- without a connection ----

TEST(UnconnectedTest, OperationsFailWithAConnectionErrorThatSaysSo) {
    TeamTalkServer server("127.0.0.1", 10333);
    const std::string message = "not connected to 127.0.0.1 port 10333";
    const auto expect_not_connected = [&](auto&& operation) {
        try {
            operation();
            ADD_FAILURE() << "no failure";
        } catch (const tt::ConnectionError& e) {
            EXPECT_EQ(e.what(), message);
        }
    };
    expect_not_connected([&] { server.read_line(0.1); });
    expect_not_connected([&] { server.send("ping"); });
    expect_not_connected([&] { login(server); });
    expect_not_connected([&] { server.handle_messages(0.1); });

    server.disconnect();
    EXPECT_TRUE(server.disconnecting);
    EXPECT_EQ(server.read_line(0.1), "");
    EXPECT_NO_THROW(server.send("ping"));
    EXPECT_NO_THROW(server.handle_messages(0.1));
}

// ---- logging in ----

TEST(LoginTest, SendsTheLoginLineAndReturnsWithTheWholeReplyAbsorbed) {
    ScriptedPeer::Options options;
    options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
    options.users = {{3, "alice-nick", "alice", 2}, {4, "bob", "bob", 0}};
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    std::vector<std::string> ends_seen_before_return;
    server.subscribe("end", [&](tt::Session& s, ParamMap& p) {
        ends_seen_before_return.push_back(p.at("id").str() + " " +
                                          s.state().channels[1].at("channel").str());
    });
    server.connect();
    server.login("bot nick", "bot", "botpass", "TeamTalk5Classic", "5.5.1", "1.0");

    ASSERT_TRUE(peer.wait_for_line("ping"));  // the keep-alive has run since the welcome
    auto lines = peer.lines();
    std::erase(lines, "ping");
    EXPECT_EQ(lines,
              std::vector<std::string>{
                  "login nickname=\"bot nick\" username=\"bot\" password=\"botpass\" "
                  "clientname=\"TeamTalk5Classic\" protocol=\"5.5.1\" version=\"1.0\" id=1"});
    EXPECT_EQ(ends_seen_before_return, std::vector<std::string>{"1 /Lobby/"});
    EXPECT_FALSE(server.logging_in);
    EXPECT_EQ(server.current_id, ParamValue(0));
    EXPECT_EQ(server.me.at("userid"), ParamValue(2));
    EXPECT_EQ(server.channels.size(), 2U);
    EXPECT_EQ(server.users.size(), 3U);
    EXPECT_EQ(server.server_params.at("motd"), ParamValue("Welcome to the loopback test server"));
}

TEST(LoginTest, RefusalIsPrintedAndThrownOnceTheReplyHasEnded) {
    ScriptedPeer peer;
    peer.send("error number=1234 message=\"not framed\"\r\n");  // before the login's reply
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    FdCapture out(STDOUT_FILENO);
    try {
        server.login("probe", "bot", "WRONG", "probe");
        ADD_FAILURE() << "the login was not refused";
    } catch (const tt::LoginRefused& refused) {
        EXPECT_EQ(refused.number(), 1234);  // the first error while the login was pending
        EXPECT_STREQ(refused.what(), "login refused: not framed");
    }
    EXPECT_EQ(out.text(), "error (1234): not framed\nerror (2002): Invalid user account\n");
    EXPECT_TRUE(server.me.empty());
    EXPECT_FALSE(server.logging_in);

    // A second login on the same connection: refused by the reply's own error.
    try {
        server.login("probe", "bot", "WRONG", "probe");
        ADD_FAILURE() << "the login was not refused";
    } catch (const tt::LoginRefused& refused) {
        EXPECT_EQ(refused.number(), 2002);
        EXPECT_EQ(refused.message(), "Invalid user account");
    }
    EXPECT_NO_THROW(login(server));
    EXPECT_EQ(server.me.at("userid"), ParamValue(2));
}

TEST(LoginTest, AReplyThatAcceptsNothingIsARefusalWithoutAReason) {
    ScriptedPeer peer;
    peer.on_line([](ScriptedPeer& p, std::string_view line) {
        if (!line.starts_with("login ")) return false;
        p.send("begin id=1\r\nend id=1\r\n");
        return true;
    });
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    try {
        login(server);
        ADD_FAILURE() << "the login was not refused";
    } catch (const tt::LoginRefused& refused) {
        EXPECT_EQ(refused.number(), 0);
        EXPECT_STREQ(refused.what(), "login refused: no reason given");
    }
}

TEST(LoginTest, AnEndWithIdOneOutsideALoginDoesNotEndTheLoop) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    peer.send("begin id=1\r\nend id=1\r\nafter\r\n");
    std::vector<std::string> events;
    server.handle_messages(10, [&](TeamTalkServer& s, std::string_view event, ParamMap&) {
        if (!event.empty()) events.emplace_back(event);  // not the pong to the first ping
        if (event == "after") s.stop_loop();
    });
    EXPECT_EQ(events, (std::vector<std::string>{"begin", "end", "after"}));
}

// ---- keep-alive ----

TEST(KeepAliveTest, IntervalFollowsUsertimeout) {
    struct Case {
        ParamValue usertimeout;
        double interval;
    };
    const Case cases[] = {
        {0, 0.3},      {1, 0.5},   {2, 1.5},    {60, 45},     {"1.25", 0.5},       {"-3", 0.3},
        {"abc", 10.0}, {"", 10.0}, {"nan", 10}, {"2.0x", 10}, {tt::List{1}, 10.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("usertimeout " + c.usertimeout.str());
        tt::ServerState state;
        state.server_params.set("usertimeout", c.usertimeout);
        EXPECT_DOUBLE_EQ(tt::detail::ping_interval(state.usertimeout()), c.interval);
    }
    EXPECT_DOUBLE_EQ(tt::detail::ping_interval(std::nullopt), 10.0);
}

TEST(KeepAliveTest, PingsRepeatAndKeepASilentClientConnected) {
    ScriptedPeer peer(with_timeout("1"));  // drops a client silent for one second
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    const auto start = Clock::now();
    int idle = 0;
    server.handle_messages(0.25, [&](TeamTalkServer& s, std::string_view event, ParamMap&) {
        if (event.empty() && ++idle == 10) s.disconnect();
    });
    const double elapsed = seconds_since(start);
    const auto pings = peer.count("ping");
    // One ping at once, then one per 0.5 s.
    EXPECT_GE(pings, 3U);
    EXPECT_LE(static_cast<double>(pings), elapsed / 0.5 + 2);
    EXPECT_EQ(peer.count("pong"), 0U);  // a pong reaches the peer from no one
}

TEST(KeepAliveTest, PingingStartsAtTheWelcomeAndKeepsAClientThatHasNotLoggedIn) {
    ScriptedPeer peer(with_timeout("1"));  // drops a client silent for one second
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    ASSERT_TRUE(peer.wait_for_line("ping"));
    // Three time-outs without a login, as an operator who types slowly takes them.
    const auto start = Clock::now();
    EXPECT_NO_THROW(
        server.handle_messages(0.25, [&](TeamTalkServer& s, std::string_view, ParamMap&) {
            if (seconds_since(start) > 3.0) s.disconnect();
        }));
    EXPECT_EQ(peer.accepted(), 1U);
    EXPECT_GE(peer.count("ping"), 5U);
}

TEST(KeepAliveTest, DestroyingStopsASleepingKeepAliveAtOnce) {
    ScriptedPeer peer(with_timeout("60"));
    auto server = std::make_unique<TeamTalkServer>("127.0.0.1", peer.port());
    server->connect();
    login(*server);
    ASSERT_TRUE(peer.wait_for_line("ping"));
    const auto start = Clock::now();
    server.reset();  // the thread sleeps 45 s between pings
    EXPECT_LT(seconds_since(start), 0.5);
    EXPECT_EQ(peer.count("ping"), 1U);
}

TEST(KeepAliveTest, FailedWriteEndsTheThreadWithADiagnostic) {
    ScriptedPeer peer(with_timeout("0"));
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    FdCapture err(STDERR_FILENO);
    login(server);
    peer.reset_client();
    const auto start = Clock::now();
    while (!err.text().ends_with('\n') && seconds_since(start) < tt::test::scaled(5.0))
        std::this_thread::sleep_for(20ms);
    const auto text = err.text();
    EXPECT_TRUE(text.starts_with("keep-alive stopped: cannot write to 127.0.0.1 port ")) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
}

TEST(KeepAliveTest, APingThatFailsAfterTheLoopsLossKeepsQuiet) {
    // The loop runs when the connection is reset, and its caller hears of it; the object is
    // kept a while after, as a program may before it gives it up, and pings keep failing.
    ScriptedPeer peer(with_timeout("0"));
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    FdCapture err(STDERR_FILENO);
    login(server);
    std::thread reset([&peer] {
        std::this_thread::sleep_for(200ms);
        peer.reset_client();
    });
    EXPECT_THROW(server.handle_messages(5), tt::ConnectionError);
    reset.join();
    std::this_thread::sleep_for(1s);  // pings every 0.3 s
    EXPECT_EQ(err.text(), "");
}

TEST(KeepAliveTest, DisconnectReleasesAWriteBlockedOnAFullSocket) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    peer.stop_reading();
    // A second thread writes under the send lock as the keep-alive thread does, until the
    // socket buffers are full and its write blocks.
    std::atomic<bool> failed{false};
    std::atomic<std::size_t> written{0};
    std::thread writer([&] {
        const std::string line(64 * 1024, 'w');
        try {
            for (;;) {
                server.send(line);
                if (server.disconnecting) return;
                ++written;
            }
        } catch (const tt::ConnectionError&) {
            failed = true;
        }
    });
    // The writes stop once the buffers hold what they can: the last one is blocked.
    std::size_t before = 0;
    for (int i = 0; i < 50 && (before == 0 || written != before); ++i) {
        before = written;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_GT(before, 0U);
    const auto start = Clock::now();
    server.disconnect();
    writer.join();
    EXPECT_LT(seconds_since(start), 1.0);
    EXPECT_TRUE(failed);  // the blocked write was cut short, not left hanging
}

TEST(KeepAliveTest, ANewUsertimeoutTakesEffectAtOnce) {
    ScriptedPeer peer(with_timeout("60"));  // a ping every 45 s
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    ASSERT_TRUE(peer.wait_for_line("ping"));
    peer.send("serverupdate usertimeout=1\r\n");  // a ping every 0.5 s from now on
    const auto start = Clock::now();
    int idle = 0;
    server.handle_messages(0.25, [&](TeamTalkServer& s, std::string_view event, ParamMap&) {
        if (event.empty() && ++idle == 8) s.disconnect();
    });
    EXPECT_GE(peer.count("ping"), 3U) << "after " << seconds_since(start) << " s";
}

// ---- reading and writing ----

TEST(SendTest, LineFeedsBecomeCarriageReturnsAndCrLfIsAppended) {
    struct Case {
        std::string line;
        std::string wire;
    };
    const Case cases[] = {
        {"a\nb", "a\rb\r\n"},
        {"x\r\n", "x\r\r\r\n"},
        {"", "\r\n"},
        {"message type=2 content=\"caf\xC3\xA9\" chanid=1",
         "message type=2 content=\"caf\xC3\xA9\" chanid=1\r\n"},
    };
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    ASSERT_TRUE(peer.wait_for_line("ping"));  // the keep-alive's first, at the welcome
    std::string expected = "ping\r\n";
    for (const auto& c : cases) {
        server.send(c.line);
        expected += c.wire;
    }
    server.send("end");
    ASSERT_TRUE(peer.wait_for_line("end"));
    EXPECT_EQ(peer.received(), expected + "end\r\n");
}

TEST(SendTest, LinesOfBothThreadsNeverInterleave) {
    ScriptedPeer peer(with_timeout("0"));  // pings every 0.3 s
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    const std::string line = "message type=2 content=\"" + std::string(3000, 'q') + "\" chanid=1";
    const auto start = Clock::now();
    int sent = 0;
    while (seconds_since(start) < 1.0 || sent < 100) {
        server.send(line);
        ++sent;
    }
    server.send("end");
    ASSERT_TRUE(peer.wait_for_line("end", tt::test::scaled(20s)));
    std::size_t messages = 0;
    for (const auto& l : peer.lines()) {
        if (l == line) {
            ++messages;
        } else {
            EXPECT_TRUE(l == "ping" || l == "end" || l.starts_with("login ")) << l.substr(0, 40);
        }
    }
    EXPECT_EQ(messages, static_cast<std::size_t>(sent));
    EXPECT_GE(peer.count("ping"), 2U);
}

TEST(SendTest, WriteThatCannotFinishTimesOutAndEndsTheLoop) {
    ScriptedPeer::Options options = with_timeout("1");  // writes may stall for 1 + 1 s
    options.drop_silent = false;
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.limits.silence_margin = 1;  // 5 s by default
    std::vector<std::string> diagnostics;
    server.on_diagnostic(
        [&](tt::Diagnostic, std::string_view text) { diagnostics.emplace_back(text); });
    server.connect();
    login(server);  // the keep-alive pings every 0.5 s meanwhile
    peer.stop_reading();
    const std::string line(64 * 1024, 'w');
    auto last_written = Clock::now();
    double stalled = 0;
    try {
        for (;;) {
            server.send(line);
            last_written = Clock::now();
        }
    } catch (const tt::Error&) {
        // The stalled write is this thread's or the keep-alive's; either breaks the connection.
        stalled = seconds_since(last_written);
    }
    EXPECT_GE(stalled, 1.9);
    EXPECT_LE(stalled, 4.0);
    try {
        server.handle_messages(10);
        ADD_FAILURE() << "the loop went on";
    } catch (const tt::TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()),
                  "127.0.0.1 port " + std::to_string(peer.port()) +
                      " stopped answering: a write could not finish in time");
    }
    const auto start = Clock::now();
    server.disconnect();
    EXPECT_LT(seconds_since(start), 0.5);
    // The keep-alive, which may have met the stall first, tells of it as it stops.
    for (const auto& text : diagnostics)
        EXPECT_TRUE(text.starts_with("keep-alive stopped: ")) << text;
}

TEST(ReadLineTest, GivesBackPiecesAtTheTimeOutAndTheRestAtEndOfStream) {
    ScriptedPeer::Options options;
    options.answer_pings = false;  // no pong among the lines read here
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    EXPECT_EQ(server.read_line(0.05), "");
    peer.send("one\r\ntwo\r\nthr");
    EXPECT_EQ(server.read_line(5), "one\r\n");
    EXPECT_EQ(server.read_line(5), "two\r\n");
    EXPECT_EQ(server.read_line(0.3), "thr");  // a piece: its end has not arrived
    peer.send("ee\r\nfour");
    peer.close_client();
    EXPECT_EQ(server.read_line(5), "ee\r\n");
    EXPECT_EQ(server.read_line(5), "four");
    EXPECT_THROW(server.read_line(5), tt::EndOfStreamError);
    EXPECT_THROW(server.read_line(5), tt::EndOfStreamError);
}

// ---- the command limit ----

// The client keeps to the limit exactly; the peer, which may read a line late on a loaded
// machine, lets one that it read up to 100 ms late pass.
ScriptedPeer::Options with_limit(int commands, int milliseconds, std::string usertimeout = "60") {
    ScriptedPeer::Options options = with_timeout(std::move(usertimeout));
    options.cmdflood = {commands, milliseconds};
    options.flood_slack = tt::test::scaled(100ms);
    return options;
}

// The lines that the peer let through its command limit, each with the peer's clock at its
// arrival. The record outlives the peer's thread, which fills it.
class Arrivals {
  public:
    struct Arrival {
        Clock::time_point at;
        std::string line;
    };

    explicit Arrivals(ScriptedPeer& peer) : record_(std::make_shared<Record>()) {
        peer.on_line([record = record_](ScriptedPeer&, std::string_view line) {
            const std::lock_guard lock(record->mutex);
            record->seen.push_back({Clock::now(), std::string(line)});
            return false;
        });
    }

    /// The arrivals of the lines that start with `head`, in order.
    [[nodiscard]] std::vector<Arrival> starting(std::string_view head) const {
        const std::lock_guard lock(record_->mutex);
        std::vector<Arrival> out;
        for (const auto& a : record_->seen) {
            if (a.line.starts_with(head)) out.push_back(a);
        }
        return out;
    }
    /// Every arrival, in order.
    [[nodiscard]] std::vector<Arrival> all() const { return starting(""); }

  private:
    struct Record {
        std::mutex mutex;
        std::vector<Arrival> seen;
    };
    std::shared_ptr<Record> record_;
};

std::string numbered(int i) {
    return "message type=1 content=\"line " + std::to_string(i) + "\" destuserid=2";
}

// Sends a framed ping behind everything sent so far and runs the event loop until the peer
// has answered it: every line before it has gone out. Samples waiting_lines() at each pass.
std::vector<std::size_t> drain(TeamTalkServer& server) {
    std::vector<std::size_t> waiting;
    tt::test::sync(server, 0.05,
                   TeamTalkServer::Callback([&](TeamTalkServer& s, std::string_view, ParamMap&) {
                       waiting.push_back(s.waiting_lines());
                   }));
    return waiting;
}

// A client logged in to a peer that records when each line that it let through arrived.
struct LimitedSession {
    explicit LimitedSession(const ScriptedPeer::Options& options)
        : peer(options), arrivals(peer), server("127.0.0.1", peer.port()) {
        server.connect();
        login(server);
    }
    ScriptedPeer peer;
    Arrivals arrivals;
    TeamTalkServer server;
};

// How much later than its turn a line may go out on a loaded machine (sanitizers included).
constexpr auto SCHEDULING_SLACK = 300ms;

TEST(CommandLimitTest, ABurstWaitsItsTurnAndGoesOutWholeAndInOrder) {
    LimitedSession session(with_limit(5, 1000));
    auto& [peer, arrivals, server] = session;
    ASSERT_EQ(server.command_limit(), (tt::CommandLimit{5, 1000}));

    constexpr int N = 20;
    for (int i = 0; i < N; ++i)
        server.send(numbered(i));
    // At most the window's five go at once; the login line and the first ping count too.
    EXPECT_GE(server.waiting_lines(), std::size_t{N - 5});
    const auto waiting = drain(server);
    EXPECT_EQ(server.waiting_lines(), 0U);
    // The backlog went out a window's worth at a time while the loop went on reading.
    std::vector<std::size_t> steps = waiting;
    steps.erase(std::unique(steps.begin(), steps.end()), steps.end());
    EXPECT_GE(steps.size(), 4U);
    EXPECT_EQ(waiting.back(), 0U);

    EXPECT_EQ(peer.refused_for_flood(), 0U);
    const auto sent = arrivals.starting("message ");
    ASSERT_EQ(sent.size(), std::size_t{N});
    for (std::size_t i = 0; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].line, numbered(static_cast<int>(i))) << i;
    // No turn goes unused: each line (the login, pings and this test's ping id=1 among them)
    // goes once the line five before it has left the window, not later.
    const auto all = arrivals.all();
    const auto turn = 1000ms + tt::detail::Pacer::margin(1000ms);
    for (std::size_t i = 5; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].line);
        EXPECT_LE(all[i].at - all[i - 5].at, turn + SCHEDULING_SLACK);
    }
}

TEST(CommandLimitTest, PingsGoAheadOfABacklogAndWaitOneWindowAtMost) {
    // A ping every 0.5 s; the peer keeps the client whatever the gaps, which are measured.
    ScriptedPeer::Options options = with_limit(5, 1000, "1");
    options.drop_silent = false;
    LimitedSession session(options);
    auto& [peer, arrivals, server] = session;

    constexpr int N = 20;  // four seconds of the limit, and longer with the pings
    for (int i = 0; i < N; ++i)
        server.send(numbered(i));
    drain(server);
    EXPECT_EQ(peer.refused_for_flood(), 0U);

    const auto messages = arrivals.starting("message ");
    ASSERT_EQ(messages.size(), std::size_t{N});
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(messages[i].line, numbered(static_cast<int>(i)));
    std::vector<Clock::time_point> pings;
    for (const auto& a : arrivals.all()) {
        if (a.line == "ping") pings.push_back(a.at);
    }
    // Pings do not wait for the backlog: several land between its first and last line.
    const auto amid = std::count_if(pings.begin(), pings.end(), [&](Clock::time_point at) {
        return at > messages.front().at && at < messages.back().at;
    });
    EXPECT_GE(amid, 2);
    // The keep-alive's interval after one ping, and at most one window's wait for the next.
    const auto longest = 500ms + 1000ms + tt::detail::Pacer::margin(1000ms) + SCHEDULING_SLACK;
    for (std::size_t i = 1; i < pings.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_LE(pings[i] - pings[i - 1], longest);
    }
}

TEST(CommandLimitTest, ABusyClientStaysConnectedUnderAShortTimeOut) {
    // The server drops a client that has had no ping through for two seconds.
    LimitedSession session(with_limit(5, 1000, "2"));
    auto& [peer, arrivals, server] = session;
    constexpr int N = 15;  // more than four seconds with the pings: two time-outs
    for (int i = 0; i < N; ++i)
        server.send(numbered(i));
    EXPECT_NO_THROW(drain(server));
    EXPECT_FALSE(peer.wait_for_closed(1, 0ms)) << "the server dropped the client";
    EXPECT_EQ(arrivals.starting("message ").size(), std::size_t{N});
    EXPECT_EQ(peer.refused_for_flood(), 0U);
}

TEST(CommandLimitTest, ALineCountsFromItsWriteWhenTheLoopIsHeldUp) {
    // One command in any 300 ms. A subscriber sends a line and then holds the loop up for
    // 200 ms: the line counts from when it went out, so the next one keeps its distance.
    LimitedSession session(with_limit(1, 300));
    auto& [peer, arrivals, server] = session;
    server.subscribe("hold", [](tt::Session& s, ParamMap&) {
        s.send(numbered(0));
        std::this_thread::sleep_for(200ms);
    });
    server.subscribe("next", [&server](tt::Session& s, ParamMap&) {
        s.send(numbered(1));
        // Its reply, after both lines, ends the loop.
        s.send_command("ping", {}, [&server](const tt::Reply&) { server.stop_loop(); });
    });
    std::this_thread::sleep_for(400ms);  // the login's turn is over
    peer.send("hold\r\nnext\r\n");
    server.handle_messages(0.05);
    EXPECT_EQ(peer.refused_for_flood(), 0U);
    const auto sent = arrivals.starting("message ");
    ASSERT_EQ(sent.size(), 2U);
    EXPECT_GE(sent[1].at - sent[0].at, 300ms);
}

TEST(CommandLimitTest, DropWaitingDropsTheOldestDroppableLinesOnly) {
    LimitedSession session(with_limit(6, 3000));
    auto& [peer, arrivals, server] = session;
    // Fill the window: whatever follows waits up to three seconds for its turn.
    while (server.waiting_lines() == 0)
        server.send("fill");
    const std::size_t before = server.waiting_lines();
    const auto droppable = [&](std::string_view line) {
        const auto guard = server.droppable_lines();
        server.send(line);
    };
    droppable("d1");
    server.send("c1");
    droppable("d2");
    droppable("d3");
    server.send("c2");
    droppable("d4");
    ASSERT_EQ(server.waiting_lines(), before + 6);
    EXPECT_EQ(server.drop_waiting(before + 3), 3U);  // d1, d2, d3
    EXPECT_EQ(server.waiting_lines(), before + 3);
    EXPECT_EQ(server.drop_waiting(0), 1U);  // d4: commands are never dropped
    EXPECT_EQ(server.waiting_lines(), before + 2);
    drain(server);
    std::vector<std::string> after_fill;
    for (const auto& a : arrivals.all()) {
        if (a.line != "fill" && a.line != "ping" && !a.line.starts_with("login ")) {
            after_fill.push_back(a.line);
        }
    }
    EXPECT_EQ(after_fill, (std::vector<std::string>{"c1", "c2", "ping id=2"}));
}

TEST(CommandLimitTest, WithoutALimitNothingWaits) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    ASSERT_FALSE(server.command_limit());
    for (int i = 0; i < 200; ++i) {
        server.send(numbered(i));
        ASSERT_EQ(server.waiting_lines(), 0U) << i;
    }
    EXPECT_EQ(server.drop_waiting(0), 0U);
    const auto start = Clock::now();
    server.flush();
    EXPECT_LT(seconds_since(start), 0.5);
    ASSERT_TRUE(peer.wait_for_line(numbered(199)));
    for (int i = 0; i < 200; ++i)
        EXPECT_EQ(peer.count(numbered(i)), 1U);
}

// ---- the event loop ----

TEST(EventLoopTest, PongBlankAndUndecodableLines) {
    ScriptedPeer::Options options;
    options.answer_pings = false;  // the keep-alive's first pong would be one line more
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    int blank_subscriber = 0;
    int pong_subscriber = 0;
    server.subscribe("", [&](tt::Session&, ParamMap&) { ++blank_subscriber; });
    server.subscribe("pong", [&](tt::Session&, ParamMap&) { ++pong_subscriber; });
    peer.send("pong\r\n\r\nbad \xFF\xFE line\r\nStop now=1\r\n");
    FdCapture out(STDOUT_FILENO);
    const auto seen = run_until_stop(server);
    EXPECT_EQ(seen, (std::vector<Seen>{{"", {}}, {"", {}}, {"", {}}, {"stop", {{"now", 1}}}}));
    EXPECT_EQ(blank_subscriber, 1);  // the blank line, not the pong
    EXPECT_EQ(pong_subscriber, 0);
    EXPECT_EQ(out.text(), "failed to decode line: bad \xFF\xFE line\n");
}

TEST(EventLoopTest, LineTricklingInOverManyTimeOutsIsDispatchedOnceWhole) {
    ScriptedPeer::Options options;
    options.byte_delay = 3ms;
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    peer.send("messagedeliver type=2 srcuserid=3 content=\"slow line\" chanid=1\r\nstop\r\n");
    const auto seen = run_until_stop(server, 0.02);
    std::vector<Seen> lines;
    int idle = 0;
    for (const auto& s : seen) {
        if (s.event.empty()) {
            ++idle;
        } else {
            lines.push_back(s);
        }
    }
    EXPECT_EQ(lines, (std::vector<Seen>{
                         {"messagedeliver",
                          {{"type", 2}, {"srcuserid", 3}, {"content", "slow line"}, {"chanid", 1}}},
                         {"stop", {}}}));
    EXPECT_GT(idle, 3);  // the idle callback still ran at each time-out
}

TEST(EventLoopTest, OverlongLineIsReportedAndDroppedUpToItsLineEnd) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    peer.send("first\r\nmessagedeliver content=\"" + std::string(tt::detail::MAX_LINE_BYTES, 'x') +
              "\"\r\nstop\r\n");
    FdCapture out(STDOUT_FILENO);
    const auto seen = run_until_stop(server, 10, true);
    EXPECT_EQ(seen, (std::vector<Seen>{{"first", {}}, {"stop", {}}}));
    EXPECT_EQ(out.text(), "dropped a line longer than 1048576 bytes\n");
}

TEST(EventLoopTest, EndOfStream) {
    struct Case {
        const char* name;
        std::string sent;
        std::vector<Seen> seen;
    };
    const Case cases[] = {
        {"after whole lines", "one\r\n", {{"one", {}}}},
        // A line cut short by the close is never dispatched.
        {"in mid-line", "one\r\nloggedout userid=1", {{"one", {}}}},
        {"at once", "", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer::Options options;
        options.answer_pings = false;  // no pong among the lines, none after the close
        ScriptedPeer peer(options);
        TeamTalkServer server("127.0.0.1", peer.port());
        server.connect();
        // The keep-alive's first ping is in before the close, which is then clean.
        ASSERT_TRUE(peer.wait_for_line("ping"));
        if (!c.sent.empty()) peer.send(c.sent);
        peer.close_client();
        std::vector<Seen> seen;
        EXPECT_THROW(server.handle_messages(10,
                                            [&](TeamTalkServer&, std::string_view e, ParamMap& p) {
                                                seen.push_back({std::string(e), p});
                                            }),
                     tt::EndOfStreamError);
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(EventLoopTest, ResetIsAConnectionError) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    peer.reset_client();
    EXPECT_THROW(server.handle_messages(10), tt::ConnectionError);
}

// Everything that the events of a server can change: the cache and the login state.
struct StateOf {
    explicit StateOf(const TeamTalkServer& server)
        : me(server.me),
          server_params(server.server_params),
          logging_in(server.logging_in),
          logged_out(server.logged_out) {
        for (const auto& c : server.channels)
            channels.push_back(c.to_params());
        for (const auto& u : server.users)
            users.push_back(u.to_params());
        for (const auto& f : server.files)
            files.push_back(f.to_params());
    }
    bool operator==(const StateOf&) const = default;
    ParamMap me;
    ParamMap server_params;
    std::vector<ParamMap> channels;
    std::vector<ParamMap> users;
    std::vector<ParamMap> files;
    bool logging_in;
    bool logged_out;
};

TEST(EventLoopTest, AMalformedEventIsReportedDispatchedAndChangesNothing) {
    struct Case {
        const char* line;
        bool reported;  // as Diagnostic::malformed_event
    };
    const Case cases[] = {
        {R"(error message="no number")", true},
        {R"(error number="2002" message="a text")", true},
        {"begin", true},
        {"end", true},
        {"joined", true},
        {"left", true},
        {R"(addchannel channel="/x/")", true},
        {R"(updatechannel topic="x")", true},
        {"removechannel", true},
        {R"(updatechannel chanid="2" topic="x")", true},
        {R"(loggedin nickname="x")", true},
        {"adduser chanid=2", true},
        {"removeuser chanid=2", true},
        {R"(updateuser nickname="x")", true},
        {R"(loggedout userid="3")", true},
        {R"(messagedeliver content="no sender")", false},
        {R"(messagedeliver srcuserid=3 content="no type")", false},
        {R"(serverupdate usertimeout="soon" motd="x")", true},
        {"kicked", false},
        {R"(accepted userid=9 nickname="someone else")", true},
        {"removefile chanid=2", true},
        // Well formed, but about a channel or user that it does not concern or name.
        {"left chanid=1", false},
        {"kicked kickerid=4 chanid=1", false},
        {"adduser userid=99 chanid=1", false},
        {"removeuser userid=99", false},
        {R"(updateuser userid=99 nickname="x")", false},
        {"loggedout userid=99", false},
        {"removechannel chanid=99", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        ScriptedPeer::Options options;
        options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
        options.users = {{3, "alice", "alice", 2}};
        ScriptedPeer peer(options);
        TeamTalkServer server("127.0.0.1", peer.port());
        std::vector<std::pair<tt::Diagnostic, std::string>> diagnostics;
        server.on_diagnostic([&](tt::Diagnostic kind, std::string_view text) {
            diagnostics.emplace_back(kind, text);
        });
        server.connect();
        login(server);
        std::optional<tt::Reply> joined;
        server.join("/Lobby/", "", [&](const tt::Reply& r) {
            joined = r;
            server.stop_loop();
        });
        server.handle_messages();
        ASSERT_TRUE(joined && joined->done());
        diagnostics.clear();
        const StateOf before(server);

        const tt::LineView malformed(c.line);
        std::vector<ParamMap> dispatched;
        server.subscribe(malformed.event(),
                         [&](tt::Session&, ParamMap& p) { dispatched.push_back(p); });
        // A message that comes after it is still answered, in the channel the client is in.
        server.subscribe("messagedeliver", [](tt::Session& s, const tt::LineView& line) {
            if (line.get_text("content") == "normal") s.channel_message("answer");
        });
        peer.send(std::string(c.line) +
                  "\r\nmessagedeliver type=2 srcuserid=3 content=\"normal\" more=0 chanid=2\r\n");
        tt::test::sync(server);
        EXPECT_TRUE(peer.wait_for_line(R"(message type=2 content="answer" chanid=2)"));
        EXPECT_FALSE(server.disconnecting);

        // Handed out as it came, once (other lines of the same event may come too).
        EXPECT_EQ(
            std::count(dispatched.begin(), dispatched.end(), tt::parse_tt_message(c.line).second),
            1);
        EXPECT_TRUE(StateOf(server) == before);
        const auto malformed_reports =
            std::count_if(diagnostics.begin(), diagnostics.end(),
                          [](const auto& d) { return d.first == tt::Diagnostic::malformed_event; });
        EXPECT_EQ(malformed_reports, c.reported ? 1 : 0);
    }
}

TEST(EventLoopTest, DisconnectInsideASubscriberEndsTheLoopAndLaterWritesAreDropped) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    peer.send("loggedout\r\nnever\r\n");  // the own logout
    bool never = false;
    server.subscribe("never", [&](tt::Session&, ParamMap&) { never = true; });
    server.handle_messages();
    EXPECT_TRUE(server.logged_out);
    EXPECT_TRUE(server.disconnecting);
    EXPECT_FALSE(never);
    server.send("after");
    EXPECT_EQ(server.read_line(), "");
    EXPECT_TRUE(peer.wait_for_closed());
    EXPECT_EQ(peer.count("after"), 0U);
}

TEST(EventLoopTest, DisconnectFromAnotherThreadEndsTheLoopNormally) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    Clock::time_point disconnected;
    std::thread other([&] {
        std::this_thread::sleep_for(300ms);
        disconnected = Clock::now();
        server.disconnect();
    });
    // A read time-out far longer than the test: only the disconnect can end this loop.
    EXPECT_NO_THROW(server.handle_messages(60));
    const auto returned = Clock::now();
    other.join();
    EXPECT_LT(std::chrono::duration<double>(returned - disconnected).count(), 0.5);
    EXPECT_TRUE(server.disconnecting);
    EXPECT_TRUE(peer.wait_for_closed());
    EXPECT_NO_THROW(server.send("after"));  // written nowhere
    EXPECT_EQ(server.read_line(1), "");
}

TEST(EventLoopTest, AServerThatStopsAnsweringEndsTheLoopAfterItsTimeOutAndAMargin) {
    ScriptedPeer::Options options = with_timeout("1");  // silent for 1 + 1 s: gone
    options.answer_pings = false;
    options.drop_silent = false;
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.limits.silence_margin = 1;  // 5 s by default
    server.connect();
    const auto start = Clock::now();
    try {
        server.handle_messages(60);  // the idle time-out plays no part
        ADD_FAILURE() << "the loop went on";
    } catch (const tt::TimeoutError& e) {
        EXPECT_EQ(std::string(e.what()), "127.0.0.1 port " + std::to_string(peer.port()) +
                                             " stopped answering: nothing received for 2 s");
    }
    EXPECT_GE(seconds_since(start), 1.9);
    EXPECT_LE(seconds_since(start), 4.0);
    EXPECT_GE(peer.count("ping"), 3U);  // pings went out all along
}

TEST(EventLoopTest, DiagnosticsGoToTheHandlerAndNothingIsPrinted) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    std::vector<std::pair<tt::Diagnostic, std::string>> seen;
    server.on_diagnostic(
        [&](tt::Diagnostic kind, std::string_view text) { seen.emplace_back(kind, text); });
    server.connect();
    FdCapture out(STDOUT_FILENO);
    FdCapture err(STDERR_FILENO);
    // The server's text is quoted up to a few hundred bytes: a long message or line is cut.
    const std::string long_text(100'000, 'y');
    peer.send("error number=2002 message=\"Invalid user account\"\r\nbad \xFF\x1B[2J\r\n" +
              std::string(tt::detail::MAX_LINE_BYTES + 1, 'x') + "\r\nerror number=1 message=\"" +
              long_text + "\"\r\n\xFF" + long_text + "\r\nstop\r\n");
    run_until_stop(server, 10, true);
    using D = tt::Diagnostic;
    const std::string cut(tt::MAX_QUOTED_BYTES, 'y');
    EXPECT_EQ(seen, (std::vector<std::pair<D, std::string>>{
                        {D::server_error, "error (2002): Invalid user account"},
                        {D::undecodable_line, "failed to decode line: bad \xFF\x1B[2J"},
                        {D::overlong_line, "dropped a line longer than 1048576 bytes"},
                        {D::server_error, "error (1): " + cut + "... [cut from 100000 bytes]"},
                        {D::undecodable_line, "failed to decode line: \xFF" + cut.substr(1) +
                                                  "... [cut from 100001 bytes]"}}));
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), "");
}

TEST(DiagnosticTest, QuotedTextIsCutWhereACharacterBegins) {
    const std::string x199(tt::MAX_QUOTED_BYTES - 1, 'x');
    const std::string x200(tt::MAX_QUOTED_BYTES, 'x');
    const struct {
        const char* what;
        std::string text;
        std::string quoted;
    } rows[] = {
        {"short", "hello", "hello"},
        {"the most that is quoted whole", x200, x200},
        {"one byte more", x200 + "z", x200 + "... [cut from 201 bytes]"},
        {"a two-byte character across the cut", x199 + "\xC3\xA9",
         x199 + "... [cut from 201 bytes]"},
        {"a four-byte character across the cut", x199 + "\xF0\x9F\x98\x80",
         x199 + "... [cut from 203 bytes]"},
        {"a character that ends at the cut", x199.substr(1) + "\xC3\xA9z",
         x199.substr(1) + "\xC3\xA9... [cut from 201 bytes]"},
        {"continuation bytes without a start", x199 + "\x80\x80\x80\x80\x80",
         x199.substr(0, 198) + "... [cut from 204 bytes]"},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(tt::quoted(r.text), r.quoted);
    }
}

// ---- subscriptions ----

// The subscribers called, in order, by the dispatches of a test.
std::vector<std::string> called;

void free_subscriber(tt::Session&, ParamMap& params) {
    params.set("free", 1);
    called.emplace_back("free");
}

struct Listener {
    std::string name;
    int calls = 0;
    std::vector<std::string> lines;
    void on_event(tt::Session&, ParamMap&) {
        ++calls;
        called.push_back(name);
    }
    void on_line(tt::Session&, const tt::LineView& line) {
        lines.push_back(std::string(line.event()) + " " + line.at("n").str());
    }
};

std::vector<std::string> line_calls;
void free_line_subscriber(tt::Session&, const tt::LineView& line) {
    line_calls.push_back("free " + line.at("n").str());
}

TEST(SubscribeTest, TheClientsOwnHandlingComesBeforeEverySubscriber) {
    ScriptedPeer::Options options;
    options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    std::optional<ParamValue> seen;
    server.subscribe("joined",
                     [&](tt::Session& s, ParamMap&) { seen = s.state().me.at("chanid"); });
    std::optional<tt::Reply> joined;
    server.join("/Lobby/", "", [&](const tt::Reply& r) {
        joined = r;
        server.stop_loop();
    });
    server.handle_messages();
    ASSERT_TRUE(joined && joined->done());
    EXPECT_EQ(seen, ParamValue(2));
}

TEST(SubscribeTest, SubscribersOfATeamTalkServerGetItsClientsSession) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    const tt::Session* given = nullptr;
    server.subscribe("x", [&](tt::Session& s, ParamMap&) { given = &s; });
    peer.send("x\r\n");
    tt::test::sync(server);
    EXPECT_EQ(given, &server.session());
}

// The order in which a session's subscribers of "x" are called by one line of "x".
std::vector<std::string> dispatched(tt::test::HandSession& hand) {
    called.clear();
    hand.says("x\r\n", Clock::now());
    return called;
}

TEST(SubscribeTest, IdentityAndRemoval) {
    tt::test::HandSession hand;
    hand.session.on_diagnostic({});
    hand.open({}, Clock::now());
    hand.says("teamtalk userid=2 usertimeout=60\r\n", Clock::now());
    auto& server = hand.session;
    Listener a{"a", 0, {}};
    Listener b{"b", 0, {}};
    const auto lambda = [](tt::Session&, ParamMap&) { called.emplace_back("lambda"); };
    server.subscribe("x", lambda);
    server.subscribe("X", free_subscriber);
    server.subscribe("x", Subscriber(a, &Listener::on_event));
    server.subscribe("x", free_subscriber);
    server.subscribe("x", Subscriber(b, &Listener::on_event));
    ASSERT_EQ(dispatched(hand), (std::vector<std::string>{"lambda", "free", "a", "free", "b"}));

    // The same member function bound to another object is another subscriber.
    server.unsubscribe("x", Subscriber(b, &Listener::on_event));
    EXPECT_EQ(dispatched(hand), (std::vector<std::string>{"lambda", "free", "a", "free"}));
    EXPECT_EQ(Subscriber(a, &Listener::on_event), Subscriber(a, &Listener::on_event));
    // A subscriber registered twice loses its first registration only.
    server.unsubscribe("x", free_subscriber);
    EXPECT_EQ(dispatched(hand), (std::vector<std::string>{"lambda", "a", "free"}));
    // Another Subscriber made from an equal capturing lambda is another subscriber.
    int unused = 0;
    const auto capturing = [&unused](tt::Session&, ParamMap&) { ++unused; };
    const auto kept = server.subscribe("x", capturing);
    EXPECT_THROW(server.unsubscribe("x", capturing), tt::NotFoundError);
    server.unsubscribe("x", kept);
    server.unsubscribe("x", lambda);
    server.unsubscribe("x", Subscriber(a, &Listener::on_event));
    server.unsubscribe("X", free_subscriber);
    EXPECT_EQ(dispatched(hand), std::vector<std::string>{});
    EXPECT_EQ(unused, 0);
    // An emptied list stays: removing again finds no subscriber rather than no event.
    EXPECT_THROW(server.unsubscribe("x", free_subscriber), tt::NotFoundError);
    EXPECT_THROW(server.unsubscribe("nothing", free_subscriber), tt::MissingKeyError);
}

TEST(SubscribeTest, DispatchInOrderAcrossLetterCasesWithChangesDuringDispatch) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    std::vector<std::string> calls;
    Listener listener;
    const auto record = [&calls](std::string name) {
        return
            [&calls, name](tt::Session&, ParamMap& p) { calls.push_back(name + p.at("n").str()); };
    };
    server.subscribe("MessageDeliver", record("a"));
    const auto registrar = server.subscribe("MESSAGEDELIVER");
    const auto b = registrar(record("b"));
    server.subscribe("messagedeliver", [&](tt::Session& s, ParamMap& p) {
        calls.push_back("c" + p.at("n").str());
        // Appended now: called in this same dispatch.
        if (p.at("n") == ParamValue(1))
            s.subscribe("messagedeliver", Subscriber(listener, &Listener::on_event));
        // Removing an entry before this one shifts the rest forward by one position, so the walk
        // by position passes over the entry after this one for this line only.
        if (p.at("n") == ParamValue(2)) s.unsubscribe("messagedeliver", b);
        p.set("seen", 1);  // later subscribers and the callback see the change
    });
    peer.send("MessageDeliver n=1\r\nmessagedeliver n=2\r\nMESSAGEDELIVER n=3\r\nstop\r\n");
    const auto seen = run_until_stop(server, 10, true);
    EXPECT_EQ(calls, (std::vector<std::string>{"a1", "b1", "c1", "a2", "b2", "c2", "a3", "c3"}));
    EXPECT_EQ(listener.calls, 2);  // lines 1 and 3
    ASSERT_EQ(seen.size(), 4U);
    EXPECT_EQ(seen[0], (Seen{"messagedeliver", {{"n", 1}, {"seen", 1}}}));
}

TEST(SubscribeTest, SubscribersOfTheLineReadItAsReceivedAndBuildNoParameters) {
    tt::Session owner("nowhere");
    tt::detail::Dispatcher server;
    Listener listener;
    int counted = 0;
    line_calls.clear();
    called.clear();
    server.subscribe("x", free_line_subscriber);
    server.subscribe("x", [](tt::Session&, const tt::LineView& line) {
        line_calls.push_back("lambda " + std::string(line.get_text("t").value_or("-")));
    });
    server.subscribe("x", Subscriber(listener, &Listener::on_line));
    const auto capturing =
        server.subscribe("x", [&counted](tt::Session&, const tt::LineView&) { ++counted; });

    const tt::LineView view(R"(X n=1 t="a b")");
    ParamMap params{{"untouched", 1}};
    {
        tt::Event event("x", view, params);
        server.dispatch(owner, event);
    }
    EXPECT_EQ(line_calls, (std::vector<std::string>{"free 1", "lambda a b"}));
    EXPECT_EQ(listener.lines, (std::vector<std::string>{"X 1"}));
    EXPECT_EQ(counted, 1);
    EXPECT_EQ(params, (ParamMap{{"untouched", 1}}));  // nobody asked for the parameters

    // A subscriber of parameters gets them built once; those of the line still read the line.
    server.subscribe("x", free_subscriber);
    server.subscribe("x", Subscriber(listener, &Listener::on_line));
    {
        tt::Event event("x", view, params);
        server.dispatch(owner, event);
    }
    EXPECT_EQ(params, (ParamMap{{"n", 1}, {"t", "a b"}, {"free", 1}}));
    EXPECT_EQ(listener.lines, (std::vector<std::string>{"X 1", "X 1", "X 1"}));

    // Parameters alone: those of the line get a line built from them.
    ParamMap alone{{"n", 7}};
    {
        tt::Event event("x", alone);
        server.dispatch(owner, event);
    }
    EXPECT_EQ(listener.lines.back(), "x 7");
    EXPECT_EQ(line_calls, (std::vector<std::string>{"free 1", "lambda a b", "free 1", "lambda a b",
                                                    "free 7", "lambda -"}));

    // Identities as for subscribers of parameters.
    EXPECT_EQ(Subscriber(free_line_subscriber), Subscriber(free_line_subscriber));
    EXPECT_FALSE(Subscriber(free_line_subscriber) == Subscriber(free_subscriber));
    EXPECT_EQ(Subscriber(listener, &Listener::on_line), Subscriber(listener, &Listener::on_line));
    EXPECT_FALSE(Subscriber(listener, &Listener::on_line) ==
                 Subscriber(listener, &Listener::on_event));
    server.unsubscribe("x", capturing);
    server.unsubscribe("x", free_line_subscriber);
    server.unsubscribe("x", Subscriber(listener, &Listener::on_line));
    // Three are left: the lambda, the free subscriber and the second registration of the line's.
    line_calls.clear();
    called.clear();
    listener.lines.clear();
    {
        tt::Event event("x", view, params);
        server.dispatch(owner, event);
    }
    EXPECT_EQ(line_calls, std::vector<std::string>{"lambda a b"});
    EXPECT_EQ(called, std::vector<std::string>{"free"});
    EXPECT_EQ(listener.lines, std::vector<std::string>{"X 1"});
    EXPECT_EQ(counted, 3);
}

// ---- the program's own descriptors, and calls inside the loop ----

// A pipe whose ends close with it.
struct Pipe {
    int read_end = -1;
    int write_end = -1;
    Pipe() {
        int fds[2];
        if (::pipe(fds) != 0) throw std::runtime_error("pipe");
        read_end = fds[0];
        write_end = fds[1];
    }
    ~Pipe() {
        close_write();
        ::close(read_end);
    }
    Pipe(const Pipe&) = delete;
    Pipe& operator=(const Pipe&) = delete;
    void write(std::string_view bytes) const {
        ASSERT_EQ(::write(write_end, bytes.data(), bytes.size()),
                  static_cast<ssize_t>(bytes.size()));
    }
    void close_write() {
        if (write_end >= 0) ::close(write_end);
        write_end = -1;
    }
    [[nodiscard]] std::string read() const {
        char buffer[64];
        const ssize_t n = ::read(read_end, buffer, sizeof buffer);
        return n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
    }
};

// A console-like program: each line on a descriptor of its own runs a command and waits for
// its answer, inside the event loop that keeps the cache up to date meanwhile.
TEST(WatchTest, ACallFromAWatchedDescriptorWaitsInsideTheLoopWhichThenGoesOn) {
    ScriptedPeer::Options options;
    options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
    ScriptedPeer peer(options);
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    Pipe console;
    std::vector<std::string> order;
    server.subscribe<tt::Joined>(
        [&](tt::Session&, const tt::Joined&) { order.push_back("subscriber: joined"); });
    std::optional<tt::Reply> reply;
    server.watch(console.read_end, [&] {
        const auto line = console.read();
        order.push_back("console: " + line);
        reply =
            server.call([&](tt::Completion done) { server.join(line, {}, std::move(done)); }, 5);
        order.push_back("answered");
        // What another user does meanwhile reaches the loop, which goes on after the call.
        peer.send("addchannel chanid=3 channel=\"/Den/\" parentid=1\r\nstop\r\n");
    });
    console.write("/Lobby/");
    server.handle_messages(10, [&](TeamTalkServer& s, std::string_view event, ParamMap&) {
        if (event == "joined" || event == "stop") order.push_back("loop: " + std::string(event));
        if (event == "stop") s.stop_loop();
    });
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->done());
    EXPECT_EQ(server.state().me.at("chanid"), ParamValue(2));
    EXPECT_TRUE(server.channel("/Den/"));
    EXPECT_EQ(order, (std::vector<std::string>{"console: /Lobby/", "subscriber: joined",
                                               "loop: joined", "answered", "loop: stop"}));
}

TEST(WatchTest, AnUnwatchedDescriptorIsNoLongerHeardThoughItStaysReadable) {
    ScriptedPeer peer;
    TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    login(server);
    Pipe console;
    int heard = 0;
    server.watch(console.read_end, [&] {
        ++heard;
        if (console.read().empty()) server.unwatch(console.read_end);  // its end
    });
    console.write("a");
    console.close_write();
    int idle = 0;
    server.handle_messages(0.05, [&](TeamTalkServer& s, std::string_view event, ParamMap&) {
        if (event.empty() && ++idle == 3) s.stop_loop();
    });
    // Once for the byte and once for the end (or both at once), never again.
    EXPECT_GE(heard, 1);
    EXPECT_LE(heard, 2);
    EXPECT_EQ(idle, 3);
}

TEST(WatchTest, ACallInsideTheLoopHearsThatTheConnectionEndedAndTheLoopThrowsWhy) {
    ScriptedPeer peer;
    peer.on_line([](ScriptedPeer& p, std::string_view line) {
        if (!line.starts_with("join ")) return false;
        p.close_client();  // the server goes away instead of answering
        return true;
    });
    TeamTalkServer server("127.0.0.1", peer.port());
    server.on_diagnostic({});
    server.connect();
    login(server);
    Pipe console;
    std::optional<tt::Reply> reply;
    server.watch(console.read_end, [&] {
        (void)console.read();
        reply = server.call([&](tt::Completion done) { server.join("/", {}, std::move(done)); }, 5);
    });
    console.write("x");
    EXPECT_THROW(server.handle_messages(10), tt::EndOfStreamError);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->lost());
}

// A handler that the connection's end would call on another thread waits for the loop.
TEST(EventLoopTest, AHandlerLostOnAnotherThreadRunsOnTheLoopsThreadOrAtTheDestructor) {
    for (const bool loop_after : {true, false}) {
        SCOPED_TRACE(loop_after ? "a loop runs after" : "the object goes");
        ScriptedPeer peer;
        peer.on_line(
            [](ScriptedPeer&, std::string_view line) { return line.starts_with("join "); });
        std::vector<std::thread::id> ran_on;
        // Outlives the server, whose destructor may hand the reply over.
        std::optional<tt::Reply> heard;
        {
            TeamTalkServer server("127.0.0.1", peer.port());
            server.on_diagnostic({});
            server.connect();
            login(server);
            server.join("/", {}, [&](const tt::Reply& r) {
                heard = r;
                ran_on.push_back(std::this_thread::get_id());
            });
            tt::test::sync(server);  // the join is out and unanswered
            std::thread other([&] { server.disconnect(); });
            other.join();
            EXPECT_TRUE(ran_on.empty());
            if (loop_after) {
                server.handle_messages(1);
                ASSERT_TRUE(heard);
                EXPECT_TRUE(heard->lost());
            }
        }
        ASSERT_EQ(ran_on.size(), 1U);
        EXPECT_EQ(ran_on[0], std::this_thread::get_id());
        ASSERT_TRUE(heard);
        EXPECT_TRUE(heard->lost());
    }
}

}  // namespace
