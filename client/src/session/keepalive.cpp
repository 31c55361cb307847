#include "keepalive.hpp"

#include <chrono>

namespace tt::detail {
namespace {

using Clock = std::chrono::steady_clock;

// A pause on the steady clock; longer than a few years is a pause without practical end.
Clock::duration seconds(double s) {
    constexpr double LONGEST = 1e8;
    const double clamped = s > 0 ? (s < LONGEST ? s : LONGEST) : 0.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clamped));
}

}  // namespace

double ping_interval(std::optional<double> usertimeout) noexcept {
    if (!usertimeout) return DEFAULT_PING_SECONDS;
    if (*usertimeout < 1) return 0.3;
    if (*usertimeout < 1.5) return 0.5;
    return 0.75 * *usertimeout;
}

KeepAlive::~KeepAlive() {
    stop();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

void KeepAlive::start(std::function<void()> body) {
    if (thread_.joinable()) return;
    running_ = true;
    thread_ = std::thread([this, body = std::move(body)] {
        body();
        running_ = false;
    });
}

void KeepAlive::run(const Ping& ping) {
    while (!stopped_) {
        ping();
        const auto sent = Clock::now();
        std::unique_lock lock(mutex_);
        // Woken by a new interval, the wait starts over from the same ping with the new length.
        for (;;) {
            const unsigned seen = changes_;
            const auto due = sent + seconds(interval_.load());
            if (wake_.wait_until(lock, due, [&] { return stopped_.load() || changes_ != seen; })) {
                if (stopped_) return;
                continue;
            }
            break;
        }
    }
}

void KeepAlive::sleep(double s) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, seconds(s), [this] { return stopped_.load(); });
}

void KeepAlive::sleep_until(Clock::time_point when) {
    std::unique_lock lock(mutex_);
    wake_.wait_until(lock, when, [this] { return stopped_.load(); });
}

void KeepAlive::set_interval(double s) {
    interval_ = s;
    {
        const std::lock_guard lock(mutex_);
        ++changes_;
    }
    wake_.notify_all();
}

void KeepAlive::stop() noexcept {
    stopped_ = true;
    {
        // Taking the lock orders the flag before a sleeper's test of it, so no wake-up is lost.
        const std::lock_guard lock(mutex_);
    }
    wake_.notify_all();
}

}  // namespace tt::detail
