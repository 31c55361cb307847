// TlsChannel: a TLS client session (OpenSSL) over a non-blocking socket that never waits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tt/errors.hpp"
#include "tt/tls.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tt::detail {

/// A failure of the session after its handshake. what() names the server and the direction
/// ("cannot read from H port P: Connection reset by peer"); reason() is the cause alone.
class TlsFailure : public ConnectionError {
  public:
    TlsFailure(const std::string& prefix, const std::string& reason)
        : ConnectionError(prefix + reason), reason_at_(prefix.size()) {}
    [[nodiscard]] const char* reason() const noexcept { return what() + reason_at_; }

  private:
    std::size_t reason_at_;
};

/// One TLS client session over a connected non-blocking socket. Every call does what can be
/// done now and returns: where the socket must first become readable or writable, it says so
/// (Want), and the caller waits in its own way and calls again. It never polls, sleeps, locks
/// or starts a thread; one call at a time, from any thread. Writes raise no SIGPIPE.
class TlsChannel {
  public:
    /// What the socket must become before the next step can make progress.
    enum class Want { nothing, read, write };

    /// Prepares a session over `fd` (not owned, and kept open while the channel lives),
    /// checking the server as `options` say; `host` is the host connected to, `where`
    /// ("H port P") names the server in messages. Throws ConnectionError ("cannot connect to
    /// H port P: cannot read the trusted certificates in F: ...", "...: TLS is not
    /// available: ...").
    TlsChannel(int fd, const TlsOptions& options, const std::string& host,
               const std::string& where);
    ~TlsChannel();
    TlsChannel(const TlsChannel&) = delete;
    TlsChannel& operator=(const TlsChannel&) = delete;
    TlsChannel(TlsChannel&&) = delete;
    TlsChannel& operator=(TlsChannel&&) = delete;

    /// One step of the handshake: Want::nothing once it is done (and on every call after),
    /// else what the socket must become before the next step. Throws ConnectionError ("cannot
    /// connect to H port P: certificate verify failed: self-signed certificate", "...: TLS
    /// handshake failed: wrong version number").
    Want handshake();

    /// Decrypted bytes into `into` (after the handshake): their count, 0 at the end of the
    /// stream (the server's close, with or without a TLS goodbye), or nothing with `want` set
    /// when no byte can be had now (a record not yet whole, a message of the session itself).
    /// Throws TlsFailure ("cannot read from H port P: ...").
    std::optional<std::size_t> read(std::span<char> into, Want& want);

    /// Encrypts and sends from the start of `bytes` (after the handshake): how many were taken,
    /// some or all of them; the caller passes the rest in a later call. 0 with `want` set when
    /// the socket takes no more now: the session may have sent some of the bytes already
    /// without counting them yet, so the next call must pass the same bytes again (from the
    /// same or another address; more may follow them), and its count includes those. Empty
    /// `bytes` take 0 with Want::nothing. Throws TlsFailure ("cannot write to H port P: ...").
    std::size_t write(std::string_view bytes, Want& want);

    /// Decrypted bytes wait inside the session: a read gets them without the socket.
    [[nodiscard]] bool pending() const;

    /// Sends the TLS goodbye where the socket takes it now; best effort, never waits.
    void close_notify() noexcept;

  private:
    struct Free {
        void operator()(SSL* ssl) const noexcept;
        void operator()(SSL_CTX* context) const noexcept;
    };

    int fd_;  // the BIO reads and writes it through this member
    bool verify_;
    std::string where_;
    std::unique_ptr<SSL_CTX, Free> context_;
    std::unique_ptr<SSL, Free> ssl_;
};

}  // namespace tt::detail
