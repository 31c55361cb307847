// Session: a TeamTalkServer's connected state below the protocol's words: the link, the
// keep-alive, the timing that the server sets, and the event loop's wait for a line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string_view>
#include <thread>

#include "keepalive.hpp"
#include "link.hpp"
#include "transport/connection.hpp"
#include "tt/limits.hpp"

namespace tt::detail {

/// Ties the link (every write, the batch, the lines that wait under a command limit) to the
/// keep-alive and to the server's timing: its `usertimeout` sets the ping interval and how long
/// it may stay silent; its command limit paces the link and makes room for a ping's wait.
class Session {
  public:
    /// `given_up`: the owner's flag; once set, writes are dropped and waits end.
    explicit Session(const std::atomic<bool>& given_up);
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    /// Applies the server's `usertimeout` (nothing: not known) and the account's command limit
    /// (zero commands: none), within `limits`.
    void set_timing(const TimeLimits& limits, std::optional<double> usertimeout,
                    std::size_t commands, std::chrono::milliseconds window);
    /// How long the server may stay silent while pings go out, in seconds.
    [[nodiscard]] double silence() const noexcept { return silence_seconds_.load(); }

    /// Sends one line through the link; false when there is no connection. A line from the
    /// thread that runs the event loop joins the batch; one from a thread that holds a
    /// Droppable scope is droppable.
    bool send(std::string_view line);

    /// The lines of `thread` are droppable from now on (none: no thread's are).
    void droppable_from(std::thread::id thread) noexcept { droppable_thread_ = thread; }

    /// The event loop's time on its thread: the lines that it sends collect in the batch, which
    /// goes out when the loop waits and as the scope ends.
    class Loop {
      public:
        explicit Loop(Session& session)
            : session_(session),
              before_(session.loop_thread_.exchange(std::this_thread::get_id())) {}
        ~Loop();
        Loop(const Loop&) = delete;
        Loop& operator=(const Loop&) = delete;

      private:
        Session& session_;
        std::thread::id before_;
    };
    /// True while an event loop runs on some thread.
    [[nodiscard]] bool loop_running() const noexcept {
        return loop_thread_.load() != std::thread::id{};
    }
    /// One ping, written when its turn comes, whether or not the event loop runs.
    void ping();
    /// Writes the batch and every waiting line as its turn comes, without reading.
    void flush();

    /// Starts the login reply's time limit: `seconds`, or `usertimeout` when that is longer.
    void start_login_clock(double seconds, std::optional<double> usertimeout);

    /// What the event loop's wait gives.
    enum class Received { line, overflow, idle };
    /// The event loop's wait on `c` for a line, for at most `idle_seconds` (no limit when
    /// absent) once it has to wait: the batch and the waiting lines go out when it would wait,
    /// and TimeoutError ends it for a server that stopped answering while pings go out, or for
    /// a login reply (`logging_in`) that does not end in time.
    Received next_line(Connection& c, std::string_view& line, std::optional<double> idle_seconds,
                       bool logging_in);

    Link link;
    KeepAlive keepalive;

  private:
    const std::atomic<bool>& given_up_;
    std::atomic<double> silence_seconds_;
    Deadline login_deadline_;
    std::atomic<std::thread::id> droppable_thread_{};
    std::atomic<std::thread::id> loop_thread_{};
};

}  // namespace tt::detail
