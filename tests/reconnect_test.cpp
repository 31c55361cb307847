// A client started from the old one's on_closed(), the usual way to reconnect: the new client
// takes the old descriptor's number, and its loop must hear it at once, on Asio and on poll(),
// plain and over TLS.
#include <poll.h>

#include <asio.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/peer.hpp"
#include "support/tls_fixtures.hpp"
#include "tt/asio.hpp"
#include "tt/client.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = tt::Client::Clock;
using tt::test::scaled;
using tt::test::ScriptedPeer;
using tt::test::what;

// What each client of the program has seen.
struct Seen {
    std::string connected_with = "not yet";
    std::optional<tt::Reply> login;
    std::vector<std::string> texts;
    int fd = -1;
};

// The program: client A; when A's connection ends, client B, made and connected from A's
// on_closed(). Its time limits are long, so that only readiness of B's descriptor, never a
// timer of B's, can bring B its welcome and its texts in time.
class Program {
  public:
    using Start = std::function<void(tt::Client&)>;  // hands a new client to the loop

    Program(ScriptedPeer& peer, std::optional<tt::TlsOptions> tls, Start start)
        : peer_(peer), tls_(std::move(tls)), start_(std::move(start)) {
        a = make(seen_a);
        a->on_closed([this](std::exception_ptr) {
            b = make(seen_b);
            start_(*b);
        });
        start_(*a);
    }

    std::unique_ptr<tt::Client> a;
    std::unique_ptr<tt::Client> b;
    Seen seen_a;
    Seen seen_b;

  private:
    std::unique_ptr<tt::Client> make(Seen& seen) {
        auto client = std::make_unique<tt::Client>("127.0.0.1", peer_.port(), tls_);
        client->limits.welcome = 60;
        client->limits.silence_unknown = 60;
        client->limits.login = 60;
        auto& c = *client;
        client->subscribe<tt::TextMessage>(
            [&seen](tt::Session&, const tt::TextMessage& m) { seen.texts.emplace_back(m.wire); });
        client->connect([&seen, &c](std::exception_ptr failure) {
            seen.connected_with = what(failure);
            if (!c.io().watches.empty()) seen.fd = c.io().watches.front().fd;
            if (failure) return;
            c.login({"bot", "bot", "botpass", "test"},
                    [&seen](const tt::Reply& r) { seen.login = r; });
        });
        return client;
    }

    ScriptedPeer& peer_;
    std::optional<tt::TlsOptions> tls_;
    Start start_;
};

ScriptedPeer::Options peer_options(bool tls) {
    auto options = tls ? tt::test::encrypted() : ScriptedPeer::Options{};
    options.usertimeout = "60";
    options.users = {{3, "alice", "alice"}};
    return options;
}

std::optional<tt::TlsOptions> client_tls(bool tls) {
    if (!tls) return std::nullopt;
    return tt::test::trusting(tt::test::server_certificate());
}

// The steps that both loops take: A logs in, the server closes A's connection, B connects
// from A's on_closed() and logs in, and a text for B arrives. `run_until` runs the loop until
// its condition holds or the time given has passed.
void reconnect(
    ScriptedPeer& peer, Program& program,
    const std::function<bool(const std::function<bool()>&, Clock::duration)>& run_until) {
    ASSERT_TRUE(run_until([&] { return program.seen_a.login.has_value(); }, scaled(5s)))
        << program.seen_a.connected_with;
    ASSERT_TRUE(program.seen_a.login->done());
    peer.close_client();
    // The welcome of the new client comes as soon as the server sends it.
    ASSERT_TRUE(run_until([&] { return program.seen_b.login.has_value(); }, scaled(2s)))
        << "B: " << program.seen_b.connected_with;
    EXPECT_TRUE(program.seen_b.login->done());
    // The new descriptor took the old one's number: what the test is about.
    EXPECT_EQ(program.seen_b.fd, program.seen_a.fd);
    // Texts reach B at once, one after another.
    for (const char* text : {"first", "second"}) {
        ASSERT_TRUE(peer.deliver(3, text, 1));
        EXPECT_TRUE(run_until(
            [&] { return !program.seen_b.texts.empty() && program.seen_b.texts.back() == text; },
            scaled(2s)))
            << text;
    }
}

TEST(ReconnectTest, AClientStartedFromOnClosedHearsItsServerAtOnceOnAsio) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        ScriptedPeer peer(peer_options(tls));
        asio::io_context context;
        std::vector<std::unique_ptr<tt::AsioDriver>> drivers;
        Program program(peer, client_tls(tls), [&](tt::Client& client) {
            drivers.push_back(std::make_unique<tt::AsioDriver>(context, client));
            drivers.back()->start();
        });
        reconnect(peer, program, [&](const std::function<bool()>& done, Clock::duration most) {
            const auto deadline = Clock::now() + most;
            while (!done() && Clock::now() < deadline) {
                if (context.run_one_until(deadline) == 0) break;
            }
            return done();
        });
        program.b->disconnect();
        drivers.clear();
    }
}

TEST(ReconnectTest, AClientStartedFromOnClosedHearsItsServerAtOnceOnPoll) {
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "tls" : "plain");
        ScriptedPeer peer(peer_options(tls));
        std::vector<tt::Client*> clients;
        Program program(peer, client_tls(tls),
                        [&](tt::Client& client) { clients.push_back(&client); });
        // One loop for every client the program has: their descriptors and deadlines together.
        reconnect(peer, program, [&](const std::function<bool()>& done, Clock::duration most) {
            const auto deadline = Clock::now() + most;
            std::vector<pollfd> fds;
            std::vector<tt::Client*> owners;
            while (!done() && Clock::now() < deadline) {
                fds.clear();
                owners.clear();
                auto wake = deadline;
                for (auto* client : clients) {
                    const auto io = client->io();
                    for (const auto& watch : io.watches) {
                        fds.push_back({watch.fd,
                                       static_cast<short>((watch.read ? POLLIN : 0) |
                                                          (watch.write ? POLLOUT : 0)),
                                       0});
                        owners.push_back(client);
                    }
                    if (io.deadline && *io.deadline < wake) wake = *io.deadline;
                }
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(wake - Clock::now());
                ::poll(fds.data(), fds.size(),
                       static_cast<int>(std::max<long long>(0, left.count())));
                // Every client whose descriptor woke, or whose deadline came, takes its steps;
                // the list may grow meanwhile (a client made in on_closed()).
                const auto now = Clock::now();
                const std::size_t known = clients.size();
                for (std::size_t i = 0; i < known; ++i) {
                    auto* client = clients[i];
                    bool woke = false;
                    for (std::size_t f = 0; f < fds.size(); ++f) {
                        woke = woke || (owners[f] == client && fds[f].revents != 0);
                    }
                    const auto due = client->io().deadline;
                    if (woke || (due && now >= *due)) client->handle_io(now);
                }
            }
            return done();
        });
        program.b->disconnect();
    }
}

}  // namespace
