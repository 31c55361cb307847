// AsioDriver: runs a tt::Client on a standalone Asio io_context. Header-only; needs <asio.hpp>.
#pragma once

#include <asio.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <vector>

#include "tt/client.hpp"

namespace tt {

/// @addtogroup adapters
/// @{

/// Drives a Client from an asio::io_context: it waits for the client's descriptors with
/// async_wait and for its next deadline with a steady_timer, calls Client::handle_io() when
/// either comes, and re-arms from Client::io() after every call and whenever the client says
/// that io() changed. It waits for nothing more than io() asks for, so an idle connection wakes
/// the loop only for its keep-alive. Once the client has closed it waits for nothing, and run()
/// returns when the program has no other work.
///
///     asio::io_context context;
///     tt::Client client("127.0.0.1", 10333);
///     tt::AsioDriver driver(context, client);
///     client.connect([&](std::exception_ptr failure) { ... });
///     driver.start();
///     context.run();
///
/// The descriptors stay the client's: the driver never closes one, and lets go of each as soon
/// as io() stops listing it, which the client tells before it closes a descriptor. So Asio's
/// registration of a number never outlives the socket it was made for, and a client started
/// from another's on_closed() gets its own events at once. Everything runs on the thread that
/// runs the io_context, as the Client requires. A failure that the client passes on from the
/// program's own handlers leaves io_context::run(); the driver stays armed. Destroy the driver
/// before the client.
class AsioDriver {
  public:
    /// A driver of `client` on `context`; it waits for nothing until start().
    AsioDriver(asio::io_context& context, Client& client)
        : context_(context), client_(client), timer_(context) {}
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

    /// Stops waiting and lets go of the descriptors, leaving the client as it is.
    void stop() noexcept {
        if (alive_) client_.on_io_changed({});
        alive_.reset();
        while (!watched_.empty())
            release(watched_.size() - 1);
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
        // Descriptors that io() no longer lists are let go of first.
        for (std::size_t i = watched_.size(); i-- > 0;) {
            if (!listed(io, watched_[i]->fd)) release(i);
        }
        for (const auto& watch : io.watches) {
            Watched& watched = find_or_add(watch.fd);
            if (watch.read && !watched.reading) wait(watched, true);
            if (watch.write && !watched.writing) wait(watched, false);
        }
        if (io.deadline != deadline_) {
            deadline_ = io.deadline;
            if (deadline_) {
                timer_.expires_at(*deadline_);  // a wait for the earlier deadline ends aborted
                timer_.async_wait([this, alive = watch()](const std::error_code& error) {
                    if (alive.expired() || error == asio::error::operation_aborted) return;
                    deadline_.reset();
                    call();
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

    // One descriptor that the driver waits on, and the waits it has under way.
    struct Watched {
        Watched(asio::io_context& context, int number) : fd(number), descriptor(context, number) {}
        int fd;
        Descriptor descriptor;
        std::shared_ptr<char> lease = std::make_shared<char>();  // ends with the lease
        bool reading = false;
        bool writing = false;
    };

    [[nodiscard]] std::weak_ptr<char> watch() const { return alive_; }

    static bool listed(const Client::Io& io, int fd) {
        for (const auto& watch : io.watches) {
            if (watch.fd == fd) return true;
        }
        return false;
    }

    Watched& find_or_add(int fd) {
        for (auto& watched : watched_) {
            if (watched->fd == fd) return *watched;
        }
        return *watched_.emplace_back(std::make_unique<Watched>(context_, fd));
    }

    void wait(Watched& watched, bool read) {
        (read ? watched.reading : watched.writing) = true;
        watched.descriptor.async_wait(
            read ? Descriptor::wait_read : Descriptor::wait_write,
            [this, &watched, read, alive = watch(),
             lease = std::weak_ptr<char>(watched.lease)](const std::error_code& error) {
                // A wait of a descriptor let go of since is over.
                if (alive.expired() || lease.expired()) return;
                (read ? watched.reading : watched.writing) = false;
                if (error == asio::error::operation_aborted) return;
                call();
            });
    }

    void call() {
        ++wakeups_;
        try {
            client_.handle_io();
        } catch (...) {
            refresh();
            throw;
        }
        refresh();
    }

    // Lets go of a descriptor without closing it; its waits end unheard.
    void release(std::size_t i) noexcept {
        auto& watched = *watched_[i];
        std::error_code ignored;
        watched.descriptor.cancel(ignored);
        (void)watched.descriptor.release();
        watched_.erase(watched_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    asio::io_context& context_;
    Client& client_;
    asio::steady_timer timer_;
    std::vector<std::unique_ptr<Watched>> watched_;
    std::shared_ptr<char> alive_;  // set while started; the handlers hold it weakly
    std::optional<Client::Clock::time_point> deadline_;
    std::uint64_t wakeups_ = 0;
};

/// @}

}  // namespace tt
