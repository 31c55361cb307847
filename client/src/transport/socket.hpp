// Socket: a descriptor that closes itself.
#pragma once

#include <functional>
#include <utility>

namespace tt::detail {

/// Told of a descriptor before it is closed.
using BeforeClose = std::function<void(int fd)>;

/// A socket descriptor, move-only, closed when it goes. With `before_close` (which must
/// outlive it) it tells that function first, so that an event loop that waits on the
/// descriptor lets go of it while the number is still this socket's.
class Socket {
  public:
    Socket() noexcept = default;
    explicit Socket(int fd, const BeforeClose* before_close = nullptr) noexcept
        : fd_(fd), before_close_(before_close) {}
    Socket(Socket&& other) noexcept
        : fd_(std::exchange(other.fd_, -1)), before_close_(other.before_close_) {}
    Socket& operator=(Socket&& other) noexcept;
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { close(); }

    [[nodiscard]] bool is_open() const noexcept { return fd_ >= 0; }
    [[nodiscard]] int fd() const noexcept { return fd_; }

    /// Ends the writing direction only: the peer sees the end of the stream after the bytes.
    void finish() const noexcept;
    /// Releases the descriptor.
    void close() noexcept;

  private:
    int fd_ = -1;
    const BeforeClose* before_close_ = nullptr;
};

}  // namespace tt::detail
