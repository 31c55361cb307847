// The factor by which the tests stretch the ceilings of their waits: TT_TEST_TIME_SCALE.
#pragma once

#include <chrono>

namespace tt::test {

/// TT_TEST_TIME_SCALE from the environment, read once: a positive number, 1 where it is
/// unset or empty. Instrumented builds run several times slower; a wait that ends as soon as
/// what it awaits happens costs nothing more for a higher ceiling. Throws
/// std::invalid_argument for any other value. The Python harness (tests/e2e/timescale.py)
/// reads the same variable.
double time_scale();
/// The factor that `text` (the variable's value, or null where it is unset) asks for, by the
/// rules of time_scale().
double time_scale_from(const char* text);

/// The ceiling of a wait of `ceiling` on an uninstrumented build, on this run's build.
std::chrono::milliseconds scaled(std::chrono::milliseconds ceiling);
/// The same in seconds, for the library's deadlines.
double scaled(double seconds);

}  // namespace tt::test
