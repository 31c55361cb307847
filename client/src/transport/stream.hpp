// Stream: the bytes to and from one server, over plain TCP or TLS.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>

#include "deadline.hpp"

namespace tt::detail {

/// A connected byte stream. One thread reads and one writes at a time (the caller serialises
/// the writes), and a read and a write may be under way together on two threads. shutdown()
/// may come from any thread; close() only from the one that reads.
class Stream {
  public:
    Stream() = default;
    virtual ~Stream() = default;
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    Stream(Stream&&) = delete;
    Stream& operator=(Stream&&) = delete;

    /// Waits until a read can make progress (bytes, the end of the stream or an error): true
    /// then, false once the deadline has passed.
    [[nodiscard]] virtual bool wait_readable(Deadline deadline) = 0;

    /// Reads what is there, up to `into.size()` bytes: 0 at the end of the stream, nothing when
    /// no byte can be read yet. Throws std::exception naming what failed.
    [[nodiscard]] virtual std::optional<std::size_t> receive(std::span<char> into) = 0;

    /// Writes `head` then `tail` whole, waiting for room until `deadline`: false when the
    /// deadline passed first. Throws std::exception naming what failed.
    [[nodiscard]] virtual bool send_all(std::string_view head, std::string_view tail,
                                        Deadline deadline) = 0;

    /// Ends both directions at once, from any thread: a wait or a write in another thread
    /// returns, reads see the end of the stream.
    virtual void shutdown() noexcept = 0;
    /// Ends the writing direction after what has been written: the peer reads it all, then the
    /// end of the stream. On the writing thread.
    virtual void finish() noexcept = 0;
    /// Releases the connection; only the reading thread calls it.
    virtual void close() noexcept = 0;
};

}  // namespace tt::detail
