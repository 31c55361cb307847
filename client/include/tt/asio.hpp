// AsioDriver: runs a tt::Client on a standalone Asio io_context. Header-only; needs <asio.hpp>.
#pragma once

#include <asio.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>

#include "tt/core.hpp"

namespace tt {

/// Drives a Client from an asio::io_context: it waits for the client's descriptor with
/// async_wait and for its next deadline with a steady_timer, calls the client when either
/// comes, and re-arms from Client::io() after every call and whenever the client says that io()
/// changed. It waits for nothing more than io() asks for, so an idle connection wakes the loop
/// only for its keep-alive. Once the client has closed it waits for nothing, and run() returns
/// when the program has no other work.
///
///     asio::io_context context;
///     tt::Client client("127.0.0.1", 10333);
///     tt::AsioDriver driver(context, client);
///     client.connect([&](std::exception_ptr failure) { ... });
///     driver.start();
///     context.run();
///
/// The descriptor stays the client's: the driver never closes it, and lets go of it when the
/// client replaces it (while connecting) or closes it. Everything runs on the thread that runs
/// the io_context, as the Client requires. A failure that the client passes on from the
/// program's own handlers leaves io_context::run(); the driver stays armed. Destroy the driver
/// before the client, and call refresh() after Client::pause() or Client::resume().
class AsioDriver {
  public:
    /// A driver of `client` on `context`; it waits for nothing until start().
    AsioDriver(asio::io_context& context, Client& client)
        : client_(client), descriptor_(context), timer_(context) {}
    ~AsioDriver() { stop(); }
    AsioDriver(const AsioDriver&) = delete;
    AsioDriver& operator=(const AsioDriver&) = delete;

    /// Takes over the client's on_io_changed() and starts waiting for what io() asks for.
    /// Before or after Client::connect(); again after stop().
    void start() {
        stop();
        alive_ = std::make_shared<char>();
        client_.on_io_changed([this] { refresh(); });
        refresh();
    }

    /// Stops waiting and lets go of the descriptor, leaving the client as it is.
    void stop() noexcept {
        if (alive_) client_.on_io_changed({});
        alive_.reset();
        release();
        deadline_.reset();
        try {
            timer_.cancel();
        } catch (const std::system_error&) {
            // A timer that cannot be cancelled finds its driver gone and does nothing.
        }
    }

    /// Re-reads io() and waits for what it asks for now.
    void refresh() {
        if (!alive_) return;
        const Client::Io io = client_.io();
        if (descriptor_.is_open() &&
            (io.fd != descriptor_.native_handle() || io.generation != generation_)) {
            release();
        }
        if (io.fd >= 0 && !descriptor_.is_open()) {
            descriptor_.assign(io.fd);
            generation_ = io.generation;
        }
        if (io.read && !reading_) wait(asio::posix::stream_descriptor::wait_read);
        if (io.write && !writing_) wait(asio::posix::stream_descriptor::wait_write);
        if (io.deadline != deadline_) {
            deadline_ = io.deadline;
            if (deadline_) {
                timer_.expires_at(*deadline_);  // a wait for the earlier deadline ends aborted
                timer_.async_wait([this, alive = watch()](const std::error_code& error) {
                    if (alive.expired() || error == asio::error::operation_aborted) return;
                    deadline_.reset();
                    call([this] { client_.on_timer(); });
                });
            } else {
                timer_.cancel();
            }
        }
    }

    /// How many times the driver has called the client: the loop's wake-ups for it.
    [[nodiscard]] std::uint64_t wakeups() const noexcept { return wakeups_; }

  private:
    using Descriptor = asio::posix::stream_descriptor;

    [[nodiscard]] std::weak_ptr<char> watch() const { return alive_; }

    void wait(Descriptor::wait_type type) {
        const bool read = type == Descriptor::wait_read;
        (read ? reading_ : writing_) = true;
        descriptor_.async_wait(
            type, [this, read, alive = watch(), lease = lease_](const std::error_code& error) {
                // A wait of a descriptor let go of since is over.
                if (alive.expired() || lease != lease_) return;
                (read ? reading_ : writing_) = false;
                if (error == asio::error::operation_aborted) return;
                call([this, read] {
                    // What io() no longer asks for is not passed on.
                    const Client::Io io = client_.io();
                    if (read && io.read) client_.on_readable();
                    if (!read && io.write) client_.on_writable();
                });
            });
    }

    template <class F>
    void call(F&& step) {
        ++wakeups_;
        try {
            step();
        } catch (...) {
            refresh();
            throw;
        }
        refresh();
    }

    // Lets go of the descriptor without closing it; its waits end unheard.
    void release() noexcept {
        if (!descriptor_.is_open()) return;
        std::error_code ignored;
        descriptor_.cancel(ignored);
        (void)descriptor_.release();
        ++lease_;
        reading_ = false;
        writing_ = false;
    }

    Client& client_;
    Descriptor descriptor_;
    asio::steady_timer timer_;
    std::shared_ptr<char> alive_;  // set while started; the handlers hold it weakly
    std::uint64_t generation_ = 0;
    std::uint64_t lease_ = 0;  // counts the descriptors let go of
    bool reading_ = false;
    bool writing_ = false;
    std::optional<Client::Clock::time_point> deadline_;
    std::uint64_t wakeups_ = 0;
};

}  // namespace tt
