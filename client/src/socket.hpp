// The POSIX TCP stream under a TeamTalkServer, and the Connection that pairs it with its
// receive buffer.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "line_buffer.hpp"

namespace tt {
namespace detail {

using Clock = std::chrono::steady_clock;
/// A point in time to wait until; nothing waits without limit.
using Deadline = std::optional<Clock::time_point>;

/// The deadline `seconds` from now: nothing for nothing, now for zero or less (or NaN).
/// Absurdly long waits are cut to a few years rather than overflow the clock.
Deadline deadline_after(std::optional<double> seconds);

/// A connected TCP socket. Move-only; closes itself.
class Socket {
  public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    /// Connects to `host` port `port`, trying every address it resolves to (IPv6 and IPv4) in
    /// turn. Throws ConnectionError naming the host, the port and the last failure.
    static Socket connect_tcp(const std::string& host, std::uint16_t port);

    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int fd() const noexcept { return fd_; }

    /// Waits until there is something to read (data, the end of the stream or an error):
    /// true then, false once the deadline has passed.
    [[nodiscard]] bool wait_readable(Deadline deadline) const;

    /// Reads what is there, up to `into.size()` bytes; 0 at the end of the stream. Throws
    /// errno as std::system_error; the Connection names the peer.
    [[nodiscard]] std::size_t receive(std::span<char> into) const;

    /// Writes `head` then `tail` whole, without SIGPIPE. Throws std::system_error.
    void send_all(std::string_view head, std::string_view tail) const;

    /// Ends both directions; a write blocked in another thread returns at once.
    void shutdown() const noexcept;
    void close() noexcept;

  private:
    int fd_ = -1;
};

}  // namespace detail

/// One connection of a TeamTalkServer: the socket and the bytes received and not yet read.
class Connection {
  public:
    Connection(detail::Socket connected, std::string name)
        : socket(std::move(connected)), peer(std::move(name)) {}

    /// Waits up to `deadline` and appends what arrives to `buffer`: true when bytes or the end
    /// of the stream came, false when the time ran out. Throws ConnectionError on a failed read.
    bool fill(detail::Deadline deadline);

    /// Writes `line` and CR LF in one piece. Throws ConnectionError on a failed write.
    void write_line(std::string_view line) const;

    detail::Socket socket;
    detail::LineBuffer buffer;
    /// The peer has closed its side; what is in `buffer` is all that will come.
    bool at_eof = false;
    /// "host port N", for messages.
    std::string peer;
};

}  // namespace tt
