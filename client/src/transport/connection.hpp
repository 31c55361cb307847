// Connection: the socket to one server and the bytes received from it, framed into lines.
#pragma once

#include <string>
#include <string_view>

#include <memory>

#include "deadline.hpp"
#include "line_buffer.hpp"
#include "stream.hpp"

namespace tt {

/// One connection of a TeamTalkServer: the stream (plain TCP or TLS) and the bytes received and
/// not yet read. Its two framing policies serve the event loop (whole lines only) and
/// read_line() (pieces). Reading and closing belong to one thread; writes are serialised by
/// the caller; shutdown() may come from any thread.
class Connection {
  public:
    Connection(std::unique_ptr<detail::Stream> stream, std::string peer)
        : stream_(std::move(stream)), peer_(std::move(peer)) {}

    enum class Next {
        line,      ///< a whole line, CR LF included
        overflow,  ///< a line longer than MAX_LINE_BYTES was dropped, or is being dropped
        timeout,   ///< the deadline passed before a whole line arrived
    };

    /// The event loop's framing: the next whole line. A line that the peer's close cuts short
    /// is never given out. Throws EndOfStreamError at the end of the stream, ConnectionError on
    /// a failed read. `line` stays valid until the next read.
    Next next_line(std::string_view& line, detail::Deadline deadline);

    /// True when a whole line waits in the buffer, so that next_line() gives it without
    /// reading.
    [[nodiscard]] bool has_line() noexcept { return buffer_.line_length() != 0; }

    /// read_line()'s framing: up to and including the next CR LF; at the deadline, or once
    /// MAX_LINE_BYTES have arrived without one, whatever has arrived (possibly nothing); at the
    /// end of the stream the rest. Throws EndOfStreamError when nothing is left to give.
    std::string read_piece(detail::Deadline deadline);

    /// Writes `head` and then `tail` whole. Throws TimeoutError naming the peer when the
    /// deadline passes first, ConnectionError on a failed write.
    void write(std::string_view head, std::string_view tail, detail::Deadline deadline);
    /// Writes `line` and CR LF whole, as write() does.
    void write_line(std::string_view line, detail::Deadline deadline) {
        write(line, "\r\n", deadline);
    }

    /// Ends both directions at once, from any thread; see Socket::shutdown().
    void shutdown() const noexcept { stream_->shutdown(); }
    /// Ends the writing direction after what has been written; on the writing side.
    void finish() noexcept { stream_->finish(); }
    /// Reads and drops what the peer still sends until it closes too or `deadline` passes. A
    /// close that left unread bytes behind would reset the connection, and the peer could lose
    /// the last lines written to it.
    void drain(detail::Deadline deadline) noexcept;
    /// Releases the connection; only the reading thread calls it.
    void close() noexcept { stream_->close(); }

    /// When bytes (or the end of the stream) last came: at first, when the connection opened.
    [[nodiscard]] detail::Clock::time_point last_heard() const noexcept { return last_heard_; }

    /// "host port N", for messages.
    [[nodiscard]] const std::string& peer() const noexcept { return peer_; }

  private:
    // Waits until `deadline` and appends what arrives: true when bytes or the end of the stream
    // came, false when the time ran out.
    bool fill(detail::Deadline deadline);

    std::unique_ptr<detail::Stream> stream_;
    detail::LineBuffer buffer_;
    bool at_eof_ = false;  // the peer closed its side: what is buffered is all that will come
    detail::Clock::time_point last_heard_ = detail::Clock::now();
    std::string peer_;
};

}  // namespace tt
