// tt::AsioDriver: a client run on an io_context against the scripted peer, plain and over TLS.
#include <asio.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/peer.hpp"
#include "support/tls_fixtures.hpp"
#include "tt/asio.hpp"
#include "tt/client.hpp"
#include "tt/errors.hpp"

namespace {

using namespace std::chrono_literals;
using tt::Client;
using tt::test::scaled;
using tt::test::ScriptedPeer;

using tt::test::what;

// Runs `context` until `done()` or until `ceiling` (scaled) has passed; answers `done()`.
bool run_until(asio::io_context& context, const std::function<bool()>& done,
               std::chrono::milliseconds ceiling = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + scaled(ceiling);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
        if (context.run_one_until(deadline) == 0) break;  // nothing left to wait for
    }
    return done();
}

// A client on an io_context, connected to `peer` and logged in with the peer's password.
struct Driven {
    Driven(ScriptedPeer& peer, std::optional<tt::TlsOptions> tls = std::nullopt)
        : client("127.0.0.1", peer.port(), std::move(tls)), driver(context, client) {
        client.on_closed([this](std::exception_ptr failure) {
            closed = true;
            closed_with = what(failure);
        });
        client.connect([this](std::exception_ptr failure) {
            connected_with = what(failure);
            if (!failure)
                client.login({"bot", "bot", "botpass", "test"},
                             [this](auto& reply) { login = reply; });
        });
        driver.start();
    }

    bool logged_in() {
        return run_until(context, [this] { return login.has_value(); }) && login->done();
    }

    asio::io_context context;
    Client client;
    tt::AsioDriver driver;
    std::string connected_with = "not yet";
    std::optional<tt::Reply> login;
    bool closed = false;
    std::string closed_with;
};

TEST(AsioDriverTest, LogsInAndACommandHearsItsReplyPlainAndOverTls) {
    struct Case {
        const char* name;
        bool tls;
    };
    for (const Case& c : {Case{"plain", false}, Case{"tls", true}}) {
        SCOPED_TRACE(c.name);
        auto options = c.tls ? tt::test::encrypted() : ScriptedPeer::Options{};
        options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
        ScriptedPeer peer(options);
        std::optional<tt::TlsOptions> tls;
        if (c.tls) tls = tt::test::trusting(tt::test::server_certificate());
        Driven s(peer, tls);
        ASSERT_TRUE(s.logged_in()) << s.connected_with;
        std::optional<tt::Reply> joined;
        s.client.join("/Lobby/", "", [&](const tt::Reply& r) { joined = r; });
        ASSERT_TRUE(run_until(s.context, [&] { return joined.has_value(); }));
        EXPECT_TRUE(joined->done());
        EXPECT_TRUE(peer.wait_for_line(
            [](std::string_view line) { return line.starts_with("join chanid=2 "); }));
        // A disconnect from outside the driver's calls leaves nothing to wait for: run()
        // returns by itself.
        s.client.disconnect();
        EXPECT_TRUE(s.closed);
        s.context.run_for(scaled(5s));
        EXPECT_TRUE(s.context.stopped());
    }
}

TEST(AsioDriverTest, AFailureOfAHandlerLeavesRunAndTheDriverStaysArmed) {
    ScriptedPeer::Options options;
    options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
    ScriptedPeer peer(options);
    Driven s(peer);
    ASSERT_TRUE(s.logged_in()) << s.connected_with;
    s.client.join("/Lobby/", "",
                  [](const tt::Reply&) { throw std::runtime_error("the handler failed"); });
    EXPECT_THROW(s.context.run_for(scaled(5s)), std::runtime_error);
    std::optional<tt::Reply> joined;
    s.client.join("/", "", [&](const tt::Reply& r) { joined = r; });
    ASSERT_TRUE(run_until(s.context, [&] { return joined.has_value(); }));
    EXPECT_TRUE(joined->done());
}

TEST(AsioDriverTest, PingsGoOnTheCoresTimersAndAnIdleClientWakesOnlyForThem) {
    ScriptedPeer::Options options;
    options.usertimeout = "1";  // a ping every half second
    ScriptedPeer peer(options);
    Driven s(peer);
    ASSERT_TRUE(s.logged_in()) << s.connected_with;
    const auto pings_before = peer.count("ping");
    const auto wakeups_before = s.driver.wakeups();
    s.context.run_for(2s);
    const auto pings = peer.count("ping") - pings_before;
    const auto wakeups = s.driver.wakeups() - wakeups_before;
    EXPECT_GE(pings, 3U);
    // Each ping: its timer, then its pong. A driver that waited for what it need not (the
    // socket writable, an old deadline) would wake hundreds of times more.
    EXPECT_LE(wakeups, 2 * pings + 4) << pings << " pings";
    EXPECT_FALSE(s.closed) << s.closed_with;
}

TEST(AsioDriverTest, ALostConnectionIsToldAndEndsTheRun) {
    ScriptedPeer peer;
    Driven s(peer);
    ASSERT_TRUE(s.logged_in()) << s.connected_with;
    peer.close_client();
    // Once the client has closed nothing is left to wait for, so run() returns by itself.
    s.context.run_for(scaled(5s));
    EXPECT_TRUE(s.context.stopped());
    EXPECT_TRUE(s.closed);
    EXPECT_NE(s.closed_with, "");
    EXPECT_TRUE(s.client.io().watches.empty());
}

}  // namespace
