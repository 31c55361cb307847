// Deadline: the bound of --timeout over calls that wait on their own (connect, login).
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace ttcli {

/// A time by which ttcli's work must be done. A thread of its own runs `on_expiry` once the
/// armed time has passed (ttcli gives the connection up there, which ends any call that
/// waits on it); the loops that ttcli runs itself look at at() and expired().
class Deadline {
  public:
    using Clock = std::chrono::steady_clock;

    /// Starts the thread; nothing is armed yet.
    explicit Deadline(std::function<void()> on_expiry);
    /// Stops the thread; `on_expiry` has then returned, if it ran.
    ~Deadline();
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    /// Arms the deadline `seconds` from now, and forgets an earlier expiry.
    void arm(double seconds);
    /// Disarms it: nothing runs until the next arm().
    void disarm();
    /// The armed time, or nothing.
    [[nodiscard]] std::optional<Clock::time_point> at() const;
    /// The span that the last arm() gave, in seconds.
    [[nodiscard]] double span() const;
    /// True once the armed time has passed (and `on_expiry` has run or runs now).
    [[nodiscard]] bool expired() const;

    /// While it lives, the deadline stands still: a question to a person takes no time of the
    /// run. Afterwards the time that was left is armed again.
    class Pause {
      public:
        explicit Pause(Deadline* deadline);
        ~Pause();
        Pause(const Pause&) = delete;
        Pause& operator=(const Pause&) = delete;

      private:
        Deadline* deadline_;
        std::optional<Clock::duration> left_;
        double span_ = 0;
    };

  private:
    void watch();

    std::function<void()> on_expiry_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Clock::time_point> at_;  // guarded by mutex_
    double span_ = 0;                      // guarded by mutex_
    bool expired_ = false;                 // guarded by mutex_
    bool closing_ = false;                 // guarded by mutex_
    std::thread thread_;
};

}  // namespace ttcli
