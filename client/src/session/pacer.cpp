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
    if (commands == 0 || window <= Clock::duration::zero()) {
        sent_.clear();
        oldest_ = 0;
        return;
    }
    std::vector<Clock::time_point> recent;
    if (sent_.empty()) {
        recent.assign(recent_.begin(), recent_.end());
    } else {
        recent = sent_;
    }
    std::sort(recent.begin(), recent.end());
    window_ = window + margin(window);
    sent_.assign(commands, Clock::time_point{});
    oldest_ = 0;
    // The newest of the known send times fill the end of the new ring.
    const std::size_t keep = std::min(commands, recent.size());
    std::copy(recent.end() - static_cast<std::ptrdiff_t>(keep), recent.end(),
              sent_.end() - static_cast<std::ptrdiff_t>(keep));
}

Clock::time_point Pacer::next_slot() const noexcept {
    if (sent_.empty()) return Clock::time_point{};
    return sent_[oldest_] + window_;
}

void Pacer::record(Clock::time_point at) noexcept {
    if (sent_.empty()) {
        recent_[recent_next_] = at;
        recent_next_ = (recent_next_ + 1) % recent_.size();
        return;
    }
    sent_[oldest_] = at;
    oldest_ = (oldest_ + 1) % sent_.size();
}

void Pacer::restamp(std::size_t lines, Clock::time_point at) noexcept {
    if (sent_.empty()) return;  // without a limit nothing waits on these times
    std::size_t newest = oldest_;
    for (std::size_t i = 0; i < std::min(lines, sent_.size()); ++i) {
        newest = (newest + sent_.size() - 1) % sent_.size();
        sent_[newest] = std::max(sent_[newest], at);
    }
}

}  // namespace tt::detail
