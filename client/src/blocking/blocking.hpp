// Blocking: what a TeamTalkServer adds to its core to wait: a lock, a wake-up, the pump.
#pragma once

#include <atomic>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <thread>

#include "tt/client.hpp"

namespace tt::detail {

/// The waiting side of a TeamTalkServer: a lock that guards its core, an event descriptor that
/// wakes whoever waits for the core's descriptor, and the pump: a thread that, while no event
/// loop runs, keeps the connection alive (pings, what waits under the command limit, writes
/// that the socket could not take at once) and never reads.
class Blocking {
  public:
    using Clock = Client::Clock;

    explicit Blocking(Client& core);
    /// Stops the pump and waits for it.
    ~Blocking();
    Blocking(const Blocking&) = delete;
    Blocking& operator=(const Blocking&) = delete;

    /// Guards the core against the pump and other threads; the loop's thread holds it while
    /// it works, never while it waits.
    std::mutex lock;

    /// A descriptor of the program's own that a wait reads beside the core's.
    struct Extra {
        int fd = -1;
        bool readable = false;  // set by the wait
    };
    /// What woke a wait.
    struct Ready {
        bool readable = false;
        bool writable = false;
        bool woken = false;
        bool timed_out = false;
    };
    /// Waits, without the lock, for the descriptors as `io` says (reading only when `read`),
    /// for a wake-up, for one of `extra` to be readable, or until `until` (none: no limit);
    /// `io` is a copy, made under the lock. The pump waits on a wake-up of its own, so that
    /// neither takes the other's.
    [[nodiscard]] Ready wait(const Client::Io& io, bool read,
                             std::optional<Clock::time_point> until, bool pump = false,
                             std::span<Extra> extra = {}) const;
    /// Ends the waits of other threads, the pump's included; from any thread.
    void wake() const noexcept;

    /// Starts the pump, once the core is open; it runs whenever the loop does not.
    void start_pump();
    /// Stops the pump and waits for it to end; none starts after.
    void stop_pump();
    /// The loop's thread takes the core over from the pump, and gives it back.
    void enter_loop();
    void leave_loop();
    /// The thread that runs the event loop, or none.
    std::atomic<std::thread::id> loop_thread{};
    /// The connection is given up: whichever thread has the core next ends it (the pump
    /// included, so that a disconnect() that finds the pump at work is not left waiting for a
    /// loop that may never run).
    std::atomic<bool> give_up{false};

    /// True while an event loop has the core.
    [[nodiscard]] bool in_loop() const noexcept { return loop_thread.load() != std::thread::id{}; }
    /// True on the pump's own thread.
    [[nodiscard]] bool on_pump_thread() const noexcept {
        return pump_id_.load() == std::this_thread::get_id();
    }

    /// The core's lock for a call from any thread: taken, unless this thread runs the event
    /// loop, which holds it already; let go around a wait.
    class Hold {
      public:
        explicit Hold(Blocking& blocking)
            : Hold(blocking, blocking.loop_thread.load() != std::this_thread::get_id()) {}
        /// Taken when `take`, whatever thread this is: for the event loop itself.
        Hold(Blocking& blocking, bool take) : guard_(blocking.lock, std::defer_lock), mine_(take) {
            if (mine_) guard_.lock();
        }
        void release() {
            if (mine_) guard_.unlock();
        }
        void take() {
            if (mine_) guard_.lock();
        }

      private:
        std::unique_lock<std::mutex> guard_;
        bool mine_;
    };

    /// One turn of a wait on the core's behalf, under `guard`: waits as the core asks
    /// (reading only when `read`) and for `extra`, at most until its deadline or `until`, and
    /// lets the core take the step that came.
    Ready turn(Hold& guard, bool read, std::optional<Clock::time_point> until = std::nullopt,
               std::span<Extra> extra = {});

  private:
    void pump();

    Client& core_;
    int wake_fd_ = -1;
    int pump_wake_fd_ = -1;
    std::condition_variable changed_;
    bool in_loop_ = false;   // guarded by lock
    bool stopping_ = false;  // guarded by lock
    std::thread pump_thread_;
    std::atomic<std::thread::id> pump_id_{};
};

}  // namespace tt::detail
