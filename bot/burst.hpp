// Burst: keeps a burst of lines of one kind short, a few lines and a count.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

namespace heckler {

/// Of the lines of one kind that come within a span (a minute) of the first line of a burst,
/// the first few pass and the rest are only counted, to be told as one count once the span is
/// over; the next line then starts a new burst. Times are given by the caller.
class Burst {
  public:
    using Clock = std::chrono::steady_clock;

    /// What to do with a line: print it or not, and first tell the count of the burst before.
    struct Turn {
        bool print = true;
        std::size_t held_back = 0;  ///< lines counted in the burst that has just ended
    };

    explicit Burst(std::size_t most = 10, Clock::duration span = std::chrono::minutes(1))
        : most_(most), span_(span) {}

    /// A line that comes at `now`.
    Turn admit(Clock::time_point now);
    /// The count of a burst whose span is over by `now`, which ends it; 0 otherwise.
    std::size_t due(Clock::time_point now);
    /// The count so far, which ends the burst: for the end of a run.
    std::size_t finish();

  private:
    std::size_t most_;
    Clock::duration span_;
    std::optional<Clock::time_point> start_;  // of the burst, while one runs
    std::size_t passed_ = 0;
    std::size_t held_back_ = 0;
};

/// `number` with its thousands grouped: "4,211".
std::string grouped(std::size_t number);

}  // namespace heckler
