/*
 * Builds a Limits from a getenv-like lookup. Each of the eight variables that is set replaces one
 * default with its parsed seconds. The first value that is not a finite number above 0 and at most
 * LONGEST_SECONDS, taken in the order limits_from reads them, ends the whole read with
 * std::invalid_argument.
 */
#include "limits.hpp"

#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string>
#include <string_view>

namespace heckler {
namespace {

// Longer than eleven days is no limit a test or an operator needs.
constexpr double LONGEST_SECONDS = 1e6;

// An unset variable (lookup gives null) leaves `seconds` at its default.
void read(const std::function<const char*(const char*)>& lookup, const char* name,
          double& seconds) {
    const char* value = lookup(name);
    if (value == nullptr) return;
    const std::string_view text(value);
    double parsed = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
    // from_chars must use up the whole text, so "5s", " 5", "+5" and "" fail. "inf" and "nan"
    // parse but fail isfinite. "0" and "-1" fail the sign test, and "1e6" passes while "1000001"
    // does not.
    if (error != std::errc() || end != text.data() + text.size() || !std::isfinite(parsed) ||
        parsed <= 0 || parsed > LONGEST_SECONDS) {
        throw std::invalid_argument(std::string(name) + ": not a number of seconds above 0: \"" +
                                    std::string(text) + "\"");
    }
    // Assigned only after every check has passed, so a throw leaves the default in place.
    seconds = parsed;
}

}  // namespace

Limits limits_from(const std::function<const char*(const char*)>& lookup) {
    Limits limits;
    read(lookup, "HECKLER_CONNECT_TIMEOUT", limits.library.connect);
    read(lookup, "HECKLER_WELCOME_TIMEOUT", limits.library.welcome);
    read(lookup, "HECKLER_TLS_TIMEOUT", limits.library.tls_handshake);
    read(lookup, "HECKLER_LOGIN_TIMEOUT", limits.library.login);
    read(lookup, "HECKLER_SILENCE_MARGIN", limits.library.silence_margin);
    read(lookup, "HECKLER_SILENCE_TIMEOUT", limits.library.silence_unknown);
    read(lookup, "HECKLER_RECONNECT_DELAY", limits.reconnect_delay);
    read(lookup, "HECKLER_BACKLOG_SECONDS", limits.backlog_seconds);
    return limits;
}

}  // namespace heckler
