#include "tt/server.hpp"

#include <algorithm>
#include <type_traits>
#include <utility>
#include <vector>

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
    // The running event loop's hold on the core, which a call() inside it waits with.
    detail::Blocking::Hold* loop_guard = nullptr;
    // The program's descriptors that the loop watches, and what each turn of it waits for.
    struct Watched {
        int fd;
        std::function<void()> on_readable;
    };
    std::vector<Watched> watched;
    std::vector<detail::Blocking::Extra> extra;
    // Completion handlers called outside the loop's thread, with their replies, in order.
    std::vector<std::pair<OnReply, Reply>> deferred;
};

TeamTalkServer::TeamTalkServer(std::string host_, std::uint16_t tcpport_,
                               std::optional<TlsOptions> tls_)
    : core_(std::make_unique<Client>(host_, tcpport_, tls_)),
      host(std::move(host_)),
      tcpport(tcpport_),
      tls(std::move(tls_)),
      disconnecting(disconnecting_),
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
    // Every line, and every line that is no event, reaches the running loop's callback.
    core_->on_every_event([this](Event& event) {
        ++waiting_->lines;
        if (waiting_->callback != nullptr && *waiting_->callback) (*waiting_->callback)(event);
    });
    core_->on_closed([this](const std::exception_ptr& failure) {
        waiting_->failure = failure;
        // A clean end (the server's logout of this client) gives the connection up as
        // disconnect() does.
        if (!failure) disconnecting_ = true;
        // With no loop running, nobody would hear of a failure met by the keep-alive.
        if (failure && blocking_->on_pump_thread()) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                if (diagnostic_) {
                    diagnostic_(Diagnostic::keepalive_stopped,
                                std::string("keep-alive stopped: ") + e.what());
                }
            }
        }
    });
    core_->on_diagnostic([this](Diagnostic kind, std::string_view text) {
        if (diagnostic_) diagnostic_(kind, text);
    });
}

TeamTalkServer::~TeamTalkServer() {
    disconnect();
    // The pump ends before the core goes, and the core calls nothing of this object after.
    // It may be inside one of the handlers above, which use blocking_: it ends before the
    // pointer changes.
    blocking_->stop_pump();
    // Every handler still waiting hears of the end, on this thread, while this object is whole.
    try {
        core_->disconnect();
        run_deferred();
    } catch (...) {
        // A handler that fails while the object goes has nobody left to tell.
    }
    blocking_.reset();
    core_->on_every_event({});
    core_->on_closed({});
    core_->on_diagnostic({});
}

void TeamTalkServer::on_diagnostic(DiagnosticHandler handler) {
    const detail::Blocking::Hold guard(*blocking_);
    diagnostic_ = std::move(handler);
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
        if (waiting_->login_reply && waiting_->login_reply->status == Reply::Status::invalid) {
            throw ArgumentError(waiting_->login_reply->reason);
        }
    }
    blocking_->wake();
    handle_messages();
    // The loop may also have ended for a disconnect, or a stop_loop() of a subscriber.
    const auto reply = std::exchange(waiting_->login_reply, std::nullopt);
    if (!reply || reply->lost() || !reply->refused()) return;
    throw LoginRefused(reply->error->number, reply->error->message);
}

void TeamTalkServer::start_upload(Lookup channel, Text name, Source source, OnProgress progress,
                                  Completion then) {
    const detail::Blocking::Hold guard(*blocking_);  // the pump may be at the core
    core_->upload(channel, name, std::move(source), std::move(progress), std::move(then));
    blocking_->wake();  // whoever waits looks at what the core wants to write
}

void TeamTalkServer::start_download(Lookup channel, Text name, Sink sink, OnProgress progress,
                                    Completion then) {
    const detail::Blocking::Hold guard(*blocking_);  // the pump may be at the core
    core_->download(channel, name, std::move(sink), std::move(progress), std::move(then));
    blocking_->wake();  // whoever waits looks at what the core wants to write
}

