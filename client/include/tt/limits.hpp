// TimeLimits: how long a client waits for a server before it gives up.
#pragma once

namespace tt {

/// The time limits of a client, in seconds. The defaults suit real servers over real networks;
/// a program may change them before it connects, and tests shorten them to run the same
/// behaviour in less time.
struct TimeLimits {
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
