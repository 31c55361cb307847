// tt::Client: what it adds to the session, against the scripted peer: what its loop waits for,
// the notices of changes made outside handle_io(), and reading before its timers judge the
// server.
#include <fcntl.h>
#include <poll.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/peer.hpp"
#include "support/poll_loop.hpp"
#include "tt/client.hpp"

namespace {

using namespace std::chrono_literals;
using tt::Client;
using tt::test::scaled;
using tt::test::ScriptedPeer;
using tt::test::what;
using Clock = Client::Clock;

// The Client's own poll() loop, with this file's ceiling.
bool run_until(Client& client, const std::function<bool()>& done,
               std::chrono::milliseconds ceiling = 5s) {
    return tt::test::run_until(client, done, ceiling);
}

TEST(ClientTest, ALoopHearsOfEveryChangeMadeFromOutsideItsCalls) {
    ScriptedPeer peer;
    Client client("127.0.0.1", peer.port());
    int told = 0;
    client.on_io_changed([&] { ++told; });
    std::string connected_with = "not yet";
    client.connect([&](std::exception_ptr failure) { connected_with = what(failure); });
    EXPECT_EQ(told, 1);
    ASSERT_EQ(client.io().watches.size(), 1U);
    ASSERT_TRUE(run_until(client, [&] { return connected_with != "not yet"; }));
    ASSERT_EQ(connected_with, "");
    EXPECT_EQ(told, 1);  // inside its own calls the loop reads io() afterwards
    EXPECT_TRUE(client.io().watches.front().read);
    client.pause();
    EXPECT_FALSE(client.io().watches.front().read);
    client.resume();

    // A line sent from outside a call goes at once, and the loop hears of it.
    const auto pings = peer.count("ping");
    client.send("ping");
    EXPECT_EQ(told, 2);
    EXPECT_TRUE(peer.wait_for_count("ping", pings + 1));

    // The loop hears of the end while the descriptor is still open, and io() lists it no more.
    const int fd = client.io().watches.front().fd;
    client.on_io_changed([&] {
        ++told;
        EXPECT_TRUE(client.io().watches.empty());
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    });
    client.disconnect();
    EXPECT_GE(told, 3);
    EXPECT_TRUE(client.io().watches.empty());
    EXPECT_FALSE(client.io().deadline);
    EXPECT_TRUE(peer.wait_for_closed());
}

TEST(ClientTest, GivingUpAConnectionBeingMadeIsToldToo) {
    ScriptedPeer peer;
    Client client("127.0.0.1", peer.port());
    std::string connected_with = "not yet";
    client.connect([&](std::exception_ptr failure) { connected_with = what(failure); });
    ASSERT_EQ(client.status(), Client::Status::connecting);
    const int fd = client.io().watches.front().fd;
    int told = 0;
    client.on_io_changed([&] {
        ++told;
        // The loop hears of the descriptor before it goes, and io() lists it no more.
        EXPECT_TRUE(client.io().watches.empty());
        EXPECT_NE(::fcntl(fd, F_GETFD), -1);
    });
    client.disconnect();
    EXPECT_GE(told, 1);
    EXPECT_NE(connected_with.find("given up"), std::string::npos) << connected_with;
    EXPECT_TRUE(client.io().watches.empty());
}

TEST(ClientTest, WhatWaitsOnTheSocketCountsBeforeTheServerIsGivenUp) {
    ScriptedPeer::Options options;
    options.answer_pings = false;
    ScriptedPeer peer(options);
    Client client("127.0.0.1", peer.port());
    client.on_diagnostic({});
    std::string closed_with = "not closed";
    client.on_closed([&](std::exception_ptr failure) { closed_with = what(failure); });
    std::string connected_with = "not yet";
    client.connect([&](std::exception_ptr failure) { connected_with = what(failure); });
    ASSERT_TRUE(run_until(client, [&] { return connected_with != "not yet"; }));
    ASSERT_EQ(connected_with, "");
    const auto heard = Clock::now();  // no call so far was later than this

    // A line arrives, and the loop comes late: 66 s after the last it heard, past the 60 s of
    // the server's time-out and the 5 s of margin. What waits on the socket is read first.
    peer.send_line("pong");
    ASSERT_EQ(client.io().watches.size(), 1U);
    pollfd readable{client.io().watches.front().fd, POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, static_cast<int>(scaled(5000ms).count())), 1);
    client.handle_io(heard + 66s);
    EXPECT_EQ(client.status(), Client::Status::open) << closed_with;

    // With nothing waiting, the same lateness gives the server up.
    client.handle_io(heard + 66s + 66s);
    EXPECT_EQ(client.status(), Client::Status::closed);
    EXPECT_EQ(closed_with, "127.0.0.1 port " + std::to_string(peer.port()) +
                               " stopped answering: nothing received for 65 s");
}

}  // namespace
