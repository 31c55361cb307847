// The bounds of the library: how long a client waits, and how much it keeps of what a server
// sends. Every bound that a program can meet is named here.
#pragma once

#include <cstddef>

namespace tt {

/// The longest line, CR LF included, that a client hands out whole; a longer one is dropped
/// and reported (Diagnostic::overlong_line).
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

/// The time limits of a client, in seconds. The defaults suit real servers over real networks;
/// a program may change them before it connects, and tests shorten them to run the same
/// behaviour in less time.
struct TimeLimits {
    /// For resolving the host's name and connecting to it.
    double connect = 10.0;
    /// For the welcome line, from the moment the connection is open.
    double welcome = 3.0;
    /// For the TLS handshake; a server that speaks plain TCP fails it at once.
    double tls_handshake = 10.0;
    /// For the whole login reply, from the login line on; the server's `usertimeout` when
    /// that is longer.
    double login = 30.0;
    /// While pings go out, a server that sends nothing, or takes none of a write, for this
    /// much longer than its `usertimeout` has stopped answering: it would have dropped a client
    /// that silent itself.
    double silence_margin = 5.0;
    /// The same bound, whole, while the server's `usertimeout` is not known.
    double silence_unknown = 30.0;
};

}  // namespace tt
