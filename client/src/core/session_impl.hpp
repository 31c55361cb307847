// Session::Impl: the state that a session's steps share, and the steps themselves.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "core/dispatcher.hpp"
#include "core/outbox.hpp"
#include "core/replies.hpp"
#include "core/timing.hpp"
#include "state/cache.hpp"
#include "transport/line_buffer.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"
#include "tt/session.hpp"

namespace tt {
namespace detail {

using Clock = Session::Clock;

// Eleven days is a time-out without practical end, and keeps every deadline clear of overflow.
constexpr double LONGEST_SECONDS = 1e6;
// A deadline that has passed already: what is due at the next handle_timeout().
constexpr Clock::time_point AT_ONCE{};

inline Clock::duration seconds(double s) {
    const double clamped = s > 0 ? std::min(s, LONGEST_SECONDS) : 0.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clamped));
}

inline std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a,
                                                 std::optional<Clock::time_point> b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

inline std::string_view without_line_end(std::string_view line) noexcept {
    if (line.ends_with("\r\n")) line.remove_suffix(2);
    return line;
}

inline bool has_capital(std::string_view name) noexcept {
    return std::any_of(name.begin(), name.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

inline std::string reason_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "the connection failed";
    }
}

}  // namespace detail

// ---- the state that the steps share ----

struct Session::Impl {
    explicit Impl(Session& session) : self(session) {}

    Session& self;
    Status status = Status::idle;
    detail::Cache state;
    detail::Dispatcher dispatcher;
    std::function<void(Event&)> every_event;
    DiagnosticHandler diagnostic = print_diagnostic;
    OnDone on_welcome;
    OnDone on_closed;

    detail::LineBuffer in;
    detail::Outbox out;
    detail::Replies replies;

    // The time of the handle_*() call under way; none outside one. Lines sent meanwhile take
    // their turn under the command limit at once; others wait for the next call.
    std::optional<Clock::time_point> now;
    // The first failure of the program's own code (a subscriber, a handler) in this call: the
    // call ends after the event, and the failure reaches the caller of the call.
    std::exception_ptr user_failure;

    // Runs code of the program's inside a call: its failure is kept for the call's caller, and
    // no further event is handed out in this call.
    template <class F>
    void call_user(F&& code) {
        if (!now) {
            code();
            return;
        }
        try {
            code();
        } catch (...) {
            if (!user_failure) user_failure = std::current_exception();
        }
    }

    // The line being handed out: its view, its lower-cased event name and its parameters keep
    // their storage from line to line.
    LineView view;
    std::string lowered;
    ParamMap line_params;
    // The record of a user or channel that an event removed from the cache, kept while the
    // event is handed out (for the typed events that name it).
    Record departed;
    bool has_departed = false;

    std::optional<Clock::time_point> welcome_deadline;
    double silence = 0;
    Clock::time_point last_heard{};
    std::optional<Clock::time_point> ping_due;
    Clock::time_point last_ping{};
    double interval = detail::DEFAULT_PING_SECONDS;

    std::optional<Clock::time_point> login_deadline;
    OnReply on_login;
    std::optional<ServerError> login_error;

    std::optional<Clock::time_point> close_deadline;
    double close_seconds = 0;

    // ---- flags, together: they pack ----
    bool opened = false;  // the stream is open
    bool at_eof = false;
    bool pinging = false;
    bool login_pending = false;
    bool login_accepted = false;
    bool logged_in = false;
    bool login_unstamped = false;  // a login went out outside a call: its limit starts at the next
    bool logout_sent = false;      // the own logout went out: its loggedout keeps the connection
    bool kicked_off = false;       // kicked off the server: the loggedout that follows ends it
    bool close_after_event = false;  // the event being handed out ends the session
    bool shutdown = false;           // the writing direction is to end
    bool lines_waiting = false;      // whole lines were read and not yet handed out
    bool paused = false;
    bool read_on = false;  // while paused, input still comes in
    bool droppable = false;

