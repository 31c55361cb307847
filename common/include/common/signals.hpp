// StopSignals: SIGINT and SIGTERM as a request to stop, seen by the program's own threads.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace common {

/// Takes SIGINT and SIGTERM out of the hands of every thread (construct it before any other
/// thread starts) and turns them into a request to stop: a flag, a descriptor that becomes
/// readable, the wake-up of sleep_for(), and a call of the action set by on_stop(). A second
/// signal, or one that the program has not answered within a few seconds, ends the process at
/// once with status 0.
class StopSignals {
  public:
    StopSignals();
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

    [[nodiscard]] bool requested() const noexcept { return requested_.load(); }
    /// Readable once a stop was requested; for poll() beside a blocking read.
    [[nodiscard]] int fd() const noexcept { return pipe_[0]; }
    /// What to do on a signal, on the signal thread (for example disconnect the server); an
    /// empty action does nothing more.
    void on_stop(std::function<void()> action);
    /// Waits `seconds` unless a stop is requested: false when it is.
    bool sleep_for(std::chrono::duration<double> seconds);

  private:
    void watch();

    std::atomic<bool> requested_{false};
    int pipe_[2] = {-1, -1};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::function<void()> action_;  // guarded by mutex_
    bool closing_ = false;          // guarded by mutex_
    std::thread thread_;
};

}  // namespace common
