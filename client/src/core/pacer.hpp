// Pacer: keeps the lines a client writes within the server's command limit.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/clock.hpp"

namespace tt::detail {

/// At most `commands` lines in any `window`: a sliding window over the send times of the last
/// `commands` lines, widened by a safety margin, since the server measures the window on its
/// own clock when the lines arrive.
///
/// Its memory does not grow with the limit that a server announces. Up to EXACT_COMMANDS it
/// keeps each send time; above that it keeps runs of lines sent within a short span of each
/// other (SPANS to a window), each counted as sent at its run's last time: a line may then wait
/// up to one span longer than it must, never less.
class Pacer {
  public:
    /// The largest limit whose send times are all kept one by one.
    static constexpr std::size_t EXACT_COMMANDS = 1024;
    /// Above EXACT_COMMANDS, how many runs a window holds at most.
    static constexpr std::size_t SPANS = 32;

    /// Sets the limit; zero commands or an empty window lift it. Lines sent shortly before
    /// still count.
    void set_limit(std::size_t commands, Clock::duration window);
    [[nodiscard]] bool limited() const noexcept { return commands_ != 0; }

    /// The earliest moment at which the next line may go: `now` or earlier when it may go now.
    [[nodiscard]] Clock::time_point next_slot() const noexcept;
    /// Counts a line sent at `when`.
    void record(Clock::time_point when) noexcept;
    /// Moves the last `lines` counted to `when`, when they were written later than counted.
    void restamp(std::size_t lines, Clock::time_point when) noexcept;

    /// How many send times or runs it keeps now, at most EXACT_COMMANDS + 1 or 2 * SPANS.
    [[nodiscard]] std::size_t kept() const noexcept { return size_; }

    /// How much wider than the server's window the pacer's is.
    static Clock::duration margin(Clock::duration window) noexcept;

  private:
    // Lines counted as sent at `last`; `first` is when the run began.
    struct Run {
        Clock::time_point first;
        Clock::time_point last;
        std::uint64_t lines = 0;
    };
    [[nodiscard]] Run& at(std::size_t i) noexcept { return runs_[(head_ + i) % runs_.size()]; }
    [[nodiscard]] const Run& at(std::size_t i) const noexcept {
        return runs_[(head_ + i) % runs_.size()];
    }
    void drop_oldest() noexcept;
    // Counts `lines` sent at `when`, a run that began at `first`.
    void add(Clock::time_point first, Clock::time_point when, std::uint64_t lines) noexcept;

    std::size_t commands_ = 0;
    Clock::duration window_{};
    Clock::duration span_{};  // zero: every line a run of its own
    // A ring of runs, oldest first. The oldest holds the commands_-th newest line once that
    // many are counted: older ones no longer matter.
    std::vector<Run> runs_;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
    std::uint64_t lines_ = 0;  // in the runs kept
    // The last few send times while no limit is known: a limit that arrives with the login
    // reply still counts the login line and a ping before it.
    std::array<Clock::time_point, 4> recent_{};
    std::size_t recent_next_ = 0;
};

}  // namespace tt::detail
