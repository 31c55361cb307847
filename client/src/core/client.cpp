#include "tt/client.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "core/transport.hpp"
#include "tt/errors.hpp"

namespace tt {
namespace {

using Clock = Client::Clock;

// Reads of a 64 KiB chunk keep system calls few when a long login reply streams in; a call
// reads at most a few of them, so that a server that sends without pause never starves the
// rest of the loop.
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;
constexpr int READS_PER_CALL = 4;

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

// The transport that carries the session, and what the loop is told of it.
struct Client::Link {
    std::unique_ptr<detail::Transport> transport;
    mutable std::array<Watch, 1> watches{};
    int releasing = -1;  // a descriptor about to close: io() leaves it out
    bool open = false;   // the transport is open: bytes flow
    bool closed = false;
    bool write_waits_for_read = false;
    bool finished = false;  // the writing direction has ended
};

Client::Client(std::string host, std::uint16_t port, std::optional<TlsOptions> tls)
    : Session(host + " port " + std::to_string(port)),
      host_(std::move(host)),
      port_(port),
      tls_(std::move(tls)),
      link_(std::make_unique<Link>()) {}

Client::~Client() {
    try {
        disconnect();
    } catch (...) {
        // A handler's failure has no caller to reach from here.
    }
}

void Client::on_io_changed(std::function<void()> changed) {
    io_changed_ = std::move(changed);
}

void Client::tell() const {
    if (io_changed_) io_changed_();
}

void Client::connect(OnDone on_connected) {
    start(std::move(on_connected));  // throws when not idle
    auto& link = *link_;
    link.transport = detail::make_transport(host_, port_, tls_, limits);
    link.transport->before_close = [this](int fd) {
        // The loop lets go of the descriptor while it is still the one it knows.
        link_->releasing = fd;
        tell();
        link_->releasing = -1;
    };
    const auto now = Clock::now();
    try {
        link.transport->start(now);
    } catch (const Error&) {
        handle_failure(std::current_exception());
        return;
    }
    handle_io(now);
    tell();
}

Client::Io Client::io() const {
    Io io;
    const auto& link = *link_;
    if (link.closed || !link.transport || status() == Status::closed || status() == Status::idle) {
        return io;
    }
    const auto& transport = *link.transport;
    if (const int fd = transport.fd(); fd >= 0 && fd != link.releasing) {
        Watch& watch = link.watches[0];
        watch.fd = fd;
        if (!link.open) {
            watch.read = transport.wants_read();
            watch.write = transport.wants_write();
        } else {
            watch.read = wants_input() || link.write_waits_for_read;
            watch.write = !link.finished && !poll_output().empty() && !link.write_waits_for_read;
        }
        io.watches = {link.watches.data(), 1};
    }
    io.deadline = earliest(link.open ? std::nullopt : transport.deadline(), poll_timeout());
    return io;
}

void Client::handle_io(Clock::time_point now) {
    auto& link = *link_;
    if (link.closed || !link.transport || status() == Status::closed || status() == Status::idle) {
        return;
    }
    auto& transport = *link.transport;
    // A failure of the program's own code (a subscriber, a handler) ends the session's call;
    // the call here still writes what waits, then the failure reaches the caller.
    std::exception_ptr user_failure;
    const auto guarded = [&](auto&& call) {
        try {
            call();
        } catch (...) {
            if (!user_failure) user_failure = std::current_exception();
        }
    };
    try {
        if (!link.open) {
            if (!transport.advance(now)) {
                // Still connecting: only the session's own time limits can be due.
                guarded([&] { handle_timeout(now); });
                if (user_failure) std::rethrow_exception(user_failure);
                return;
            }
            link.open = true;
            guarded([&] { handle_open(now); });
        }
        flush(now);
        for (int i = 0; i < READS_PER_CALL && wants_input() && !link.closed; ++i) {
            auto room = input_buffer(READ_CHUNK);
            const auto n = transport.read(room);
            if (!n) break;
            if (*n == 0) {
                guarded([&] { handle_input_end(now); });
                break;
            }
            guarded([&] { handle_received(*n, now); });
            if (*n < room.size() && !transport.buffered()) break;
        }
        if (!link.closed) guarded([&] { handle_timeout(now); });
        flush(now);
        if (!link.closed && poll_shutdown() && !link.finished) {
            transport.finish();
            link.finished = true;
        }
    } catch (const Error&) {
        guarded([&] { handle_failure(std::current_exception()); });
    }
    if (user_failure) std::rethrow_exception(user_failure);
}

void Client::flush(Clock::time_point now) {
    auto& link = *link_;
    if (!link.open || link.finished || link.closed) return;
    link.write_waits_for_read = false;
    for (std::string_view bytes = poll_output(); !bytes.empty(); bytes = poll_output()) {
        const std::size_t n = link.transport->write(bytes);
        if (n == 0) {
            link.write_waits_for_read = link.transport->write_wants_read();
            return;
        }
        // When they went: the call may have begun long before (a program's handler that took
        // its time), and what the command limit counts is when lines reach the server.
        handle_written(n, std::max(now, Clock::now()));
    }
}

void Client::io_changed() {
    auto& link = *link_;
    if (link.open && !link.closed) {
        // Lines sent from outside a call take their turn, and go, now.
        const auto now = Clock::now();
        try {
            handle_timeout(now);
            flush(now);
        } catch (const Error&) {
            handle_failure(std::current_exception());
        }
    }
    tell();
}

void Client::ending() {
    auto& link = *link_;
    if (link.closed || !link.transport) return;
    if (link.open && !link.finished) {
        // What was sent is not lost to the end of the connection, as far as the socket takes
        // it now.
        try {
            flush(Clock::now());
        } catch (const Error&) {
            // The connection is over either way.
        }
    }
    // The loop hears that the descriptor goes while it is still the one it knows.
    link.closed = true;
    tell();
    link.transport->close();
}

}  // namespace tt
