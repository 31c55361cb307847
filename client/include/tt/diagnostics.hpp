// Diagnostics: what the library has to tell that is no failure of the caller's call.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "tt/limits.hpp"

namespace tt {

/// @addtogroup errors
/// @{

/// The kinds of things the library reports on its own.
enum class Diagnostic {
    server_error,       ///< the server refused a command: "error (N): message"
    undecodable_line,   ///< a received line that is not UTF-8: "failed to decode line: ..."
    overlong_line,      ///< a received line too long to keep, dropped
    keepalive_stopped,  ///< a ping could not be written; no more pings follow
    malformed_event,    ///< an event that lacks what its handling needs: dispatched, not applied
    cache_full,         ///< the cache leaves out what passes a bound (CacheLimits); once a kind
    command_refused,    ///< the library refused a command that has no completion handler
};

/// Receives one diagnostic: its kind and one line of text without a line end. Texts may carry
/// bytes exactly as the server sent them, control characters included.
using DiagnosticHandler = std::function<void(Diagnostic kind, std::string_view text)>;

/// `text` as a diagnostic quotes it: whole when it has at most MAX_QUOTED_BYTES bytes;
/// otherwise its first bytes up to where a character begins, then "... [cut from N bytes]".
std::string quoted(std::string_view text);

/// The handler that a TeamTalkServer starts with: writes the text and a line end to standard
/// output, or to standard error for `keepalive_stopped`, and flushes.
void print_diagnostic(Diagnostic kind, std::string_view text);

/// @}

}  // namespace tt
