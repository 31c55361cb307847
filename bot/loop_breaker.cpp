/*
 * Rate-limits answers per sender. check() keeps each sender's last `messages` answered times in a
 * ring. It starts a quiet time when the next message comes within `span` of the oldest of them.
 * forget_silent() is run from check() once the map has grown to forget_at_, and it prunes idle
 * senders.
 */
#include "loop_breaker.hpp"

#include <algorithm>
#include <ctime>
#include <utility>

namespace heckler {

LoopBreaker::LoopBreaker(std::optional<ReplyLimit> limit, Now now)
    : limit_(limit), now_(std::move(now)) {}

// CLOCK_MONOTONIC_COARSE is the monotonic clock read at tick resolution. Its seconds and
// nanoseconds are added into a steady_clock time_point.
LoopBreaker::Clock::time_point LoopBreaker::coarse_now() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return Clock::time_point(std::chrono::seconds(now.tv_sec) +
                             std::chrono::nanoseconds(now.tv_nsec));
}

LoopBreaker::Verdict LoopBreaker::check(std::int64_t sender) {
    if (!limit_) return Verdict::answer;
    const auto now = now_();
    // Pruning comes before the cached pointer is used, because it may erase the entry that last_
    // points to, and it clears last_ for that reason.
    if (senders_.size() >= forget_at_) forget_silent(now);
    if (last_ == nullptr || last_id_ != sender) {
        last_ = &senders_[sender];
        last_id_ = sender;
    }
    Sender& s = *last_;
    if (now < s.quiet_until) return Verdict::ignore;
    // With messages = 10 and span = 10 s, the eleventh message is compared with the oldest of ten
    // kept times. If it comes less than 10 s after that time, the sender is quieted and the ring
    // is emptied, so counting starts over after QUIET.
    if (s.times.size() == limit_->messages) {
        auto& oldest = s.times[s.next];
        if (now - oldest < limit_->span) {
            s.quiet_until = now + ReplyLimit::QUIET;
            s.times.clear();
            s.next = 0;
            return Verdict::start_ignoring;
        }
        // Otherwise the new time overwrites the oldest, and `next` moves on to the time that is
        // now the oldest.
        oldest = now;
        s.next = (s.next + 1) % s.times.size();
    } else {
        // All the room at once, so that later messages take no allocation.
        if (s.times.empty()) s.times.reserve(limit_->messages);
        s.times.push_back(now);
    }
    s.last = now;
    return Verdict::answer;
}

void LoopBreaker::forget_silent(Clock::time_point now) {
    last_ = nullptr;
    std::erase_if(senders_, [this, now](const auto& entry) {
        const Sender& s = entry.second;
        // A sender is kept while still in a quiet time or heard within one span, so forgetting
        // never lifts a quiet time early.
        return now - s.last >= limit_->span && now >= s.quiet_until;
    });
    // Forgetting costs a pass over the senders, paid for by as many new ones.
    forget_at_ = std::max(FIRST_FORGET, 2 * senders_.size());
}

}  // namespace heckler
