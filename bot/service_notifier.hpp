// ServiceNotifier: tells the service manager (systemd) that the bot is ready, what it is doing
// and that its loop is alive.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/signals.hpp"

namespace heckler {

/// The notifications of a service that systemd started with `Type=notify`: datagrams to the
/// socket that NOTIFY_SOCKET names (a path, or `@name` for an abstract one), one
/// `NAME=value` assignment a line, as sd_notify(3) describes. Without NOTIFY_SOCKET it sends
/// nothing and every call does nothing. A datagram that cannot go at once is dropped: the bot
/// never waits for the service manager.
class ServiceNotifier {
  public:
    using Clock = std::chrono::steady_clock;

    /// From the process's environment.
    ServiceNotifier();
    /// From the variables that `getenv` gives: NOTIFY_SOCKET, and WATCHDOG_USEC (the
    /// watchdog's interval in microseconds) unless WATCHDOG_PID names another process.
    explicit ServiceNotifier(const std::function<const char*(const char*)>& getenv);
    ~ServiceNotifier();
    ServiceNotifier(const ServiceNotifier&) = delete;
    ServiceNotifier& operator=(const ServiceNotifier&) = delete;

    /// Whether notifications go anywhere.
    [[nodiscard]] bool active() const noexcept { return fd_ >= 0; }
    /// The longest time between two pings, half of WATCHDOG_USEC; nothing without a watchdog.
    [[nodiscard]] std::optional<Clock::duration> ping_interval() const noexcept {
        return ping_interval_;
    }

    /// STATUS=`text`, on one line (control characters become blanks); it counts as a sign of
    /// life too.
    void status(std::string_view text, Clock::time_point now = Clock::now());
    /// READY=1 the first time, with STATUS=`text`; only the status after that.
    void ready(std::string_view text, Clock::time_point now = Clock::now());
    /// WATCHDOG=1 once half a ping interval has passed since the last one; nothing without a
    /// watchdog. Call it from the loop that must stay alive, and nowhere else: called at least
    /// every wait_limit(), it pings at least once per ping_interval().
    void alive(Clock::time_point now = Clock::now());
    /// How long the loop may wait between two calls of alive(): `longest` seconds, or half a
    /// ping interval when that is shorter.
    [[nodiscard]] double wait_limit(double longest) const;
    /// STOPPING=1.
    void stopping();

    /// Waits `seconds` as signals.sleep_for() does, calling alive() on time meanwhile: false
    /// when a stop was requested.
    bool sleep_for(common::StopSignals& signals, std::chrono::duration<double> seconds);

    /// Sends STOPPING=1 when it goes, however the scope that holds it ends.
    class Stopping {
      public:
        explicit Stopping(ServiceNotifier& notifier) : notifier_(notifier) {}
        ~Stopping() { notifier_.stopping(); }
        Stopping(const Stopping&) = delete;
        Stopping& operator=(const Stopping&) = delete;

      private:
        ServiceNotifier& notifier_;
    };

  private:
    // Sends `message` whole in one datagram; a ping goes with it when the watchdog is on.
    void send(std::string message, Clock::time_point now);
    void transmit(std::string_view message) const;
    static std::string status_line(std::string_view text);

    int fd_ = -1;
    std::string address_;  // sockaddr_un bytes
    std::optional<Clock::duration> ping_interval_;
    std::optional<Clock::time_point> last_ping_;
    bool ready_ = false;
};

}  // namespace heckler
