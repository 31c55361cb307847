// Link: the connection that the loop's thread reads and every thread writes, and its lifetime.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "transport/connection.hpp"

namespace tt::detail {

/// Holds the connection of a TeamTalkServer. Lines are written whole under one lock, from any
/// thread; a write that fails or stalls breaks the link (it is shut down, and the failure kept
/// for the reader). shut_down() may come from any thread and never waits for a write; the
/// descriptor is released only by the reading thread, release(), or the destructor.
class Link {
  public:
    /// `given_up`: the owner's flag; once set, writes are silently dropped.
    explicit Link(const std::atomic<bool>& given_up) : given_up_(given_up) {}
    ~Link() { release(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /// Puts a new connection in place of the old one.
    void open(std::unique_ptr<Connection> connection);

    /// Writes `line` and CR LF within `seconds`; nothing once given up. False when there is no
    /// connection. Throws TimeoutError or ConnectionError (see Connection::write_line).
    bool send(std::string_view line, double seconds);

    /// Ends both directions at once; a read or write in another thread returns.
    void shut_down() noexcept;
    /// Releases the descriptor; on the reading thread only.
    void release() noexcept;

    /// The write failure that broke the link, if one did.
    [[nodiscard]] std::exception_ptr failure() const;

    std::unique_ptr<Connection> con;

  private:
    const std::atomic<bool>& given_up_;
    std::mutex send_lock_;      // every write whole, and the release, under it
    std::mutex lifetime_lock_;  // `con` changing, shutting down and releasing
    mutable std::mutex failure_lock_;
    std::exception_ptr failure_;
};

}  // namespace tt::detail
