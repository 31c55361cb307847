// Socket: a descriptor that closes itself.
#pragma once

#include <utility>

namespace tt::detail {

/// A socket descriptor, move-only, closed when it goes.
class Socket {
  public:
    Socket() noexcept = default;
    explicit Socket(int fd) noexcept : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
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
};

}  // namespace tt::detail
