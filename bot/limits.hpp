// Limits: the time limits of a run, from the environment.
#pragma once

#include <functional>

#include "tt/limits.hpp"

namespace heckler {

/// How long the bot waits for things: the library's limits and its own. The defaults are
/// what an operator wants; each can be changed through an environment variable, meant for
/// tests that run the same behaviour in less time:
///
///   HECKLER_CONNECT_TIMEOUT   resolving the server's name and connecting to it (10)
///   HECKLER_WELCOME_TIMEOUT   the welcome line after connecting (3)
///   HECKLER_TLS_TIMEOUT       the TLS handshake (10)
///   HECKLER_LOGIN_TIMEOUT     the whole login reply (30, or the server's user time-out)
///   HECKLER_SILENCE_MARGIN    how much longer than its user time-out a server may stay
///                             silent before the bot gives it up (5)
///   HECKLER_SILENCE_TIMEOUT   the same bound while the user time-out is unknown (30)
///   HECKLER_RECONNECT_DELAY   the first wait before reconnecting (1)
///   HECKLER_BACKLOG_SECONDS   how long replies may wait under a command limit (10)
struct Limits {
    tt::TimeLimits library;
    double reconnect_delay = 1;
    double backlog_seconds = 10;
};

/// The limits that the variables of `lookup` (a getenv) set, the defaults for those unset.
/// Throws std::invalid_argument naming a variable whose value is not a number of seconds above
/// 0 (at most 1,000,000).
Limits limits_from(const std::function<const char*(const char*)>& lookup);

}  // namespace heckler
