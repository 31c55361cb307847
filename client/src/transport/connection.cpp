#include "connection.hpp"

#include <exception>

#include "tt/errors.hpp"

namespace tt {
namespace {

// Reads of a 64 KiB chunk keep system calls few when a long login reply streams in.
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;

}  // namespace

bool Connection::fill(detail::Deadline deadline) {
    try {
        for (;;) {
            if (!stream_->wait_readable(deadline)) return false;
            const auto n = stream_->receive(buffer_.prepare(READ_CHUNK));
            if (!n) continue;  // woken without a byte to read
            buffer_.commit(*n);
            last_heard_ = detail::Clock::now();
            if (*n == 0) at_eof_ = true;
            return true;
        }
    } catch (const std::exception& e) {
        throw ConnectionError("cannot read from " + peer_ + ": " + e.what());
    }
}

Connection::Next Connection::next_line(std::string_view& line, detail::Deadline deadline) {
    for (;;) {
        switch (buffer_.next_line(line)) {
            case detail::LineBuffer::Next::line:
                return Next::line;
            case detail::LineBuffer::Next::overflow:
                return Next::overflow;
            case detail::LineBuffer::Next::incomplete:
                break;
        }
        if (at_eof_) {
            // A line that lost its end is no line: acting on it could act on a cut-off id.
            if (!buffer_.empty()) {
                throw EndOfStreamError(peer_ + " closed the connection in the middle of a line");
            }
            throw EndOfStreamError(peer_ + " closed the connection");
        }
        if (!fill(deadline)) return Next::timeout;
    }
}

void Connection::drain(detail::Deadline deadline) noexcept {
    try {
        while (!at_eof_ && fill(deadline)) {
            buffer_.take_all();
        }
    } catch (const Error&) {
        // Already gone: nothing left to lose.
    }
}

std::string Connection::read_piece(detail::Deadline deadline) {
    for (;;) {
        if (const std::size_t n = buffer_.line_length()) return std::string(buffer_.take(n));
        if (at_eof_) {
            if (buffer_.empty()) throw EndOfStreamError(peer_ + " closed the connection");
            return std::string(buffer_.take_all());
        }
        // A peer that never ends its line still gets its bytes back, in pieces.
        if (buffer_.size() >= detail::MAX_LINE_BYTES || !fill(deadline)) {
            return std::string(buffer_.take_all());
        }
    }
}

void Connection::write(std::string_view head, std::string_view tail, detail::Deadline deadline) {
    bool done = false;
    try {
        done = stream_->send_all(head, tail, deadline);
    } catch (const std::exception& e) {
        throw ConnectionError("cannot write to " + peer_ + ": " + e.what());
    }
    if (!done) throw TimeoutError(peer_ + " stopped answering: a write could not finish in time");
}

}  // namespace tt
