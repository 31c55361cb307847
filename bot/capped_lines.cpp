/*
 * Prints one kind of console line through a Burst: print and tick first write the count of a burst
 * that has ended, so it comes before any line of the next burst, and finish writes whatever count
 * is still held.
 */
#include "capped_lines.hpp"

namespace heckler {

void CappedLines::print(std::string_view line, Clock::time_point now) {
    const auto turn = burst_.admit(now);
    tell(turn.held_back);
    if (turn.print) out_ << line << std::endl;
}

void CappedLines::tick(Clock::time_point now) {
    tell(burst_.due(now));
}

void CappedLines::finish() {
    tell(burst_.finish());
}

void CappedLines::tell(std::size_t held_back) {
    if (held_back == 0) return;
    out_ << "... and " << grouped(held_back) << " more " << what_ << " in the last minute"
         << std::endl;
}

}  // namespace heckler
