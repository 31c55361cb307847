/*
 * Chooses the pause between keep-alive pings from a server's usertimeout (6 s gives 4.5 s) and
 * prints seconds whole or to one decimal.
 */
#include "timing.hpp"

#include <cstdio>

namespace tt::detail {

double ping_interval(std::optional<double> usertimeout) noexcept {
    if (!usertimeout) return DEFAULT_PING_SECONDS;
    if (*usertimeout < 1) return 0.3;
    if (*usertimeout < 1.5) return 0.5;
    return 0.75 * *usertimeout;
}

std::string seconds_text(double seconds) {
    char text[32];
    const bool whole = seconds == static_cast<double>(static_cast<long long>(seconds));
    std::snprintf(text, sizeof text, whole ? "%.0f" : "%.1f", seconds);
    return text;
}

}  // namespace tt::detail
