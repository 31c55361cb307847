// The server's end of TLS for the end-to-end harness (OpenSSL): a context with a certificate
// and key, and sessions on accepted connections that a reading and a writing thread share.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

using SSL = struct ssl_st;
using SSL_CTX = struct ssl_ctx_st;

namespace e2e {

/// A server context: TLS 1.2 at least, with the certificate and key in these PEM files.
class TlsContext {
  public:
    /// Throws std::runtime_error when the files cannot be used.
    TlsContext(const std::string& certificate, const std::string& key);
    ~TlsContext();
    TlsContext(const TlsContext&) = delete;
    TlsContext& operator=(const TlsContext&) = delete;
    [[nodiscard]] SSL_CTX* get() const noexcept { return context_; }

  private:
    SSL_CTX* context_;
};

/// The server side of one TLS session on a connected socket, which it makes non-blocking.
/// OpenSSL allows no two calls at once on one session: every call holds a lock and no wait
/// does, so that one thread may read while another writes.
class TlsSession {
  public:
    /// Runs the handshake until `deadline`; throws std::runtime_error saying why it failed.
    TlsSession(const TlsContext& context, int fd, std::chrono::steady_clock::time_point deadline);
    ~TlsSession();
    TlsSession(const TlsSession&) = delete;
    TlsSession& operator=(const TlsSession&) = delete;

    /// Whether decrypted bytes wait in the session, which the socket no longer shows.
    [[nodiscard]] bool pending();
    /// As recv(): the bytes read, 0 at the end, -1 with errno EAGAIN when nothing can be read
    /// yet and EPROTO when the session failed.
    ssize_t receive(char* into, std::size_t size);
    /// Writes all of `bytes`; false when the session failed or no byte went for `limit`.
    bool send_all(std::string_view bytes, std::chrono::seconds limit);

  private:
    int fd_;
    SSL* ssl_;
    std::mutex lock_;  // every call on ssl_
};

}  // namespace e2e
