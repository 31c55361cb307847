// PeerTls: the server's end of the scripted peer's TLS sessions (OpenSSL), non-blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tls_files.hpp"

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace tt::test {

/// The server side of TLS for a ScriptedPeer: a context with its certificate and key (TLS 1.2
/// at least), and the session of its one connection at a time. Each call makes what progress
/// the non-blocking socket allows, as recv() and send() do, and the handshake runs inside the
/// first of them. Used by the peer's thread alone, except failures() and server_name().
class PeerTls {
  public:
    /// Throws std::runtime_error when the certificate or key cannot be used.
    explicit PeerTls(const CertificateFiles& files);
    ~PeerTls();
    PeerTls(const PeerTls&) = delete;
    PeerTls& operator=(const PeerTls&) = delete;

    /// Starts the session of a connection just accepted on `fd`.
    void start(int fd);
    /// As recv(): the bytes read, 0 at the end of the session, or -1 with errno EAGAIN when it
    /// would block and EPROTO when the session failed (a failed handshake is recorded).
    ssize_t receive(char* into, std::size_t size);
    /// As send(): the bytes written, or -1 with errno EAGAIN when it would block and EPROTO
    /// when the session failed.
    ssize_t send(const char* bytes, std::size_t size);
    /// Whether decrypted bytes wait in the session, which the socket no longer shows.
    [[nodiscard]] bool pending() const;
    /// The poll events that a read, or a write, waits for: the socket's own direction, or
    /// the other one when the session's last such call needed it (inside a handshake).
    [[nodiscard]] short read_events() const noexcept { return read_events_; }
    [[nodiscard]] short write_events() const noexcept { return write_events_; }
    /// Ends the session; with `goodbye` it sends the TLS close_notify first.
    void end(bool goodbye) noexcept;

    /// Why each failed handshake failed, from any thread.
    [[nodiscard]] std::vector<std::string> failures() const;
    /// The server name that the latest client named (SNI), empty for none; nothing before a
    /// handshake has finished. From any thread.
    [[nodiscard]] std::optional<std::string> server_name() const;

  private:
    struct Free {
        void operator()(SSL* ssl) const noexcept;
        void operator()(SSL_CTX* context) const noexcept;
    };
    // What a call that gave `result` means, as recv() and send() say it; `read`: SSL_read.
    ssize_t outcome(int result, bool read);

    std::unique_ptr<SSL_CTX, Free> context_;
    std::unique_ptr<SSL, Free> ssl_;
    bool handshaken_ = false;
    short read_events_;
    short write_events_;
    mutable std::mutex mutex_;
    std::vector<std::string> failures_;       // guarded by mutex_
    std::optional<std::string> server_name_;  // guarded by mutex_
};

}  // namespace tt::test
