/*
 * Carries out Deadline with a watcher thread that sleeps on `changed_` until the armed time
 * passes, then clears it, sets `expired_` and calls `on_expiry_` while still holding the mutex.
 * arm() and disarm() change the guarded time and wake the watcher so that it waits again on the
 * new value. The destructor sets `closing_` and joins. Pause keeps the time that is left, disarms,
 * and on its end arms that remainder again.
 */
#include "deadline.hpp"

namespace ttcli {

// `thread_` is the last member, so the mutex, the condition variable and the guarded fields exist
// before the watcher thread first reads them.
Deadline::Deadline(std::function<void()> on_expiry)
    : on_expiry_(std::move(on_expiry)), thread_([this] { watch(); }) {}

Deadline::~Deadline() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Deadline::arm(double seconds) {
    {
        const std::lock_guard lock(mutex_);
        at_ = Clock::now() +
              std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        span_ = seconds;
        expired_ = false;
    }
    changed_.notify_all();
}

void Deadline::disarm() {
    {
        const std::lock_guard lock(mutex_);
        at_.reset();
    }
    changed_.notify_all();
}

std::optional<Deadline::Clock::time_point> Deadline::at() const {
    const std::lock_guard lock(mutex_);
    return at_;
}

double Deadline::span() const {
    const std::lock_guard lock(mutex_);
    return span_;
}

bool Deadline::expired() const {
    const std::lock_guard lock(mutex_);
    return expired_;
}

void Deadline::watch() {
    std::unique_lock lock(mutex_);
    while (!closing_) {
        if (!at_) {
            changed_.wait(lock);
            continue;
        }
        if (Clock::now() < *at_) {
            // The loop runs again after every wake-up, whether spurious, from arm() or disarm(),
            // or at the time itself, so it always acts on the current `at_`.
            changed_.wait_until(lock, *at_);
            continue;
        }
        at_.reset();
        expired_ = true;
        // Under the lock: a destructor that comes meanwhile waits until it has returned.
        if (on_expiry_) on_expiry_();
    }
}

Deadline::Pause::Pause(Deadline* deadline) : deadline_(deadline) {
    if (deadline_ == nullptr) return;
    const auto at = deadline_->at();
    if (!at) return;
    left_ = *at - Clock::now();
    span_ = deadline_->span();
    deadline_->disarm();
}

Deadline::Pause::~Pause() {
    if (deadline_ == nullptr || !left_) return;
    // arm() sets `span_` to the remainder, so the old span is put back afterwards: with 10 s armed
    // and 4 s left at the pause, arm(4) runs and `span_` returns to 10.
    deadline_->arm(std::chrono::duration<double>(*left_).count());
    const std::lock_guard lock(deadline_->mutex_);
    deadline_->span_ = span_;
}

}  // namespace ttcli