    void report(Diagnostic kind, std::string_view text) {
        if (diagnostic) call_user([&] { diagnostic(kind, text); });
    }

    // ---- a call ----

    // Runs `body` as one call at `now`: what was left for a call (a login's time limit, lines
    // sent from outside) is caught up first, and a failure of the program's code reaches the
    // caller once the call is whole.
    template <class F>
    void run(Clock::time_point at, F&& body) {
        if (now) {
            // A call from inside another (a handler that feeds bytes): part of that call.
            body();
            return;
        }
        now = at;
        struct End {
            Impl& impl;
            ~End() noexcept(false) {
                impl.now.reset();
                if (auto failure = std::exchange(impl.user_failure, nullptr);
                    failure && std::uncaught_exceptions() == 0) {
                    std::rethrow_exception(failure);
                }
            }
        } end{*this};
        try {
            catch_up(at);
            body();
        } catch (const Error&) {
            fail(std::current_exception());
        }
    }

    void catch_up(Clock::time_point at) {
        if (login_unstamped) {
            login_unstamped = false;
            login_deadline =
                at + detail::seconds(std::max(self.limits.login, state.usertimeout().value_or(0)));
        }
        out.release_due(at);
    }

    [[nodiscard]] std::string where() const { return self.where_; }

    // ---- the welcome ----

    void take_welcome(Clock::time_point at) {
        std::string_view line;
        if (const std::size_t n = in.line_length()) {
            line = in.take(n);
        } else if (at_eof || at >= *welcome_deadline) {
            // A welcome without its line end is taken as it is at the deadline.
            line = in.take_all();
            if (line.empty()) {
                if (at_eof) throw EndOfStreamError(where() + " closed the connection");
                throw TimeoutError("Server failed to send welcome message in time");
            }
        } else {
            return;
        }
        if (!is_valid_utf8(line)) throw DecodeError("welcome line is not valid UTF-8");
        welcome_deadline.reset();
        view.parse(line);
        if (view.event() == "teamtalk") {
            // The welcome's keys count against the cache's bound as those of an update do.
            state.server_params.clear();
            state.on_serverupdate(view);
            pinging = true;
            ping_due = at;  // the first ping goes at once
        }
        publish_timing(at);
        status = Status::open;
        auto welcome = std::move(on_welcome);
        if (welcome) call_user([&] { welcome(nullptr); });
    }

    // ---- timing ----

    // The server's `usertimeout` and the account's command limit set the ping interval, how
    // long the server may stay silent, and the pacing.
    void publish_timing(Clock::time_point at) {
        auto usertimeout = state.usertimeout();
        if (usertimeout) usertimeout = std::min(*usertimeout, detail::LONGEST_SECONDS);
        const auto limit = state.command_limit().value_or(CommandLimit{});
        // A window past the longest time-out would overflow the clock's nanoseconds.
        const auto window = std::chrono::milliseconds(std::min(
            limit.milliseconds, static_cast<std::int64_t>(detail::LONGEST_SECONDS * 1000)));
        out.set_limit(static_cast<std::size_t>(limit.commands), window);
        double next = detail::ping_interval(usertimeout);
        if (limit.commands != 0) {
            // Under a command limit a ping may wait up to one window for its turn: it is sent
            // that much earlier, so that the server still hears one within its time-out.
            const double wait =
                std::chrono::duration<double>(window + detail::Pacer::margin(window)).count();
            next = std::max(next - wait, next / 4);
        }
        interval = next;
        silence = usertimeout ? std::max(*usertimeout, 1.0) + self.limits.silence_margin
                              : self.limits.silence_unknown;
        // A shorter interval that is due already sends the next ping at once.
        if (pinging && ping_due && last_ping != Clock::time_point{}) {
            ping_due = std::max(at, last_ping + detail::seconds(interval));
        }
    }

