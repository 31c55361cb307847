// Client: a Session carried over TCP (and TLS) to one TeamTalk 5 server, driven by the
// program's own event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tt/session.hpp"
#include "tt/tls.hpp"

namespace tt {

/// @addtogroup clients
/// @{

/// One client of one TeamTalk 5 server: a Session together with the socket, the resolver and
/// TLS, none of which ever blocks. Name resolution, connecting and the TLS handshake are steps
/// of it like the rest, driven by the program's loop.
///
/// The loop asks io() what to wait for (descriptors, each to become readable or writable, and
/// the next deadline), calls handle_io() when any of that comes, and asks io() again after
/// every call into the client: descriptors come and go as the connection is made. A change
/// that happens outside handle_io() (a command, disconnect(), the program's own reply to an
/// event) is told through on_io_changed(), and so is a descriptor that is about to close,
/// before it is closed, inside handle_io() too: a loop that keys its registrations by
/// descriptor number (Asio, epoll, libuv) lets go of it then, and a client started from
/// another's on_closed() never loses its registration to the old one's.
///
/// Everything happens on the thread that drives it, as for Session. It serves one connection;
/// once closed it stays closed.
class Client final : public Session {
  public:
    /// Opens nothing yet. With `tls` the connection is a TLS session, otherwise plain TCP.
    explicit Client(std::string host, std::uint16_t port = 10333,
                    std::optional<TlsOptions> tls = std::nullopt);
    /// Closes the connection at once; handlers still waiting hear that it was lost.
    ~Client() override;
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    /// The server's address, as given to the constructor.
    ///@{
    [[nodiscard]] const std::string& host() const noexcept { return host_; }
    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }
    ///@}

    /// Starts making the connection: resolving within `limits.connect`, connecting, the TLS
    /// handshake within `limits.tls_handshake`, and the welcome within `limits.welcome`.
    /// `on_connected` is called once: with nullptr when the welcome has come (keep-alive pings
    /// start then), or with the failure (ConnectTimeoutError when nothing answered in time).
    /// Throws ConnectionError when the client is not idle.
    void connect(OnDone on_connected);

    /// One descriptor to wait for.
    struct Watch {
        int fd = -1;         ///< the descriptor
        bool read = false;   ///< wait for it to become readable
        bool write = false;  ///< wait for it to become writable
    };
    /// What the program's loop waits for.
    struct Io {
        /// The descriptors; none while idle or closed. Valid until the next call into the client.
        std::span<const Watch> watches;
        /// When handle_io() is due anyway; nothing when no timer runs.
        std::optional<Clock::time_point> deadline;
    };
    /// What to wait for now; ask again after every call into the client.
    [[nodiscard]] Io io() const;
    /// Something that io() asked for has come, or its deadline: the client takes the steps
    /// that are due (reads and hands out events, writes what waits, runs its timers). It looks
    /// at every descriptor itself, so the loop need not say which one woke it.
    void handle_io(Clock::time_point now = Clock::now());
    /// Called when io() changed outside handle_io() (a command, close_gracefully() or
    /// disconnect() made from outside it), and whenever a descriptor that io() listed is about
    /// to be closed, before it is: io() no longer lists it then.
    void on_io_changed(std::function<void()> changed);

  private:
    struct Link;

    void io_changed() override;
    void ending() override;
    // Writes what the session has to write, as far as the socket takes it now.
    void flush(Clock::time_point now);
    // Tells the loop that io() changed.
    void tell() const;

    std::string host_;
    std::uint16_t port_;
    std::optional<TlsOptions> tls_;
    std::function<void()> io_changed_;
    OnDone on_connected_;
    std::unique_ptr<Link> link_;
};

/// @}

}  // namespace tt
