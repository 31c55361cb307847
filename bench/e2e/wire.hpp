// The server side of a loopback TeamTalk connection, as far as the end-to-end harness needs it:
// a listening socket on 127.0.0.1 port 0, a line reader with deadlines, whole writes, and the
// lines a TeamTalk 5 server sends around a login.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace e2e {

using Clock = std::chrono::steady_clock;

class TlsContext;
class TlsSession;

/// A file descriptor that closes itself; move-only.
class Fd {
  public:
    Fd() noexcept = default;
    explicit Fd(int fd) noexcept : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { reset(); }

    [[nodiscard]] int get() const noexcept { return fd_; }
    [[nodiscard]] bool valid() const noexcept { return fd_ >= 0; }
    int release() noexcept;
    void reset() noexcept;

  private:
    int fd_ = -1;
};

/// A TCP listener on 127.0.0.1 with a port chosen by the system.
class Listener {
  public:
    Listener();
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    /// Accepts one connection, or gives back an invalid Fd once `deadline` has passed.
    Fd accept(Clock::time_point deadline);

  private:
    Fd fd_;
    std::uint16_t port_ = 0;
};

/// One accepted connection: buffered line reads and whole writes. Writes from two threads are
/// serialised, so lines of one never land inside a block of lines of the other.
class Conn {
  public:
    explicit Conn(Fd fd);
    ~Conn();
    Conn(const Conn&) = delete;
    Conn& operator=(const Conn&) = delete;

    /// Makes the connection a TLS session, server side, running the handshake until
    /// `deadline`; everything after goes through it. Throws std::runtime_error saying why.
    void start_tls(const TlsContext& context, Clock::time_point deadline);

    /// The next line without its CR LF (an LF alone also ends a line), or nothing when the
    /// deadline passes or the peer has closed (then `closed()` is true). The view stays valid
    /// until the next call.
    std::optional<std::string_view> read_line(Clock::time_point deadline);
    /// Writes all of `bytes`; false when the peer is gone or has read nothing for 30 s.
    bool write_all(std::string_view bytes);
    /// Waits until data can be read or the deadline passes; true when data is there.
    bool wait_readable(Clock::time_point deadline);

    [[nodiscard]] bool closed() const noexcept { return closed_; }
    [[nodiscard]] int fd() const noexcept { return fd_.get(); }
    /// Closes the connection; the peer sees the end of the stream.
    void close() {
        tls_.reset();
        fd_.reset();
    }

  private:
    Fd fd_;
    std::unique_ptr<TlsSession> tls_;
    std::string buf_;
    std::size_t pos_ = 0;
    bool closed_ = false;
    std::mutex write_mu_;
};

/// The first line of a session, as a TeamTalk 5 server sends it.
std::string welcome_line(int usertimeout);

/// What the harness fills the login reply with.
struct LoginShape {
    int users = 100;  ///< logged-in users, the bot (userid 1) and the sender (userid 2) among them
    int channels = 10;  ///< channels, the root channel (chanid 1) among them
    /// Every user but the bot in the root channel, the bot's, rather than spread over them all.
    bool all_in_root = false;
    int usertimeout = 60;  ///< seconds; the client pings at a fraction of it
    /// The account's command limit in `accepted`: at most `limit_commands` commands in any
    /// `limit_milliseconds`; 0 and 0 for none.
    int limit_commands = 0;
    int limit_milliseconds = 0;
    std::string bot_nickname = "heckler";
    std::string bot_username = "bench";
};

/// The whole login reply from `begin id=1` to `end id=1`, each line ended by CR LF.
std::string login_reply(const LoginShape& shape);
/// Number of lines in login_reply(shape).
std::size_t login_reply_lines(const LoginShape& shape);

/// One text message from `srcuserid` to the root channel, ended by CR LF; `content` in wire form.
std::string messagedeliver_line(std::string_view content, int srcuserid = 2);

inline bool starts_with(std::string_view line, std::string_view prefix) {
    return line.substr(0, prefix.size()) == prefix;
}

}  // namespace e2e
