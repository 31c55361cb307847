/*
 * Serves TLS to a program under test: a context holds the server certificate and key, and each
 * session runs its handshake on an already connected socket before a deadline, then reads and
 * writes through one mutex. Sessions go through a socket BIO whose writes use MSG_NOSIGNAL. The
 * socket is made nonblocking, so receive reports a wait as EAGAIN like a plain nonblocking socket,
 * and send_all polls for room without holding the lock.
 */
#include "tls.hpp"

#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <stdexcept>

namespace e2e {
namespace {

// The socket under a session, through send() with MSG_NOSIGNAL: a program under test that
// resets its connection must not end the harness with SIGPIPE. (Ignoring SIGPIPE instead would
// pass that on to every program the harness starts.)
int socket_write(BIO* bio, const char* data, int length) {
    // Cleared first so a retry flag left by an earlier call does not make OpenSSL treat this write
    // as needing a retry.
    BIO_clear_retry_flags(bio);
    const int fd = static_cast<int>(BIO_get_fd(bio, nullptr));
    for (;;) {
        const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        // Only a full socket sets the retry flag, which SSL_write turns into SSL_ERROR_WANT_WRITE;
        // any other error leaves it unset and so ends the session.
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

BIO_METHOD* quiet_socket() {
    // Built once on first use, under the thread-safe initialization of a function-local static,
    // and kept for the life of the process.
    static BIO_METHOD* const method = [] {
        // A socket BIO in all but its writes.
        BIO_METHOD* m = BIO_meth_new(
            BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "harness socket");
        // The other callbacks come from the plain socket BIO, so BIO_set_fd and BIO_get_fd work on
        // this one as usual.
        const BIO_METHOD* plain = BIO_s_socket();
        BIO_meth_set_write(m, socket_write);
        BIO_meth_set_read(m, BIO_meth_get_read(plain));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(plain));
        BIO_meth_set_create(m, BIO_meth_get_create(plain));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(plain));
        return m;
    }();
    return method;
}

std::string last_reason(const char* fallback) {
    // Reads the newest queued error, then empties the queue so the next call starts with none.
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : fallback;
}

int wait_for(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, events, 0};
    // One millisecond is added so a deadline that is near or already past still polls once: 0.4 ms
    // left truncates to 0, giving a 1 ms timeout. A result of 0 means the time ran out.
    return ::poll(&p, 1, static_cast<int>(std::max<long long>(0, left.count()) + 1));
}

int clamp(std::size_t size) {
    // OpenSSL takes int lengths, so a larger size is cut to INT_MAX and the callers loop for the
    // rest.
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

TlsContext::TlsContext(const std::string& certificate, const std::string& key)
    : context_(SSL_CTX_new(TLS_server_method())) {
    if (context_ == nullptr || SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(context_, certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context_, key.c_str(), SSL_FILETYPE_PEM) != 1) {
        SSL_CTX_free(context_);
        throw std::runtime_error("cannot serve TLS with " + certificate + ": " +
                                 last_reason("no reason given"));
    }
    // send_all retries with a pointer moved past what was already written, which needs both modes.
    SSL_CTX_set_mode(context_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

TlsContext::~TlsContext() {
    SSL_CTX_free(context_);
}

TlsSession::TlsSession(const TlsContext& context, int fd,
                       std::chrono::steady_clock::time_point deadline)
    : fd_(fd), ssl_(SSL_new(context.get())) {
    BIO* bio = BIO_new(quiet_socket());
    if (ssl_ == nullptr || bio == nullptr) {
        BIO_free(bio);
        SSL_free(ssl_);
        throw std::runtime_error("cannot start a TLS session: " + last_reason("no reason given"));
    }
    // BIO_NOCLOSE leaves the descriptor open when the session is freed; whoever passed it in
    // closes it.
    BIO_set_fd(bio, fd, BIO_NOCLOSE);
    SSL_set_bio(ssl_, bio, bio);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    for (;;) {
        ERR_clear_error();
        const int rc = SSL_accept(ssl_);
        if (rc == 1) return;
        const int error = SSL_get_error(ssl_, rc);
        short events = 0;
        if (error == SSL_ERROR_WANT_READ) events = POLLIN;
        if (error == SSL_ERROR_WANT_WRITE) events = POLLOUT;
        if (events == 0 || wait_for(fd, events, deadline) <= 0) {
            const std::string why = events == 0 ? last_reason("the client left") : "timed out";
            // The destructor does not run when the constructor throws, so the session is freed
            // here.
            SSL_free(ssl_);
            throw std::runtime_error("TLS handshake failed: " + why);
        }
    }
}

TlsSession::~TlsSession() {
    SSL_free(ssl_);
}

bool TlsSession::pending() {
    // Every call on the one SSL object takes this lock, since a reading thread and a writing
    // thread share it.
    const std::lock_guard lock(lock_);
    return SSL_pending(ssl_) > 0;
}

ssize_t TlsSession::receive(char* into, std::size_t size) {
    const std::lock_guard lock(lock_);
    ERR_clear_error();
    const int n = SSL_read(ssl_, into, clamp(size));
    if (n > 0) return n;
    switch (SSL_get_error(ssl_, n)) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            ERR_clear_error();
            return 0;  // a session that failed has ended for the harness
    }
}

bool TlsSession::send_all(std::string_view bytes, std::chrono::seconds limit) {
    while (!bytes.empty()) {
        int error = SSL_ERROR_NONE;
        {
            const std::lock_guard lock(lock_);
            ERR_clear_error();
            const int n = SSL_write(ssl_, bytes.data(), clamp(bytes.size()));
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            error = SSL_get_error(ssl_, n);
        }
        // Waits go without the lock, so that the reading thread goes on meanwhile.
        if (error == SSL_ERROR_WANT_WRITE) {
            if (wait_for(fd_, POLLOUT, std::chrono::steady_clock::now() + limit) <= 0) return false;
        } else if (error == SSL_ERROR_WANT_READ) {
            // Waits at most 10 ms, whatever poll reports, and then tries the write again; the
            // reading thread may take that input meanwhile.
            wait_for(fd_, POLLIN, std::chrono::steady_clock::now() + std::chrono::milliseconds(10));
        } else {
            ERR_clear_error();
            return false;
        }
    }
    return true;
}

}  // namespace e2e