Reply TeamTalkServer::upload(Lookup channel, Text name, Source source, OnProgress progress,
                             std::optional<double> timeout) {
    return call(
        [&](Completion done) {
            start_upload(channel, name, std::move(source), std::move(progress), std::move(done));
        },
        timeout);
}

Reply TeamTalkServer::download(Lookup channel, Text name, Sink sink, OnProgress progress,
                               std::optional<double> timeout) {
    return call(
        [&](Completion done) {
            start_download(channel, name, std::move(sink), std::move(progress), std::move(done));
        },
        timeout);
}

Reply TeamTalkServer::call(const std::function<void(Completion)>& command,
                           std::optional<double> timeout) {
    const bool nested = blocking_->loop_thread.load() == std::this_thread::get_id();
    // Shared with the handler, which may outlive this call when no reply comes in time.
    struct Call {
        std::optional<Reply> reply;
        bool waiting = true;
    };
    const auto state = std::make_shared<Call>();
    command([this, state, nested](const Reply& reply) {
        if (!state->waiting) return;
        state->reply = reply;
        // The loop that call() runs returns; a refusal of the library comes before it runs,
        // and a call inside a loop looks for its reply after each turn.
        if (!nested && blocking_->loop_thread.load() == std::this_thread::get_id()) stop_loop();
    });
    const auto until = after(timeout);
    while (!state->reply) {
        if (until && Clock::now() >= *until) {
            state->waiting = false;
            throw TimeoutError("no answer from " + host + " port " + std::to_string(tcpport) +
                               " within " + std::to_string(*timeout) + " s");
        }
        if (nested) {
            // Turns of the loop around this call, which finds the connection's end itself.
            if (disconnecting && core_->status() != Client::Status::closed) core_->disconnect();
            if (core_->status() == Client::Status::closed) break;
            core_->resume();
            blocking_->turn(*waiting_->loop_guard, true, until);
        } else {
            run_loop(std::nullopt, {}, until);
            if (!state->reply && core_->status() == Client::Status::closed) break;
        }
    }
    state->waiting = false;
    if (!state->reply) {
        throw ConnectionError("the connection to " + host + " port " + std::to_string(tcpport) +
                              " ended before the answer");
    }
    return std::move(*state->reply);
}

// ---- reading and writing ----

