// Numbers as people read them: seconds, byte counts and an uptime.
#pragma once

#include <cstdint>
#include <string>

namespace ttcli {

/// Seconds in their shortest exact form with the unit: "5 s", "2.5 s", "0.25 s".
std::string format_seconds(double seconds);

/// A count of bytes, and above 1023 also in KiB, MiB or GiB with one decimal:
/// "512 bytes", "1536 bytes (1.5 KiB)", "3221225472 bytes (3.0 GiB)".
std::string format_bytes(std::int64_t bytes);

/// A duration given in milliseconds as days, hours, minutes and seconds: "01:37:50" below a
/// day, "4 d 01:37:50" from a day on (the milliseconds are left out).
std::string format_uptime(std::int64_t milliseconds);

}  // namespace ttcli
