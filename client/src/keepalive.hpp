// How often the keep-alive thread pings, from the server's `usertimeout`.
#pragma once

#include <charconv>
#include <cmath>
#include <optional>
#include <system_error>

#include "tt/param.hpp"

namespace tt::detail {

/// Without a usable `usertimeout`, pings go out this often: well inside any time-out that a
/// server is likely to set.
inline constexpr double DEFAULT_PING_SECONDS = 10.0;

/// Seconds from a whole number, or from a text that reads whole as a finite decimal number.
inline std::optional<double> read_seconds(const ParamValue& value) {
    if (const auto* number = value.if_int()) return static_cast<double>(*number);
    if (const auto* text = value.if_text()) {
        double seconds = 0;
        const char* end = text->data() + text->size();
        const auto [stop, ec] = std::from_chars(text->data(), end, seconds);
        if (ec == std::errc{} && stop == end && std::isfinite(seconds)) return seconds;
    }
    return std::nullopt;
}

/// The pause between two pings for a server that drops clients silent for `usertimeout`.
inline double ping_interval(std::optional<double> usertimeout) {
    if (!usertimeout) return DEFAULT_PING_SECONDS;
    if (*usertimeout < 1) return 0.3;
    if (*usertimeout < 1.5) return 0.5;
    return 0.75 * *usertimeout;
}

}  // namespace tt::detail
