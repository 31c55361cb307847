#include "tt/server.hpp"

#include <type_traits>

#include "blocking/blocking.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"

namespace tt {
namespace {

using Clock = Client::Clock;

std::optional<Clock::time_point> after(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    constexpr double LONGEST = 1e8;
    const double s = *seconds > 0 ? std::min(*seconds, LONGEST) : 0.0;
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

// The loop's callback, which hands the event to `callback` as the parameters or as the line
// that it takes; none without a callback.
template <class Callback>
std::function<void(Event&)> loop_callback(TeamTalkServer& server, const Callback& callback) {
    if (!callback) return {};
    return [&server, &callback](Event& event) {
        if constexpr (std::is_same_v<Callback, TeamTalkServer::Callback>) {
            callback(server, event.name(), event.params());
        } else {
            callback(server, event.name(), event.line());
        }
    };
}

}  // namespace

// ---- what the waiting side keeps besides the core ----

struct TeamTalkServer::Waiting {
    // The callback of the running event loop, or none.
    const std::function<void(Event&)>* callback = nullptr;
    // Why the connection ended, for the next call that waits on it to throw; none after a
    // clean end.
    std::exception_ptr failure;
    bool stop_requested = false;
    // Lines handed out, pongs included: one restarts the loop's idle time.
    std::uint64_t lines = 0;
    // The reply to the login under way, once it has ended.
    std::optional<Reply> login_reply;
};

TeamTalkServer::TeamTalkServer(std::string host_, std::uint16_t tcpport_,
                               std::optional<TlsOptions> tls_)
    : core_(std::make_unique<Client>(host_, tcpport_, tls_)),
      host(std::move(host_)),
      tcpport(tcpport_),
      tls(std::move(tls_)),
      channels(core_->state().channels),
      users(core_->state().users),
      me(core_->state().me),
      server_params(core_->state().server_params),
      files(core_->state().files),
      logging_in(core_->state().logging_in),
      logged_out(core_->state().logged_out),
      current_id(core_->state().current_id),
      blocking_(std::make_unique<detail::Blocking>(*core_)),
      waiting_(std::make_unique<Waiting>()) {
    // Every event reaches this object's subscribers, then the running loop's callback.
    core_->on_every_event([this](Event& event) {
        ++waiting_->lines;
        dispatcher_.dispatch(*this, event);
        if (waiting_->callback != nullptr && *waiting_->callback) (*waiting_->callback)(event);
    });
    core_->non_event_ = [this](Event& event) {
        ++waiting_->lines;
        if (waiting_->callback != nullptr && *waiting_->callback) (*waiting_->callback)(event);
    };
    core_->on_closed([this](const std::exception_ptr& failure) {
        waiting_->failure = failure;
        // A clean end (the server's logout of this client) gives the connection up as
        // disconnect() does.
        if (!failure) disconnecting = true;
        // With no loop running, nobody would hear of a failure met by the keep-alive.
        if (failure && blocking_->on_pump_thread()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                core_->report(Diagnostic::keepalive_stopped,
                              std::string("keep-alive stopped: ") + e.what());
            }
        }
    });
}

TeamTalkServer::~TeamTalkServer() {
    disconnect();
    // The pump ends before the core goes, and the core calls nothing of this object after.
    // It may be inside one of the handlers below, which use blocking_: it ends before the
    // pointer changes.
    blocking_->stop_pump();
    blocking_.reset();
    core_->on_every_event({});
    core_->non_event_ = {};
    core_->on_closed({});
}

void TeamTalkServer::on_diagnostic(DiagnosticHandler handler) {
    core_->on_diagnostic(std::move(handler));
}

// ---- connecting ----

void TeamTalkServer::connect() {
    detail::Blocking::Hold guard(*blocking_);
    if (disconnecting || core_->status() != Client::Status::idle) {
        throw ConnectionError("cannot connect to " + host + " port " + std::to_string(tcpport) +
                              ": this connection was given up");
    }
    core_->limits = limits;
    core_->cache_limits() = cache_limits;
    bool done = false;
    std::exception_ptr failure;
    core_->connect([&](std::exception_ptr outcome) {
        done = true;
        failure = std::move(outcome);
        // What follows the welcome waits for the event loop.
        core_->pause();
    });
    while (!done) {
        if (disconnecting) core_->disconnect();
        if (done) break;
        blocking_->turn(guard, true);
    }
    if (failure) std::rethrow_exception(failure);
    // While no event loop runs, the pump keeps the connection alive.
    core_->pause();
    guard.release();
    blocking_->start_pump();
}

void TeamTalkServer::login(Text nickname, Text username, Text password, Text client, Text protocol,
                           Text version) {
    {
        const std::lock_guard guard(blocking_->lock);
        if (core_->status() != Client::Status::open) {
            if (waiting_->failure) std::rethrow_exception(waiting_->failure);
            throw ConnectionError("not connected to " + host + " port " + std::to_string(tcpport));
        }
        waiting_->login_reply.reset();
        core_->login({nickname, username, password, client, protocol, version},
                     [this](const Reply& reply) {
                         waiting_->login_reply = reply;
                         stop_loop();  // the loop returns once the reply has ended
                     });
    }
    blocking_->wake();
    handle_messages();
    // The loop may also have ended for a disconnect, or a stop_loop() of a subscriber.
    const auto reply = std::exchange(waiting_->login_reply, std::nullopt);
    if (!reply || reply->lost() || !reply->refused()) return;
    throw LoginRefused(reply->error->number, reply->error->message);
}

// ---- reading and writing ----

std::string TeamTalkServer::read_line(std::optional<double> timeout) {
    if (disconnecting) return {};
    const auto until = after(timeout);
    std::unique_lock guard(blocking_->lock);
    for (;;) {
        if (core_->status() == Client::Status::closed) {
            if (disconnecting) return {};
            if (waiting_->failure) std::rethrow_exception(waiting_->failure);
        }
        if (core_->status() != Client::Status::open) {
            throw ConnectionError("not connected to " + host + " port " + std::to_string(tcpport));
        }
        const bool at_deadline = until && Clock::now() >= *until;
        if (auto piece = core_->take_piece(Clock::now(), at_deadline)) return std::move(*piece);
        auto io = core_->io();
        io.write = false;
        guard.unlock();
        (void)blocking_->wait(io, true, until);
        guard.lock();
        if (disconnecting) return {};
    }
}

void TeamTalkServer::send(std::string_view line) {
    if (blocking_->loop_thread.load() == std::this_thread::get_id()) {
        core_->send(line);
        return;
    }
    // From any other thread the line is written whole before send() returns (or waits its
    // turn under the command limit), as far as the socket takes it in time.
    detail::Blocking::Hold guard(*blocking_);
    if (disconnecting) return;
    const auto failed = [this] {
        if (core_->status() == Client::Status::closed && waiting_->failure) {
            std::rethrow_exception(waiting_->failure);
        }
    };
    failed();
    core_->send(line);
    blocking_->wake();  // whoever waits looks at what the core wants to write
    const bool sending = core_->io().write;
    const auto given_up = [this] {
        return ConnectionError("cannot write to " + host + " port " + std::to_string(tcpport) +
                               ": the connection was given up");
    };
    // A running event loop writes what waits; otherwise this thread does.
    while (!blocking_->in_loop() && core_->io().write) {
        if (disconnecting) throw given_up();
        blocking_->turn(guard, false);
    }
    // A line still unwritten when the connection was given up did not go.
    if (disconnecting && core_->status() == Client::Status::closed && sending) throw given_up();
    failed();
}

void TeamTalkServer::disconnect() {
    disconnecting = true;
    if (blocking_->loop_thread.load() == std::this_thread::get_id()) {
        core_->disconnect();
        return;
    }
    // A loop that runs on another thread gives the connection up itself, at once, and so does
    // the pump when it has the core.
    blocking_->give_up = true;
    std::unique_lock guard(blocking_->lock, std::try_to_lock);
    if (guard.owns_lock() && !blocking_->in_loop()) core_->disconnect();
    if (guard.owns_lock()) guard.unlock();
    blocking_->wake();
}

// ---- the event loop ----

void TeamTalkServer::stop_loop() noexcept {
    waiting_->stop_requested = true;
    core_->pause();
}

void TeamTalkServer::handle_messages(std::optional<double> timeout, const Callback& callback) {
    run_loop(timeout, loop_callback(*this, callback));
}

void TeamTalkServer::handle_messages(std::optional<double> timeout, const LineCallback& callback) {
    run_loop(timeout, loop_callback(*this, callback));
}

void TeamTalkServer::run_loop(std::optional<double> timeout,
                              const std::function<void(Event&)>& callback) {
    auto& blocking = *blocking_;
    blocking.enter_loop();
    // Gives the core back to the pump once the lock below is let go; the pump does nothing
    // with it until then.
    struct Leave {
        TeamTalkServer& server;
        ~Leave() {
            server.waiting_->callback = nullptr;
            server.core_->pause();
            server.blocking_->leave_loop();
        }
    };
    const Leave leave{*this};
    detail::Blocking::Hold guard(blocking, true);
    waiting_->callback = &callback;
    waiting_->stop_requested = false;
    ParamMap idle_params;
    const LineView idle_line;
    const auto idle = [&] {
        if (!callback) return;
        idle_params.clear();
        Event nothing({}, idle_line, idle_params);
        callback(nothing);
    };
    if (core_->status() == Client::Status::idle) {
        throw ConnectionError("not connected to " + host + " port " + std::to_string(tcpport));
    }
    std::optional<Clock::time_point> idle_until;
    for (;;) {
        if (disconnecting && core_->status() != Client::Status::closed) core_->disconnect();
        if (core_->status() == Client::Status::closed) {
            if (disconnecting) return;
            if (const auto failure = std::exchange(waiting_->failure, nullptr)) {
                std::rethrow_exception(failure);
            }
            return;  // logged out by the server
        }
        if (waiting_->stop_requested) return;
        core_->resume();
        if (!idle_until) idle_until = after(timeout);
        const auto lines_before = waiting_->lines;
        blocking.turn(guard, true, idle_until);
        const auto now = Clock::now();
        if (waiting_->lines != lines_before) idle_until.reset();
        if (idle_until && now >= *idle_until && core_->status() != Client::Status::closed) {
            idle_until.reset();
            idle();
        }
    }
}

// ---- the command limit ----

// Both under the lock: outside a loop the pump may be at the same lines.
std::size_t TeamTalkServer::waiting_lines() const {
    const detail::Blocking::Hold guard(*blocking_);
    return core_->waiting_lines();
}

std::size_t TeamTalkServer::drop_waiting(std::size_t keep) {
    const detail::Blocking::Hold guard(*blocking_);
    return core_->drop_waiting(keep);
}

Backlog TeamTalkServer::backlog() const {
    const detail::Blocking::Hold guard(*blocking_);
    return core_->backlog();
}

void TeamTalkServer::flush() {
    detail::Blocking::Hold guard(*blocking_);
    while (core_->status() == Client::Status::open &&
           (core_->waiting_lines() != 0 || core_->io().write) && !disconnecting) {
        blocking_->turn(guard, false);
    }
    if (core_->status() == Client::Status::closed && waiting_->failure && !disconnecting) {
        std::rethrow_exception(waiting_->failure);
    }
}

void TeamTalkServer::close_gracefully(double seconds) {
    detail::Blocking::Hold guard(*blocking_);
    if (core_->status() == Client::Status::open && !disconnecting) {
        core_->close_gracefully(seconds);
        while (core_->status() == Client::Status::closing) {
            blocking_->turn(guard, true);
        }
    }
    guard.release();
    disconnect();
}

// ---- replies: a command from another thread than the loop's takes the lock ----

std::int64_t TeamTalkServer::open_reply(OnReply on_reply) {
    detail::Blocking::Hold guard(*blocking_);
    return core_->open_reply(std::move(on_reply));
}

void TeamTalkServer::cancel_reply(std::int64_t id) noexcept {
    detail::Blocking::Hold guard(*blocking_);
    core_->cancel_reply(id);
}

void TeamTalkServer::expect_reply(std::int64_t id) {
    detail::Blocking::Hold guard(*blocking_);
    core_->expect_reply(id);
}

void TeamTalkServer::logging_out() {
    detail::Blocking::Hold guard(*blocking_);
    core_->logging_out();
}

}  // namespace tt
