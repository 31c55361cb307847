// TimeLimits: how long a client waits for a server before it gives up; the bound of what waits
// to be written to it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tt {

/// The most bytes of lines that a client keeps waiting to be written, whatever the server
/// announces or fails to read: 1 MiB, as much as the longest line it reads. That is some two
/// thousand texts of the longest kind, seconds of writing even on a slow link, while the
/// system's socket buffers hold more besides. Past it, the oldest droppable lines give way
/// (see Backlog); other lines are never dropped.
inline constexpr std::size_t MAX_BACKLOG_BYTES = std::size_t{1} << 20;

/// What waits to be written to the server: lines held back by the command limit or by a
/// server that reads more slowly than the client writes.
struct Backlog {
    /// Lines not yet handed to the socket.
    std::size_t lines = 0;
    /// Their bytes and those handed to the socket that it has not yet taken.
    std::size_t bytes = 0;
    /// Droppable lines dropped so far to keep `bytes` within MAX_BACKLOG_BYTES; a program
    /// tells how many were lost from how this grows.
    std::uint64_t dropped = 0;
};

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
