// Transport: the bytes between a client and its server, and how their connection is made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "transport/clock.hpp"
#include "transport/resolver.hpp"
#include "tt/limits.hpp"
#include "tt/tls.hpp"

namespace tt::detail {

/// A connection that never waits: it is made in steps (resolving, connecting, the TLS
/// handshake), then carries bytes both ways. Each call does what can be done now and says what
/// the descriptor must become before more can be done.
class Transport {
  public:
    Transport() = default;
    virtual ~Transport() = default;
    Transport(const Transport&) = delete;
    Transport& operator=(const Transport&) = delete;

    /// Starts making the connection.
    virtual void start(Clock::time_point now) = 0;
    /// Makes what progress it can: true once the connection is open. Throws ConnectionError
    /// naming what failed, or TimeoutError once a step's time limit has passed.
    virtual bool advance(Clock::time_point now) = 0;
    /// The descriptor to wait on, or -1.
    [[nodiscard]] virtual int fd() const noexcept = 0;
    /// Told of each descriptor that fd() reported before it is closed (also when the transport
    /// replaces it while connecting), so that a loop lets go of it first.
    std::function<void(int fd)> before_close;
    /// While the connection is being made: what to wait for, and the next deadline.
    [[nodiscard]] virtual bool wants_read() const noexcept = 0;
    [[nodiscard]] virtual bool wants_write() const noexcept = 0;
    [[nodiscard]] virtual std::optional<Clock::time_point> deadline() const noexcept = 0;

    /// Once open: the bytes that are there, their count; 0 at the end of the stream; nothing
    /// when none can be read now. Throws ConnectionError.
    virtual std::optional<std::size_t> read(std::span<char> into) = 0;
    /// Once open: how many of `bytes` were written, 0 when none can go now (it wants to write;
    /// or, over TLS, to read first: see write_wants_read()). Throws ConnectionError.
    virtual std::size_t write(std::string_view bytes) = 0;
    /// The last write that took nothing waits for the descriptor to become readable.
    [[nodiscard]] virtual bool write_wants_read() const noexcept { return false; }
    /// Bytes can be read without waiting for the descriptor (a TLS session holds some).
    [[nodiscard]] virtual bool buffered() const noexcept { return false; }
    /// Ends the writing direction after what was written.
    virtual void finish() noexcept = 0;
    /// Releases the connection.
    virtual void close() noexcept = 0;
};

/// The transport of a real server: `host` resolved without waiting, connected over TCP, with a
/// TLS session when `tls` is set. `where` ("host port N") names it in messages. `resolver`
/// changes how names are resolved (tests point it at name servers of their own).
std::unique_ptr<Transport> make_transport(const std::string& host, std::uint16_t port,
                                          const std::optional<TlsOptions>& tls,
                                          const TimeLimits& limits,
                                          const ResolverOptions& resolver = {});

}  // namespace tt::detail
