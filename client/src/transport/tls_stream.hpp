// TlsStream: a Stream inside a TLS session over a TCP socket, waiting where the session must.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "socket.hpp"
#include "stream.hpp"
#include "tls_channel.hpp"
#include "tt/tls.hpp"

namespace tt::detail {

/// One TLS session that waits: a TlsChannel, with poll() on its socket for the steps that the
/// channel cannot take yet. OpenSSL does not allow two calls at once on one session, so every
/// call on the channel holds a lock, and no wait does: the reading thread polls the socket, and
/// a writer that must wait for room lets go first. A read and a write in flight on two threads
/// therefore take turns on the session and never corrupt it.
class TlsStream final : public Stream {
  public:
    /// Runs the handshake over `socket` until `deadline`, checking the server as `options` say
    /// (`host`: the host connected to). Throws ConnectionError with what failed ("certificate
    /// verify failed: ...", "TLS handshake failed: ...") or TimeoutError.
    /// `where` names the server in messages; once `given_up` is set, the handshake ends within
    /// a tenth of a second with ConnectionError.
    static std::unique_ptr<TlsStream> handshake(Socket socket, const TlsOptions& options,
                                                const std::string& host, const std::string& where,
                                                Deadline deadline,
                                                const std::atomic<bool>& given_up);

    bool wait_readable(Deadline deadline) override;
    std::optional<std::size_t> receive(std::span<char> into) override;
    bool send_all(std::string_view head, std::string_view tail, Deadline deadline) override;
    void shutdown() noexcept override { socket_.shutdown(); }
    void finish() noexcept override;
    void close() noexcept override;

  private:
    TlsStream(Socket socket, const TlsOptions& options, const std::string& host,
              const std::string& where);
    // Writes `bytes` whole; false at the deadline.
    bool write(std::string_view bytes, Deadline deadline);

    Socket socket_;
    TlsChannel channel_;   // over socket_, which outlives it
    std::mutex lock_;      // every call on the channel
    bool closed_ = false;  // guarded by lock_: the socket's descriptor is released
    // Guarded by lock_: the last read needed the socket writable (a message of the session
    // itself to send first), so that a wait for readable bytes would wait for nothing.
    bool read_wants_write_ = false;
    std::string joined_;  // head and tail of one write, so that they go in one record
};

}  // namespace tt::detail