    [[nodiscard]] bool reading() const noexcept { return status == Status::open && !paused; }

    void timers(Clock::time_point at) {
        if (pinging && ping_due && at >= *ping_due) {
            out.add("ping", detail::LineKind::ping, at);
            ping_due.reset();
        }
        out.release_due(at);
        // The next ping follows the last one by an interval from when it went: under a command
        // limit a ping may wait for its turn, and pings must not crowd the commands out.
        if (pinging && !ping_due && !out.ping_waiting()) {
            last_ping = at;
            ping_due = at + detail::seconds(interval);
        }
        const auto silent_for = detail::seconds(silence);
        if (const auto since = out.stalled_since(); since && at - *since >= silent_for) {
            throw TimeoutError(where() + " stopped answering: a write could not finish in time");
        }
        // A server that sends nothing at all while pings go out has stopped answering. Bytes
        // that arrived and wait unread count as heard: the carrier feeds them before it asks
        // for the time.
        if (reading() && pinging && at - last_heard >= silent_for) {
            throw TimeoutError(where() + " stopped answering: nothing received for " +
                               detail::seconds_text(silence) + " s");
        }
        if (reading() && login_deadline && at >= *login_deadline) {
            throw TimeoutError(where() + " did not finish the login reply in time");
        }
        if (const auto due = replies.frame_deadline(); reading() && due && at >= *due) {
            // The frame is over: no later line belongs to it.
            state.on_end(state.current_id);
            call_user([&] { replies.expire(at); });
        }
    }

    [[nodiscard]] std::optional<Clock::time_point> deadline() const {
        if (status == Status::closed || status == Status::idle) return std::nullopt;
        if (login_unstamped) return detail::AT_ONCE;
        std::optional<Clock::time_point> due = welcome_deadline;
        if (pinging) due = detail::earliest(due, ping_due);
        due = detail::earliest(due, out.next_turn());
        if (const auto since = out.stalled_since()) {
            due = detail::earliest(due, *since + detail::seconds(silence));
        }
        if (reading() && pinging) {
            due = detail::earliest(due, last_heard + detail::seconds(silence));
        }
        if (reading() && login_deadline) due = detail::earliest(due, login_deadline);
        if (reading()) due = detail::earliest(due, replies.frame_deadline());
        // Lines already read wait to be handed out: at once.
        if (reading() && lines_waiting) due = detail::AT_ONCE;
        due = detail::earliest(due, close_deadline);
        // A graceful close ends the writing direction in a call once nothing waits to go out.
        if (status == Status::closing && !shutdown && out.empty() && out.waiting() == 0) {
            due = detail::AT_ONCE;
        }
        return due;
    }

    // ---- lines ----

    // Takes the lines that have arrived: the welcome, the events, or what a graceful close
    // drops.
    void take_input(Clock::time_point at) {
        if (status == Status::connecting && opened) take_welcome(at);
        if (status == Status::open) hand_out(at);
        if (status == Status::closing) {
            in.take_all();  // what the server still sends is dropped
            if (at_eof) self.disconnect();
        }
    }

    void hand_out(Clock::time_point at) {
        lines_waiting = false;
        while (status == Status::open) {
            if (paused || user_failure) {
                lines_waiting = in.line_length() != 0;
                return;
            }
            std::string_view line;
            switch (in.next_line(line)) {
                case detail::LineBuffer::Next::incomplete:
                    if (at_eof) {
                        // A line that lost its end is no line: acting on it could act on a
                        // cut-off id.
                        throw EndOfStreamError(where() + (in.empty()
                                                              ? " closed the connection"
                                                              : " closed the connection in the "
                                                                "middle of a line"));
                    }
                    return;
                case detail::LineBuffer::Next::overflow:
                    report(
                        Diagnostic::overlong_line,
                        "dropped a line longer than " + std::to_string(MAX_LINE_BYTES) + " bytes");
                    continue;
                case detail::LineBuffer::Next::line:
                    handle_line(line, at);
                    break;
            }
        }
    }

