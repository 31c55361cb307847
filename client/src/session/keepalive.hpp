// KeepAlive: the thread that pings the server often enough that it never drops the client.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace tt::detail {

/// Without a usable `usertimeout`, pings go out this often: well inside any time-out that a
/// server is likely to set.
inline constexpr double DEFAULT_PING_SECONDS = 10.0;

/// The pause between two pings for a server that drops clients silent for `usertimeout`.
double ping_interval(std::optional<double> usertimeout) noexcept;

/// Runs `ping` at once and then once per interval, on a thread of its own, until stopped. The
/// interval is published by other threads (set_interval) and takes effect at once: a shorter
/// one that is already due sends the next ping right away. Knows nothing of what a ping is or
/// where it goes.
class KeepAlive {
  public:
    using Ping = std::function<void()>;

    KeepAlive() = default;
    /// Stops the thread and waits for it.
    ~KeepAlive();
    KeepAlive(const KeepAlive&) = delete;
    KeepAlive& operator=(const KeepAlive&) = delete;

    /// Starts the thread running `body`, which calls run(), unless one was started before.
    void start(std::function<void()> body);
    /// The thread's body: pings, then waits an interval, until stopped or `ping` throws, which
    /// ends the loop with that exception.
    void run(const Ping& ping);
    /// Waits `seconds`, or less when stopped meanwhile.
    void sleep(double seconds);
    /// Waits until `when`, or less when stopped meanwhile.
    void sleep_until(std::chrono::steady_clock::time_point when);

    /// Publishes the pause between two pings and wakes the thread.
    void set_interval(double seconds);
    [[nodiscard]] double interval() const noexcept { return interval_.load(); }

    /// Makes the thread end within a moment, or after the ping under way; from any thread,
    /// final. Does not wait.
    void stop() noexcept;
    [[nodiscard]] bool stopped() const noexcept { return stopped_.load(); }
    /// True while the thread pings: started, and neither stopped nor ended by a failure.
    [[nodiscard]] bool running() const noexcept { return running_.load(); }

    /// The thread, once started; joinable until the destructor joins it.
    [[nodiscard]] std::thread& thread() noexcept { return thread_; }

  private:
    std::atomic<double> interval_{DEFAULT_PING_SECONDS};
    std::atomic<bool> stopped_{false};
    std::atomic<bool> running_{false};
    std::mutex mutex_;
    std::condition_variable wake_;
    unsigned changes_ = 0;  // guarded by mutex_: counts published intervals
    std::thread thread_;
};

}  // namespace tt::detail