std::string TeamTalkServer::read_line(std::optional<double> timeout) {
    if (disconnecting) return {};
    const auto until = after(timeout);
    detail::Blocking::Hold guard(*blocking_);
    // The core takes what the server sends without handing it out, for this call to take.
    const bool was_paused = core_->paused();
    core_->pause(true);
    struct Restore {
        Client& core;
        bool paused;
        ~Restore() {
            if (paused) {
                core.pause();
            } else {
                core.resume();
            }
        }
    } restore{*core_, was_paused};
    for (;;) {
        if (core_->status() == Client::Status::closed) {
            if (disconnecting) return {};
            if (waiting_->failure) std::rethrow_exception(waiting_->failure);
        }
        if (core_->status() != Client::Status::open) {
            throw ConnectionError("not connected to " + host + " port " + std::to_string(tcpport));
        }
        const bool at_deadline = until && Clock::now() >= *until;
        if (auto piece = core_->take_line(at_deadline || core_->input_ended())) {
            return std::move(*piece);
        }
        if (at_deadline) return {};  // nothing came in time
        if (core_->input_ended()) {
            throw EndOfStreamError(host + " port " + std::to_string(tcpport) +
                                   " closed the connection");
        }
        blocking_->turn(guard, true, until);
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
    const bool sending = !core_->poll_output().empty();
    const auto given_up = [this] {
        return ConnectionError("cannot write to " + host + " port " + std::to_string(tcpport) +
                               ": the connection was given up");
    };
    // A running event loop writes what waits; otherwise this thread does.
    while (!blocking_->in_loop() && !core_->poll_output().empty()) {
        if (disconnecting) throw given_up();
        blocking_->turn(guard, false);
    }
    // A line still unwritten when the connection was given up did not go.
    if (disconnecting && core_->status() == Client::Status::closed && sending) throw given_up();
    failed();
}

void TeamTalkServer::send(std::string_view line, Completion then) {
    const detail::Blocking::Hold guard(*blocking_);
    core_->send(line, on_loop(std::move(then)));
    blocking_->wake();  // whoever waits looks at what the core wants to write
}

void TeamTalkServer::refuse(Completion then, Reply reply) {
    const detail::Blocking::Hold guard(*blocking_);
    core_->refuse(std::move(then), std::move(reply));
}

std::optional<std::string> TeamTalkServer::not_ready() const {
    const detail::Blocking::Hold guard(*blocking_);
    if (disconnecting) return "not connected to " + host + " port " + std::to_string(tcpport);
    return core_->not_ready();
}

void TeamTalkServer::disconnect() {
    disconnecting_ = true;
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

Completion TeamTalkServer::on_loop(Completion then) {
    if (!then.has_handler()) return then;
    return [this, handler = then.take_handler()](const Reply& reply) {
        if (blocking_->loop_thread.load() == std::this_thread::get_id()) {
            handler(reply);
        } else {
            waiting_->deferred.emplace_back(handler, reply);  // the core's lock is held
        }
    };
}

void TeamTalkServer::run_deferred() {
    auto& deferred = waiting_->deferred;
    while (!deferred.empty()) {
        auto [handler, reply] = std::move(deferred.front());
        deferred.erase(deferred.begin());
        handler(reply);
    }
}

void TeamTalkServer::watch(int fd, std::function<void()> on_readable) {
    auto& watched = waiting_->watched;
    const auto it = std::ranges::find(watched, fd, &Waiting::Watched::fd);
    if (it != watched.end()) {
        it->on_readable = std::move(on_readable);
    } else {
        watched.push_back({fd, std::move(on_readable)});
    }
}

void TeamTalkServer::unwatch(int fd) {
    std::erase_if(waiting_->watched, [fd](const Waiting::Watched& w) { return w.fd == fd; });
}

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
                              const std::function<void(Event&)>& callback,
                              std::optional<Client::Clock::time_point> until) {
    auto& blocking = *blocking_;
    blocking.enter_loop();
    // Gives the core back to the pump once the lock below is let go; the pump does nothing
    // with it until then.
    struct Leave {
        TeamTalkServer& server;
        ~Leave() {
            server.waiting_->callback = nullptr;
            server.waiting_->loop_guard = nullptr;
            server.core_->pause();
            server.blocking_->leave_loop();
        }
    };
    const Leave leave{*this};
    detail::Blocking::Hold guard(blocking, true);
    waiting_->loop_guard = &guard;
    waiting_->callback = &callback;
    waiting_->stop_requested = false;
    run_deferred();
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
        if (until && Clock::now() >= *until) return;
        core_->resume();
        if (!idle_until) idle_until = after(timeout);
        auto wake_at = idle_until;
        if (until && (!wake_at || *until < *wake_at)) wake_at = until;
        const auto lines_before = waiting_->lines;
        auto& extra = waiting_->extra;
        extra.clear();
        for (const auto& w : waiting_->watched) {
            extra.push_back({w.fd});
        }
        blocking.turn(guard, true, wake_at, extra);
        // A callback may watch or unwatch: each readable descriptor is looked up again.
        for (const auto& ready : extra) {
            if (!ready.readable) continue;
            const auto& watched = waiting_->watched;
            const auto it = std::ranges::find(watched, ready.fd, &Waiting::Watched::fd);
            if (it == watched.end()) continue;
            const auto on_readable = it->on_readable;
            if (on_readable) on_readable();
        }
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
           (core_->waiting_lines() != 0 || !core_->poll_output().empty()) && !disconnecting) {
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

}  // namespace tt
