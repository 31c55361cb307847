// Deadlines of waits: a point on the steady clock, or none for a wait without limit.
#pragma once

#include <chrono>
#include <optional>

namespace tt::detail {

using Clock = std::chrono::steady_clock;
/// A point in time to wait until; nothing waits without limit.
using Deadline = std::optional<Clock::time_point>;

/// The deadline `seconds` from now: nothing for nothing, now for zero or less (or NaN).
/// Absurdly long waits are cut to a few years rather than overflow the clock.
Deadline deadline_after(std::optional<double> seconds);

}  // namespace tt::detail
