// The bounds of the library: how long a client waits, and how much it keeps of what a server
// sends. Every bound that a program can meet is named here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tt {

/// @addtogroup limits
/// @{

/// The longest line, CR LF included, that a client hands out whole; a longer one is dropped
/// and reported (Diagnostic::overlong_line).
inline constexpr std::size_t MAX_LINE_BYTES = std::size_t{1} << 20;

/// The most bytes of a text that a TeamTalk 5 server keeps: it cuts a longer text (a message's
/// content, say) to this many bytes of plain text, at a character boundary (see cut_text()).
inline constexpr std::size_t MAX_TEXT_BYTES = 511;

/// The most bytes of a server's text (a line, an error's message) that a diagnostic quotes.
inline constexpr std::size_t MAX_QUOTED_BYTES = 200;

/// The most commands that wait for their reply at once: the library numbers them from 2 to
/// 65535 (1 is the login's), and a command beyond this is refused.
inline constexpr std::size_t MAX_COMMANDS_WAITING = 65534;

/// The most different keys that the cache names in all its channels, users or files; a value
/// under any further key is dropped. Real servers use a few dozen; the bound keeps a server
/// that makes up new keys from growing the cache without end.
inline constexpr std::size_t MAX_KEY_NAMES = std::size_t{1} << 16;

/// The most that the cache keeps of what a server announces, far above what a real server
/// sends, so that a server cannot make it grow without end. Beyond a bound the cache leaves
/// the new records or keys out and tells it once (Diagnostic::cache_full); records that it
/// keeps stay current.
struct CacheLimits {
    std::size_t channels = 100'000;  ///< channel records
    std::size_t users = 100'000;     ///< user records
    std::size_t files = 100'000;     ///< file records
    /// Keys of one record, of the own record and of the server's properties (real servers
    /// send a few dozen).
    std::size_t keys = 256;
};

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
    /// A file transfer that moves no byte for this long has stalled and fails (the server
    /// itself never gives up on one).
    double transfer_stall = 30.0;
};

/// @}

}  // namespace tt
