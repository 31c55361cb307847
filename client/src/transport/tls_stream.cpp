#include "tls_stream.hpp"

#include <algorithm>
#include <chrono>
#include <stdexcept>

#include "tt/errors.hpp"

namespace tt::detail {

TlsStream::TlsStream(Socket socket, const TlsOptions& options, const std::string& host,
                     const std::string& where)
    : socket_(std::move(socket)), channel_(socket_.fd(), options, host, where) {}

std::unique_ptr<TlsStream> TlsStream::handshake(Socket socket, const TlsOptions& options,
                                                const std::string& host, const std::string& where,
                                                Deadline deadline,
                                                const std::atomic<bool>& given_up) {
    using namespace std::chrono_literals;
    using Want = TlsChannel::Want;
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), options, host, where));
    const std::string cannot = "cannot connect to " + where + ": ";
    for (;;) {
        const Want want = stream->channel_.handshake();
        if (want == Want::nothing) return stream;
        // The waits come in slices, so that giving the connection up ends them soon.
        const auto slice = Clock::now() + 100ms;
        const Deadline until = deadline ? std::min(*deadline, slice) : slice;
        if (given_up) throw ConnectionError(cannot + "the connection was given up");
        const bool ready = want == Want::read ? stream->socket_.wait_readable(until)
                                              : stream->socket_.wait_writable(until);
        if (!ready && deadline && Clock::now() >= *deadline) {
            throw TimeoutError(cannot + "the TLS handshake did not finish in time");
        }
    }
}

bool TlsStream::wait_readable(Deadline deadline) {
    bool writable = false;
    {
        // Bytes the session has already taken from the socket and decrypted.
        const std::lock_guard lock(lock_);
        if (channel_.pending()) return true;
        writable = read_wants_write_;
    }
    return writable ? socket_.wait_writable(deadline) : socket_.wait_readable(deadline);
}

std::optional<std::size_t> TlsStream::receive(std::span<char> into) {
    const std::lock_guard lock(lock_);
    if (closed_) return 0;
    try {
        TlsChannel::Want want = TlsChannel::Want::nothing;
        const auto n = channel_.read(into, want);
        read_wants_write_ = want == TlsChannel::Want::write;
        return n;
    } catch (const TlsFailure& e) {
        // The connection names the server and the direction itself.
        throw std::runtime_error(e.reason());
    }
}

bool TlsStream::send_all(std::string_view head, std::string_view tail, Deadline deadline) {
    if (tail.empty()) return write(head, deadline);
    joined_.assign(head);
    joined_ += tail;
    return write(joined_, deadline);
}

bool TlsStream::write(std::string_view bytes, Deadline deadline) {
    using namespace std::chrono_literals;
    while (!bytes.empty()) {
        TlsChannel::Want want = TlsChannel::Want::nothing;
        {
            const std::lock_guard lock(lock_);
            if (closed_) throw std::runtime_error("the connection is closed");
            try {
                // After a write that took nothing, the same bytes again, as the channel asks.
                bytes.remove_prefix(channel_.write(bytes, want));
            } catch (const TlsFailure& e) {
                throw std::runtime_error(e.reason());
            }
            if (want == TlsChannel::Want::nothing) continue;
        }
        // The waits happen without the lock, so that the reading thread goes on meanwhile.
        if (deadline && Clock::now() >= *deadline) return false;
        if (want == TlsChannel::Want::write) {
            if (!socket_.wait_writable(deadline)) return false;
        } else {
            // The session wants bytes from the server first, which the reading thread may
            // take itself: look again soon.
            const auto soon = Clock::now() + 10ms;
            (void)socket_.wait_readable(deadline ? std::min(*deadline, soon) : soon);
        }
    }
    return true;
}

void TlsStream::finish() noexcept {
    const std::lock_guard lock(lock_);
    if (closed_) return;
    channel_.close_notify();  // the TLS goodbye, after the last record
    socket_.finish();
}

void TlsStream::close() noexcept {
    const std::lock_guard lock(lock_);
    if (closed_) return;
    closed_ = true;
    // A goodbye to the server where the connection still takes one; nothing waits for it.
    channel_.close_notify();
    socket_.close();
}

}  // namespace tt::detail
