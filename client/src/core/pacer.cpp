#include "pacer.hpp"

#include <algorithm>

namespace tt::detail {

Clock::duration Pacer::margin(Clock::duration window) noexcept {
    using namespace std::chrono_literals;
    // Arrival times at the server move against send times by a few milliseconds at most on a
    // sound link: 2 % and 15 ms cover that and keep the rate within 4 % of the limit at 1 s.
    return window / 50 + std::chrono::duration_cast<Clock::duration>(15ms);
}

void Pacer::set_limit(std::size_t commands, Clock::duration window) {
    // The lines counted so far, oldest first, count under the new limit too.
    std::vector<Run> before;
    if (limited()) {
        before.reserve(size_);
        for (std::size_t i = 0; i < size_; ++i) {
            before.push_back(at(i));
        }
    } else {
        for (std::size_t i = 0; i < recent_.size(); ++i) {
            const auto when = recent_[(recent_next_ + i) % recent_.size()];
            if (when != Clock::time_point{}) before.push_back(Run{when, when, 1});
        }
    }
    runs_.clear();
    head_ = size_ = 0;
    lines_ = 0;
    if (commands == 0 || window <= Clock::duration::zero()) {
        commands_ = 0;
        runs_.shrink_to_fit();
        return;
    }
    commands_ = commands;
    window_ = window + margin(window);
    const bool exact = commands <= EXACT_COMMANDS;
    span_ = exact ? Clock::duration::zero() : window_ / static_cast<Clock::rep>(SPANS);
    runs_.assign(exact ? commands : 2 * SPANS, Run{});
    runs_.shrink_to_fit();
    for (const Run& run : before) {
        add(run.first, run.last, run.lines);
    }
}

Clock::time_point Pacer::next_slot() const noexcept {
    if (!limited() || lines_ < commands_) return Clock::time_point{};
    return at(0).last + window_;
}

void Pacer::record(Clock::time_point when) noexcept {
    if (!limited()) {
        recent_[recent_next_] = when;
        recent_next_ = (recent_next_ + 1) % recent_.size();
        return;
    }
    add(when, when, 1);
}

void Pacer::add(Clock::time_point first, Clock::time_point when, std::uint64_t lines) noexcept {
    // Runs that have left the window hold nothing back from now on.
    while (size_ != 0 && at(0).last + window_ < when) {
        drop_oldest();
    }
    const bool full = size_ == runs_.size();
    Run* newest = size_ != 0 ? &at(size_ - 1) : nullptr;
    // Within a span of the newest run's start the lines join that run; so they do when the
    // ring is full of runs, which a window of runs that far apart never fills.
    if (newest != nullptr &&
        (when - newest->first < span_ || (full && span_ != Clock::duration::zero()))) {
        newest->last = std::max(newest->last, when);
        newest->lines += lines;
    } else {
        // Every time kept one by one: the oldest of a full ring is past the newest `commands_`.
        if (full) drop_oldest();
        at(size_) = Run{first, when, lines};
        ++size_;
    }
    lines_ += lines;
    while (size_ > 1 && lines_ - at(0).lines >= commands_) {
        drop_oldest();
    }
}

void Pacer::drop_oldest() noexcept {
    lines_ -= at(0).lines;
    head_ = (head_ + 1) % runs_.size();
    --size_;
}

void Pacer::restamp(std::size_t lines, Clock::time_point when) noexcept {
    // Without a limit nothing waits on these times. A run that holds only some of the lines
    // moves whole: later, never earlier.
    std::uint64_t left = lines;
    for (std::size_t i = size_; i > 0 && left != 0; --i) {
        Run& run = at(i - 1);
        run.last = std::max(run.last, when);
        left -= std::min<std::uint64_t>(left, run.lines);
    }
}

}  // namespace tt::detail
