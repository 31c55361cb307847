#include "tt/client.hpp"

#include <algorithm>
#include <array>
#include <list>
#include <utility>
#include <vector>

#include "core/transfer.hpp"
#include "core/transport.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"

namespace tt {
namespace {

using Clock = Client::Clock;

// Reads of a 64 KiB chunk keep system calls few when a long login reply streams in; a call
// reads at most a few of them, so that a server that sends without pause never starves the
// rest of the loop.
constexpr std::size_t READ_CHUNK = std::size_t{64} * 1024;
constexpr int READS_PER_CALL = 4;
// A data connection moves up to this many chunks each way per call, so that a fast one
// still leaves the loop to the others.
constexpr int DATA_CHUNKS_PER_CALL = 16;
// A download reads in larger pieces than lines need: fewer system calls per byte.
constexpr std::size_t DATA_READ_BYTES = std::size_t{256} * 1024;
// The server's error for a registration that failed, which it gives the second registration
// after its start: the same command again succeeds.
constexpr std::int64_t ERROR_REGISTRATION_FAILED = 3009;

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                          std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

// An upload or download from the call until its data connection opens.
struct Client::Pending {
    std::optional<Source> source;  // an upload's
    std::optional<Sink> sink;      // a download's
    OnProgress progress;
    Completion then;
    std::int64_t chanid = 0;
    std::string name;  // as given
    bool plain = false;
    std::string key = detail::random_transfer_key();
    bool retried = false;
};

// A data connection and the transfer that it carries.
struct Client::DataLink {
    std::unique_ptr<detail::Transport> transport;
    std::optional<detail::Transfer> transfer;
    Completion then;
    bool open = false;
    bool write_waits_for_read = false;
    int releasing = -1;
};

// The transport that carries the session, and what the loop is told of it.
struct Client::Link {
    std::unique_ptr<detail::Transport> transport;
    mutable std::vector<Watch> watches;
    std::list<DataLink> data;
    std::size_t registering = 0;  // transfers whose registration is under way
    std::vector<char> data_buffer;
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
    link.watches.clear();
    if (const int fd = transport.fd(); fd >= 0 && fd != link.releasing) {
        Watch watch;
        watch.fd = fd;
        if (!link.open) {
            watch.read = transport.wants_read();
            watch.write = transport.wants_write();
        } else {
            watch.read = wants_input() || link.write_waits_for_read;
            watch.write = !link.finished && !poll_output().empty() && !link.write_waits_for_read;
        }
        link.watches.push_back(watch);
    }
    io.deadline = earliest(link.open ? std::nullopt : transport.deadline(), poll_timeout());
    // Transfers call the program's handlers: while paused (TeamTalkServer's pump runs the core
    // then, on a thread of its own) they wait, as events do.
    for (const auto& data : link.data) {
        if (paused()) break;
        const auto& carrier = *data.transport;
        if (const int fd = carrier.fd(); fd >= 0 && fd != data.releasing) {
            Watch watch;
            watch.fd = fd;
            if (!data.open) {
                watch.read = carrier.wants_read();
                watch.write = carrier.wants_write();
            } else {
                watch.read = data.transfer->wants_input() || data.write_waits_for_read;
                watch.write = data.transfer->wants_output() && !data.write_waits_for_read;
            }
            link.watches.push_back(watch);
        }
        io.deadline =
            earliest(io.deadline, data.open ? data.transfer->poll_timeout() : carrier.deadline());
    }
    io.watches = {link.watches.data(), link.watches.size()};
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
    if (!link.closed && !paused()) guarded([&] { step_transfers(now); });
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
    end_transfers("the connection to " + where() + " ended");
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

namespace tt {

// ---- channel files ----

std::size_t Client::transfers() const noexcept {
    return link_->registering + link_->data.size();
}

void Client::upload(Lookup channel, Text name, Source source, OnProgress progress,
                    Completion then) {
    auto pending = std::make_shared<Pending>();
    pending->source.emplace(std::move(source));
    pending->progress = std::move(progress);
    pending->then = std::move(then);
    begin_transfer(pending, channel, name);
}

void Client::download(Lookup channel, Text name, Sink sink, OnProgress progress, Completion then) {
    auto pending = std::make_shared<Pending>();
    pending->sink.emplace(std::move(sink));
    pending->progress = std::move(progress);
    pending->then = std::move(then);
    begin_transfer(pending, channel, name);
}

void Client::begin_transfer(const std::shared_ptr<Pending>& pending, Lookup channel, Text name) {
    pending->name = std::string(name.view());
    pending->plain = name.plain();
    if (const auto* found = state().get_channel(channel)) {
        if (const auto* chanid = found->find("chanid");
            chanid != nullptr && chanid->if_int() != nullptr) {
            pending->chanid = *chanid->if_int();
        }
    }
    if (pending->chanid == 0) {
        // Refused by the command itself, as every command refuses an unknown channel.
        register_file(channel, name,
                      pending->source ? std::optional(pending->source->size()) : std::nullopt,
                      pending->key, std::move(pending->then));
        return;
    }
    register_transfer(pending);
}

void Client::register_transfer(const std::shared_ptr<Pending>& pending) {
    const Text name = pending->plain ? Text(Plain{pending->name}) : Text(pending->name);
    const auto size =
        pending->source ? std::optional(pending->source->size()) : std::optional<std::int64_t>();
    ++link_->registering;
    register_file(pending->chanid, name, size, pending->key, [this, pending](const Reply& reply) {
        --link_->registering;
        if (reply.refused() && reply.error && reply.error->number == ERROR_REGISTRATION_FAILED &&
            !pending->retried) {
            pending->retried = true;
            register_transfer(pending);
            return;
        }
        if (!reply.done()) {
            complete(pending->then, reply);
            return;
        }
        for (const auto& event : reply.events) {
            if (event.name != "fileaccepted") continue;
            if (const auto* id = event.params.find("transferid");
                id != nullptr && id->if_int() != nullptr) {
                start_transfer(pending, *id->if_int());
                return;
            }
        }
        Reply failed;
        failed.status = Reply::Status::lost;
        failed.reason = "the server accepted the registration without a transfer id";
        complete(pending->then, failed);
    });
}

void Client::start_transfer(const std::shared_ptr<Pending>& pending, std::int64_t transferid) {
    auto& link = *link_;
    auto& data = link.data.emplace_back();
    data.then = std::move(pending->then);
    if (pending->source) {
        data.transfer.emplace(transferid, pending->key, std::move(*pending->source),
                              std::move(pending->progress), limits.transfer_stall);
    } else {
        data.transfer.emplace(transferid, pending->key, std::move(*pending->sink),
                              std::move(pending->progress), limits.transfer_stall);
    }
    data.transport = detail::make_transport(host_, port_, tls_, limits);
    data.transport->before_close = [this, &data](int fd) {
        data.releasing = fd;
        tell();
        data.releasing = -1;
    };
    try {
        data.transport->start(Clock::now());
    } catch (const Error& e) {
        data.transfer->handle_failure(e.what());
    }
    tell();
}

void Client::step_transfers(Clock::time_point now) {
    auto& link = *link_;
    if (link.data_buffer.empty() && !link.data.empty()) {
        link.data_buffer.resize(DATA_READ_BYTES);
    }
    for (auto it = link.data.begin(); it != link.data.end();) {
        auto& data = *it;
        auto& transfer = *data.transfer;
        auto& transport = *data.transport;
        try {
            if (!transfer.finished() && !data.open && transport.advance(now)) {
                data.open = true;
                transfer.handle_open(now);
            }
            if (data.open) {
                const auto write = [&] {
                    data.write_waits_for_read = false;
                    for (int i = 0; i < DATA_CHUNKS_PER_CALL && !transfer.finished(); ++i) {
                        const auto bytes = transfer.poll_output();
                        if (bytes.empty()) break;
                        const std::size_t n = transport.write(bytes);
                        if (n == 0) {
                            data.write_waits_for_read = transport.write_wants_read();
                            break;
                        }
                        transfer.handle_written(n, now);
                    }
                };
                write();
                for (int i = 0; i < DATA_CHUNKS_PER_CALL && transfer.wants_input(); ++i) {
                    std::span<char> room(link.data_buffer);
                    const auto n = transport.read(room);
                    if (!n) break;
                    if (*n == 0) {
                        transfer.handle_input_end(now);
                        break;
                    }
                    transfer.handle_input({room.data(), *n}, now);
                    if (*n < room.size() && !transport.buffered()) break;
                }
                write();
                transfer.handle_timeout(now);
            }
        } catch (const Error& e) {
            transfer.handle_failure(e.what());
        }
        if (!transfer.finished()) {
            ++it;
            continue;
        }
        transport.close();
        Completion then = std::move(data.then);
        const Reply outcome = transfer.outcome();
        it = link.data.erase(it);
        complete(then, outcome);
    }
}

void Client::end_transfers(const std::string& reason) {
    auto& link = *link_;
    while (!link.data.empty()) {
        auto& data = link.data.front();
        data.transfer->handle_failure(reason);
        data.transport->close();
        Completion then = std::move(data.then);
        const Reply outcome = data.transfer->outcome();
        link.data.pop_front();
        complete(then, outcome);
    }
}

void Client::complete(Completion& then, const Reply& outcome) {
    if (then.has_handler()) {
        auto handler = then.take_handler();
        handler(outcome);
    } else if (!outcome.done()) {
        refuse(std::move(then), outcome);
    }
}

}  // namespace tt
