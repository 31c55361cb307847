#include "session.hpp"

#include <algorithm>
#include <cstdio>
#include <string>

#include "tt/errors.hpp"

namespace tt::detail {
namespace {

// Eleven days is a time-out without practical end, and keeps every wait clear of overflow.
constexpr double LONGEST_SECONDS = 1e6;

// Seconds as a person reads them: "6", or "1.5" where they are not whole.
std::string seconds_text(double seconds) {
    char text[32];
    const bool whole = seconds == static_cast<double>(static_cast<long long>(seconds));
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%.1f", seconds);
    return text;
}

Deadline earliest(Deadline a, Deadline b) {
    if (!a) return b;
    if (!b) return a;
    return std::min(*a, *b);
}

}  // namespace

Session::Session(const std::atomic<bool>& given_up)
    : link(given_up), given_up_(given_up), silence_seconds_(TimeLimits{}.silence_unknown) {}

Session::~Session() {
    keepalive.stop();
    if (keepalive.thread().joinable()) keepalive.thread().join();
}

void Session::set_timing(const TimeLimits& limits, std::optional<double> usertimeout,
                         std::size_t commands, std::chrono::milliseconds window) {
    if (usertimeout) usertimeout = std::min(*usertimeout, LONGEST_SECONDS);
    link.set_limit(commands, window);
    double interval = ping_interval(usertimeout);
    if (commands != 0) {
        // Under a command limit a ping may wait up to one window for its turn: it is sent that
        // much earlier, so that the server still hears one within its time-out.
        const double wait = std::chrono::duration<double>(window + Pacer::margin(window)).count();
        interval = std::max(interval - wait, interval / 4);
    }
    keepalive.set_interval(interval);
    silence_seconds_ =
        usertimeout ? std::max(*usertimeout, 1.0) + limits.silence_margin : limits.silence_unknown;
}

bool Session::send(std::string_view line) {
    const auto self = std::this_thread::get_id();
    const auto kind = droppable_thread_.load() == self ? LineKind::droppable : LineKind::command;
    try {
        return link.send(line, kind, silence(), loop_thread_.load() == self);
    } catch (const Link::Broken&) {
        std::rethrow_exception(link.failure());  // what broke it is what the caller hears
    }
}

Session::Loop::~Loop() {
    session_.loop_thread_ = before_;
    try {
        session_.link.flush_due(session_.silence());
    } catch (const Error&) {
        // The loop ends with its own failure, or has none to tell.
    }
}

void Session::ping() {
    if (!link.send("ping", LineKind::ping, silence(), false)) {
        throw ConnectionError("not connected");
    }
    // A ping that waits for its turn goes out then, whether or not the event loop runs.
    for (;;) {
        const auto due = link.flush_due(silence());
        if (!due || given_up_ || !link.ping_waiting()) return;
        keepalive.sleep_until(*due);
    }
}

void Session::flush() {
    while (const auto due = link.flush_due(silence())) {
        if (given_up_) return;
        keepalive.sleep_until(*due);
    }
}

void Session::start_login_clock(double seconds, std::optional<double> usertimeout) {
    login_deadline_ = deadline_after(std::max(seconds, usertimeout.value_or(0)));
}

Session::Received Session::next_line(Connection& c, std::string_view& line,
                                     std::optional<double> idle_seconds, bool logging_in) {
    // A line already in takes no wait, so the clock is read only once the loop must wait.
    std::optional<Deadline> waiting_until;
    for (;;) {
        if (c.has_line()) {
            // Lines already in: the batch grows on, and nothing waits.
            const auto next = c.next_line(line, Clock::time_point{});
            if (next == Connection::Next::line) return Received::line;
            if (next == Connection::Next::overflow) return Received::overflow;
            continue;  // it only ended a line already dropped
        }
        if (!waiting_until) waiting_until = deadline_after(idle_seconds);
        const Deadline idle = *waiting_until;
        // About to wait: the batch goes out, and waiting lines as their turn comes.
        Deadline wake = earliest(idle, link.flush_due(silence()));
        // While pings go out, a server that sends nothing at all has stopped answering.
        const bool pinging = keepalive.running();
        const auto silent_for =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(silence()));
        if (pinging) wake = earliest(wake, c.last_heard() + silent_for);
        if (logging_in) wake = earliest(wake, login_deadline_);
        const auto next = c.next_line(line, wake);
        if (next == Connection::Next::line) return Received::line;
        if (next == Connection::Next::overflow) return Received::overflow;
        const auto now = Clock::now();
        if (pinging && now - c.last_heard() >= silent_for) {
            throw TimeoutError(c.peer() + " stopped answering: nothing received for " +
                               seconds_text(silence()) + " s");
        }
        if (logging_in && login_deadline_ && now >= *login_deadline_) {
            throw TimeoutError(c.peer() + " did not finish the login reply in time");
        }
        if (idle && now >= *idle) return Received::idle;
    }
}

}  // namespace tt::detail