    void no_event() {
        if (!every_event) return;
        line_params.clear();
        const LineView none;
        Event nothing({}, none, line_params);
        call_user([&] { every_event(nothing); });
    }

    void handle_line(std::string_view line, Clock::time_point at) {
        if (detail::without_line_end(line) == "pong") {
            no_event();
            return;
        }
        if (!is_valid_utf8(line)) {
            report(Diagnostic::undecodable_line,
                   "failed to decode line: " + quoted(detail::without_line_end(line)));
            no_event();
            return;
        }
        view.parse(line);
        // Servers send event names in lower case: only another case is copied to lower it.
        std::string_view name = view.event();
        if (detail::has_capital(name)) {
            lowered.assign(name);
            detail::to_lower_ascii(lowered);
            name = lowered;
        }
        Event event(name, view, line_params);
        // The events of a reply that a completion handler waits for go into its reply.
        if (replies.collecting() && name != "end") replies.add(name, view);
        call_user([&] {
            apply(event, at);
            dispatcher.dispatch(self, event);
            if (every_event) every_event(event);
        });
        has_departed = false;
        if (close_after_event) {
            close_after_event = false;
            self.disconnect();
        }
    }

    // ---- the session's own handling of events ----

    void malformed(std::string_view event, std::string_view why) {
        report(Diagnostic::malformed_event,
               "ignored a malformed event: " + std::string(event) + " " + std::string(why));
    }

    template <class Params>
    std::optional<std::int64_t> need_id(std::string_view event, const Params& params,
                                        std::string_view key) {
        const auto number = params.get_int(key);
        if (!number) {
            malformed(event, "without a whole number under \"" + std::string(key) + "\"");
        }
        return number;
    }

    // Keeps the record that an event is about to remove, for those who subscribed to it.
    void keep_departed(std::string_view name, const Record* record) {
        if (record == nullptr || !dispatcher.has(name)) return;
        departed = *record;
        has_departed = true;
    }

    // Every handler still waiting, the login's included, hears that the connection is lost.
    void lose_all(const std::string& reason) {
        if (login_pending) {
            Reply lost;
            lost.status = Reply::Status::lost;
            lost.reason = reason;
            call_user([&] { complete_login(lost); });
        }
        if (replies.waiting() != 0) call_user([&] { replies.lose_all(reason); });
    }

    // The cached user or channel that an event names, or the one it has just removed.
    [[nodiscard]] std::optional<User> user_of(Event& event) const;
    [[nodiscard]] std::optional<Channel> channel_of(Event& event) const;

    void apply(Event& event, Clock::time_point at);
    void on_error(Event& event);
    void on_end(Event& event);
    void on_accepted(Event& event, Clock::time_point at);
    void on_serverupdate(Event& event, Clock::time_point at);
    void on_loggedout(Event& event);
    void on_updateuser(Event& event, Clock::time_point at);
    void on_removefile(Event& event);
    void complete_login(const Reply& reply);

    // ---- the end ----

    // The session ends: the carrier lets the stream go first, then the handlers hear of it.
    void end(const std::exception_ptr& failure) {
        const Status was = status;
        // The carrier writes what it can and lets the stream go before anyone hears of the end.
        self.ending();
        status = Status::closed;
        out.clear();
        in.take_all();
        pinging = false;
        lines_waiting = false;
        logged_in = false;
        lose_all(failure ? detail::reason_of(failure) : "the connection was closed");
        auto done = was == Status::connecting ? std::move(on_welcome) : std::move(on_closed);
        on_welcome = nullptr;
        on_closed = nullptr;
        if (done) call_user([&] { done(failure); });
    }

    void fail(const std::exception_ptr& failure) {
        if (status == Status::closed || status == Status::idle) {
            status = Status::closed;
            return;
        }
        end(failure);
    }
};

}  // namespace tt
