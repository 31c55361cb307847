// A Session carried over a stream of the program's own, a socketpair, with no tt::Client: the
// program reads and writes the descriptor itself and hands the session bytes and times.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.hpp"
#include "tt/session.hpp"

namespace {

using Clock = tt::Session::Clock;
using tt::test::what;

// The program's end of the socketpair, carrying one session: what it reads goes to the session,
// what the session has to write goes out, and the session's timers run when due.
class Carrier {
  public:
    Carrier(tt::Session& session, int fd) : session_(session), fd_(fd) {}

    // One turn of the loop: waits up to `most` for the descriptor or the session's deadline.
    void turn(std::chrono::milliseconds most) {
        write_out();
        pollfd p{fd_, static_cast<short>(session_.wants_input() ? POLLIN : 0), 0};
        auto wait = most;
        if (const auto due = session_.poll_timeout()) {
            wait =
                std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*due - Clock::now()));
        }
        ::poll(&p, 1, static_cast<int>(std::max<long long>(0, wait.count())));
        const auto now = Clock::now();
        if ((p.revents & (POLLIN | POLLHUP)) != 0) {
            char buffer[4096];
            const ssize_t n = ::read(fd_, buffer, sizeof buffer);
            if (n > 0) session_.handle_input({buffer, static_cast<std::size_t>(n)}, now);
            if (n == 0) session_.handle_input_end(now);
        }
        if (const auto due = session_.poll_timeout(); due && now >= *due) {
            session_.handle_timeout(now);
        }
        write_out();
    }

  private:
    void write_out() {
        for (auto out = session_.poll_output(); !out.empty(); out = session_.poll_output()) {
            const ssize_t n = ::write(fd_, out.data(), out.size());
            if (n <= 0) return;
            session_.handle_written(static_cast<std::size_t>(n), Clock::now());
        }
    }

    tt::Session& session_;
    int fd_;
};

// The server's end: writes lines, and reads the lines that the session wrote.
class ServerEnd {
  public:
    explicit ServerEnd(int fd) : fd_(fd) {}

    void says(const std::string& lines) const {
        ASSERT_EQ(::write(fd_, lines.data(), lines.size()), static_cast<ssize_t>(lines.size()));
    }
    // The next whole line the session wrote, without CR LF; turns `carrier` while none came.
    std::string next_line(Carrier& carrier) {
        for (int i = 0; i < 100; ++i) {
            if (const auto end = pending_.find("\r\n"); end != std::string::npos) {
                std::string line = pending_.substr(0, end);
                pending_.erase(0, end + 2);
                return line;
            }
            char buffer[4096];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) {
                pending_.append(buffer, static_cast<std::size_t>(n));
            } else {
                carrier.turn(std::chrono::milliseconds(20));
            }
        }
        return "(no line)";
    }

  private:
    int fd_;
    std::string pending_;
};

TEST(SessionTest, RunsOverASocketpairWithoutAClient) {
    int ends[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends), 0);
    tt::Session session("a socketpair");
    session.on_diagnostic({});
    Carrier carrier(session, ends[0]);
    ServerEnd server(ends[1]);

    std::string welcomed = "not yet";
    session.start([&](std::exception_ptr failure) { welcomed = what(failure); });
    session.handle_open(Clock::now());
    server.says("teamtalk userid=2 servername=\"pair\" usertimeout=60\r\n");
    carrier.turn(std::chrono::milliseconds(1000));
    ASSERT_EQ(welcomed, "");
    EXPECT_EQ(server.next_line(carrier), "ping");

    std::optional<tt::Reply> login;
    session.login({"bot", "bot", "pw", "test"}, [&](const tt::Reply& r) { login = r; });
    EXPECT_EQ(server.next_line(carrier),
              R"(login nickname="bot" username="bot" password="pw" clientname="test" )"
              R"(protocol="5.6" version="1.0" id=1)");
    server.says(
        "begin id=1\r\naccepted userid=2 nickname=\"bot\" usertype=1\r\n"
        "addchannel chanid=1 channel=\"/\"\r\nloggedin userid=5 nickname=1234\r\nend id=1\r\n");
    while (!login)
        carrier.turn(std::chrono::milliseconds(1000));
    EXPECT_TRUE(login->done());

    // A command hears its answer; a typed event arrives with the sender's all-digit nickname.
    std::optional<tt::Reply> joined;
    session.join("/", "", [&](const tt::Reply& r) { joined = r; });
    EXPECT_EQ(server.next_line(carrier), R"(join chanid=1 password="" id=2)");
    std::vector<std::string> texts;
    session.subscribe<tt::TextMessage>([&](tt::Session&, const tt::TextMessage& m) {
        texts.push_back(std::string(m.nickname) + ": " + m.text());
    });
    server.says(
        "begin id=2\r\njoined chanid=1\r\nend id=2\r\n"
        "messagedeliver type=1 srcuserid=5 destuserid=2 content=\"hi \\\"bot\\\"\"\r\n");
    while (!joined || texts.empty())
        carrier.turn(std::chrono::milliseconds(1000));
    EXPECT_TRUE(joined->done());
    EXPECT_EQ(texts, std::vector<std::string>{"1234: hi \"bot\""});

    // The server's end of the stream ends the session, with the failure to the closed notice.
    std::string closed = "not yet";
    session.on_closed([&](std::exception_ptr failure) { closed = what(failure); });
    ::close(ends[1]);
    while (session.status() != tt::Session::Status::closed) {
        carrier.turn(std::chrono::milliseconds(1000));
    }
    EXPECT_NE(closed, "not yet");
    EXPECT_NE(closed, "");
    ::close(ends[0]);
}

}  // namespace
