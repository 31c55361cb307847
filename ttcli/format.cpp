/*
 * Turns numbers into text for people: seconds in their shortest exact form, byte counts with a
 * binary unit, and uptimes as a clock with days. Each function works alone and returns a new
 * string.
 */
#include "format.hpp"

#include <array>
#include <charconv>
#include <cstdio>

namespace ttcli {

std::string format_seconds(double seconds) {
    std::array<char, 32> text{};
    // to_chars gives the shortest form that reads back as the same double (2.5 gives "2.5"); on an
    // error the text is "? s".
    const auto [end, ec] = std::to_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{}) return "? s";
    return std::string(text.data(), end) + " s";
}

std::string format_bytes(std::int64_t bytes) {
    std::string out = std::to_string(bytes) + " bytes";
    static constexpr std::array<const char*, 3> UNITS{"KiB", "MiB", "GiB"};
    if (bytes < 1024) return out;
    // For example, 1536 / 1024 = 1.5 gives "1536 bytes (1.5 KiB)"; values past GiB stay in GiB.
    auto value = static_cast<double>(bytes) / 1024;
    std::size_t unit = 0;
    while (value >= 1024 && unit + 1 < UNITS.size()) {
        value /= 1024;
        ++unit;
    }
    std::array<char, 32> text{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    std::snprintf(text.data(), text.size(), " (%.1f %s)", value, UNITS.at(unit));
    return out + text.data();
}

std::string format_uptime(std::int64_t milliseconds) {
    // A negative count becomes zero. 90061000 ms is 90061 s: 1 day and 3661 s, which gives "1 d
    // 01:01:01".
    const std::int64_t total = milliseconds < 0 ? 0 : milliseconds / 1000;
    const std::int64_t days = total / 86'400;
    std::array<char, 16> clock{};
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    std::snprintf(clock.data(), clock.size(), "%02d:%02d:%02d",
                  static_cast<int>(total % 86'400 / 3600), static_cast<int>(total % 3600 / 60),
                  static_cast<int>(total % 60));
    return days > 0 ? std::to_string(days) + " d " + clock.data() : std::string(clock.data());
}

}  // namespace ttcli
