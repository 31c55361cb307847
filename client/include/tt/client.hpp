// Client: a Session carried over TCP (and TLS) to one TeamTalk 5 server, driven by the
// program's own event loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "tt/files.hpp"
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

    // ---- channel files ----

    /// Uploads `source` as the file `name` (wire form or Plain) of `channel`: registers it
    /// (once more after the server's error 3009, which a server gives the second registration
    /// after its start), then opens a data connection to the same address, port and TLS
    /// settings, beside this one and in the same io(), and writes the file's bytes after the
    /// server's answer, a chunk at a time. `progress` hears how far it has come; `then` hears
    /// once how it ended: done once the server confirmed the file, refused with the server's
    /// error (on either connection), lost with the reason (a connection ended, the source
    /// failed or ran short, nothing moved for `limits.transfer_stall` seconds), or refused by
    /// the library before anything was sent: invalid for a name that file_name_problem()
    /// refuses or a source of no bytes. Any number of transfers may run at once; each ends
    /// (lost) with the session.
    void upload(Lookup channel, Text name, Source source, OnProgress progress = {},
                Completion then = {});
    /// Downloads the file `name` of `channel` into `sink`, in the same way: done once exactly
    /// the announced number of bytes has come and the sink took them; lost when the data
    /// connection ends short (the sink drops what it wrote).
    void download(Lookup channel, Text name, Sink sink, OnProgress progress = {},
                  Completion then = {});
    /// How many transfers are registered or running.
    [[nodiscard]] std::size_t transfers() const noexcept;

  private:
    struct Link;
    struct DataLink;
    struct Pending;

    // Starts an upload or download that `pending` describes, resolving `channel`.
    void begin_transfer(const std::shared_ptr<Pending>& pending, Lookup channel, Text name);
    // Registers the transfer that `pending` describes.
    void register_transfer(const std::shared_ptr<Pending>& pending);
    // Opens the data connection of a registered transfer.
    void start_transfer(const std::shared_ptr<Pending>& pending, std::int64_t transferid);
    // Moves the data connections on; hands out the outcomes of those that ended.
    void step_transfers(Clock::time_point now);
    // Ends every transfer with `reason`.
    void end_transfers(const std::string& reason);
    // Hands out the outcome of a transfer.
    void complete(Completion& then, const Reply& outcome);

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
