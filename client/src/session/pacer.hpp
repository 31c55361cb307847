// Pacer: keeps the lines a client writes within the server's command limit.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "transport/deadline.hpp"

namespace tt::detail {

/// At most `commands` lines in any `window`: a sliding window over the send times of the last
/// `commands` lines, widened by a safety margin, since the server measures the window on its
/// own clock when the lines arrive.
class Pacer {
  public:
    /// Sets the limit; zero commands or an empty window lift it. Lines sent shortly before
    /// still count.
    void set_limit(std::size_t commands, Clock::duration window);
    [[nodiscard]] bool limited() const noexcept { return !sent_.empty(); }

    /// The earliest moment at which the next line may go: `now` or earlier when it may go now.
    [[nodiscard]] Clock::time_point next_slot() const noexcept;
    /// Counts a line sent at `at`.
    void record(Clock::time_point at) noexcept;
    /// Moves the last `lines` counted to `at`, when they were written later than counted.
    void restamp(std::size_t lines, Clock::time_point at) noexcept;

    /// How much wider than the server's window the pacer's is.
    static Clock::duration margin(Clock::duration window) noexcept;

  private:
    Clock::duration window_{};
    std::vector<Clock::time_point> sent_;  // a ring of the last `commands` send times
    std::size_t oldest_ = 0;
    // The last few send times while no limit is known: a limit that arrives with the login
    // reply still counts the login line and a ping before it.
    std::array<Clock::time_point, 4> recent_{};
    std::size_t recent_next_ = 0;
};

}  // namespace tt::detail
