// tt::AsioDriver: a client run on an io_context against the scripted peer, plain and over TLS.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio.hpp>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "support/fake_transport.hpp"
#include "support/peer.hpp"
#include "support/tls_fixtures.hpp"
#include "tt/asio.hpp"
#include "tt/core.hpp"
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
struct Session {
    Session(ScriptedPeer& peer, std::optional<tt::TlsOptions> tls = std::nullopt)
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
        Session s(peer, tls);
        ASSERT_TRUE(s.logged_in()) << s.connected_with;
        std::optional<tt::Reply> joined;
        ASSERT_TRUE(s.client.join("/Lobby/", "", [&](const tt::Reply& r) { joined = r; }));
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
    Session s(peer);
    ASSERT_TRUE(s.logged_in()) << s.connected_with;
    ASSERT_TRUE(s.client.join(
        "/Lobby/", "", [](const tt::Reply&) { throw std::runtime_error("the handler failed"); }));
    EXPECT_THROW(s.context.run_for(scaled(5s)), std::runtime_error);
    std::optional<tt::Reply> joined;
    ASSERT_TRUE(s.client.join("/", "", [&](const tt::Reply& r) { joined = r; }));
    ASSERT_TRUE(run_until(s.context, [&] { return joined.has_value(); }));
    EXPECT_TRUE(joined->done());
}

TEST(AsioDriverTest, PingsGoOnTheCoresTimersAndAnIdleClientWakesOnlyForThem) {
    ScriptedPeer::Options options;
    options.usertimeout = "1";  // a ping every half second
    ScriptedPeer peer(options);
    Session s(peer);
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
    Session s(peer);
    ASSERT_TRUE(s.logged_in()) << s.connected_with;
    peer.close_client();
    // Once the client has closed nothing is left to wait for, so run() returns by itself.
    s.context.run_for(scaled(5s));
    EXPECT_TRUE(s.context.stopped());
    EXPECT_TRUE(s.closed);
    EXPECT_NE(s.closed_with, "");
    EXPECT_EQ(s.client.io().fd, -1);
}

// A transport that waits on one descriptor first (as a name lookup waits for its answer), then
// closes it and connects to the peer on a new one, which takes the same number.
class TwoDescriptors final : public tt::detail::Transport {
  public:
    explicit TwoDescriptors(std::uint16_t port) : port_(port) {}
    ~TwoDescriptors() override {
        close();
        if (answer_fd_ >= 0) ::close(answer_fd_);
    }

    // Makes the first descriptor readable.
    void answer() const { (void)!::write(answer_fd_, "x", 1); }

    void start(tt::detail::Clock::time_point) override {
        int pair[2];
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, pair) != 0) {
            throw tt::ConnectionError("socketpair failed");
        }
        fd_ = pair[0];
        answer_fd_ = pair[1];
        first_fd = fd_;
    }
    bool advance(tt::detail::Clock::time_point) override {
        if (phase_ == 0) {
            char answer;
            if (::read(fd_, &answer, 1) != 1) return false;
            ::close(fd_);
            fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            second_fd = fd_;
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port_);
            address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            (void)::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
            phase_ = 1;
            ++generation_;
            return false;
        }
        int error = 0;
        socklen_t length = sizeof error;
        getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error != 0) throw tt::ConnectionError("connect failed");
        phase_ = 2;
        return true;
    }
    [[nodiscard]] int fd() const noexcept override { return fd_; }
    [[nodiscard]] std::uint64_t generation() const noexcept override { return generation_; }
    [[nodiscard]] bool wants_read() const noexcept override { return phase_ == 0; }
    [[nodiscard]] bool wants_write() const noexcept override { return phase_ == 1; }
    [[nodiscard]] std::optional<tt::detail::Clock::time_point> deadline() const noexcept override {
        return std::nullopt;
    }
    std::optional<std::size_t> read(std::span<char> into) override {
        const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        if (n < 0) return std::nullopt;
        return static_cast<std::size_t>(n);
    }
    std::size_t write(std::string_view bytes) override {
        const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        return n < 0 ? 0 : static_cast<std::size_t>(n);
    }
    void finish() noexcept override { ::shutdown(fd_, SHUT_WR); }
    void close() noexcept override {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
        ++generation_;
    }

    int first_fd = -1;
    int second_fd = -1;

  private:
    std::uint16_t port_;
    int answer_fd_ = -1;
    int fd_ = -1;
    int phase_ = 0;
    std::uint64_t generation_ = 1;
};

TEST(AsioDriverTest, FollowsTheDescriptorWhenTheClientReplacesItWhileConnecting) {
    ScriptedPeer peer;
    auto owned = std::make_unique<TwoDescriptors>(peer.port());
    auto& transport = *owned;
    auto client = tt::detail::ClientTest::make(std::move(owned));
    asio::io_context context;
    tt::AsioDriver driver(context, *client);
    std::string connected_with = "not yet";
    std::optional<tt::Reply> login;
    client->connect([&](std::exception_ptr failure) {
        connected_with = what(failure);
        if (!failure) {
            client->login({"bot", "bot", "botpass", "test"}, [&](auto& r) { login = r; });
        }
    });
    driver.start();
    // The driver waits on the first descriptor until its answer comes.
    EXPECT_EQ(context.poll(), 0U);
    transport.answer();
    ASSERT_TRUE(run_until(context, [&] { return login.has_value(); })) << connected_with;
    EXPECT_TRUE(login->done());
    // The new descriptor took the old one's number: only the generation told them apart.
    EXPECT_EQ(transport.second_fd, transport.first_fd);
    client->disconnect();
    context.run_for(scaled(5s));
    EXPECT_TRUE(context.stopped());
}

}  // namespace
