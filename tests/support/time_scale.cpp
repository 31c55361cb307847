/*
 * Reads the factor that stretches the tests' wait ceilings from TT_TEST_TIME_SCALE once, and
 * multiplies ceilings given in milliseconds or in seconds by it.
 */
#include "time_scale.hpp"

#include <cmath>
#include <cstdlib>
#include <stdexcept>
#include <string>

namespace tt::test {
namespace {

constexpr const char* TIME_SCALE_VARIABLE = "TT_TEST_TIME_SCALE";

}  // namespace

double time_scale_from(const char* text) {
    if (text == nullptr || *text == '\0') return 1.0;
    char* end = nullptr;
    const double factor = std::strtod(text, &end);
    // strtod leaves `end` at the first character it did not read, so "2x" fails while "2.5"
    // passes; "inf", "nan", zero and negative factors fail as well.
    if (*end != '\0' || !std::isfinite(factor) || factor <= 0) {
        throw std::invalid_argument(std::string(TIME_SCALE_VARIABLE) +
                                    " is no positive number: \"" + text + "\"");
    }
    return factor;
}

double time_scale() {
    // A function-local static: the variable is read and checked on the first call only, and an
    // initialisation that throws is tried again on the next call.
    static const double factor = time_scale_from(std::getenv(TIME_SCALE_VARIABLE));
    return factor;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds ceiling) {
    // Rounds to the nearest millisecond: 1500 ms at a factor of 1.5 gives 2250 ms.
    return std::chrono::milliseconds(
        std::llround(static_cast<double>(ceiling.count()) * time_scale()));
}

double scaled(double seconds) {
    return seconds * time_scale();
}

}  // namespace tt::test
