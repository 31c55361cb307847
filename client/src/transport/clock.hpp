// Clock: the one clock of the library's timers and deadlines.
#pragma once

#include <chrono>

namespace tt::detail {

/// Steady: a deadline never moves with the wall clock.
using Clock = std::chrono::steady_clock;

}  // namespace tt::detail
