// Timing: how often a client pings and how long its server may stay silent.
#pragma once

#include <optional>
#include <string>

namespace tt::detail {

/// Without a usable `usertimeout`, pings go out this often: well inside any time-out that a
/// server is likely to set.
inline constexpr double DEFAULT_PING_SECONDS = 10.0;

/// The pause between two pings for a server that drops clients silent for `usertimeout`.
double ping_interval(std::optional<double> usertimeout) noexcept;

/// Seconds as a person reads them: "6", or "1.5" where they are not whole.
std::string seconds_text(double seconds);

}  // namespace tt::detail
