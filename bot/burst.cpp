/*
 * Rations lines per burst: admit first ends a burst whose span is over and hands back its count,
 * then passes up to most_ lines of the running burst and counts the rest for due or finish.
 */
#include "burst.hpp"

#include <utility>

namespace heckler {

Burst::Turn Burst::admit(Clock::time_point now) {
    Turn turn{.held_back = due(now)};
    if (!start_) {
        start_ = now;
        passed_ = 0;
    }
    if (passed_ < most_) {
        ++passed_;
    } else {
        ++held_back_;
        turn.print = false;
    }
    return turn;
}

std::size_t Burst::due(Clock::time_point now) {
    if (!start_ || now - *start_ < span_) return 0;
    return finish();
}

std::size_t Burst::finish() {
    start_.reset();
    return std::exchange(held_back_, 0);
}

std::string grouped(std::size_t number) {
    std::string digits = std::to_string(number);
    // Commas go in from the right, every three digits: 4211 becomes "4211", then "4,211", and the
    // loop stops once three or fewer digits lead.
    for (auto at = digits.size(); at > 3; at -= 3) {
        digits.insert(at - 3, 1, ',');
    }
    return digits;
}

}  // namespace heckler
