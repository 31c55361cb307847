// The POSIX TCP stream under a connection: connect, wait with a deadline, read, write, close.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "deadline.hpp"

namespace tt::detail {

/// A connected, non-blocking TCP socket. Move-only; closes itself. Every wait has a deadline.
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
    /// Waits until a write can make progress (or has failed): true then, false at the deadline.
    [[nodiscard]] bool wait_writable(Deadline deadline) const;

    /// Reads what is there, up to `into.size()` bytes: 0 at the end of the stream, nothing when
    /// no byte is waiting. Throws errno as std::system_error.
    [[nodiscard]] std::optional<std::size_t> receive(std::span<char> into) const;

    /// Writes `head` then `tail` whole, without SIGPIPE, waiting for room until `deadline`:
    /// false when the deadline passed first (a part may have been written). Throws errno as
    /// std::system_error.
    [[nodiscard]] bool send_all(std::string_view head, std::string_view tail,
                                Deadline deadline) const;

    /// Ends both directions at once, from any thread: a wait or a write in another thread
    /// returns, reads see the end of the stream. The descriptor stays open until close().
    void shutdown() const noexcept;
    /// Ends the writing direction only: the peer sees the end of the stream after the bytes.
    void finish() const noexcept;
    /// Releases the descriptor. Only the thread that owns the socket calls it.
    void close() noexcept;

  private:
    int fd_ = -1;
};

}  // namespace tt::detail
