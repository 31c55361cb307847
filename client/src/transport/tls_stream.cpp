#include "tls_stream.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "tt/errors.hpp"

namespace tt::detail {
namespace {

// A socket BIO whose writes never raise SIGPIPE: a write to a connection that the server has
// reset must fail as an error, not end the process.
int bio_write(BIO* bio, const char* data, int length) {
    const int fd = static_cast<const Socket*>(BIO_get_data(bio))->fd();
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(fd, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO* bio, char* data, int length) {
    const int fd = static_cast<const Socket*>(BIO_get_data(bio))->fd();
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(length), 0);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

long bio_ctrl(BIO* /*bio*/, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_FLUSH:
        case BIO_CTRL_PUSH:
        case BIO_CTRL_POP:
            return 1;
        default:
            return 0;
    }
}

int bio_create(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

const BIO_METHOD* socket_method() {
    static BIO_METHOD* const method = [] {
        BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tt socket");
        BIO_meth_set_write(m, bio_write);
        BIO_meth_set_read(m, bio_read);
        BIO_meth_set_ctrl(m, bio_ctrl);
        BIO_meth_set_create(m, bio_create);
        return m;
    }();
    return method;
}

// What the newest OpenSSL error of this thread says, or `fallback`. A failed system call (a
// file that cannot be opened, say) says what the system says.
std::string reason(std::string_view fallback) {
    std::string text(fallback);
    bool system = false;
    // The queue goes from the first cause to the last report of it: a system call that failed
    // may stand early, behind reports that only say "system lib".
    while (const unsigned long code = ERR_get_error()) {
        if (system) continue;
        if (ERR_SYSTEM_ERROR(code)) {
            text = std::generic_category().message(ERR_GET_REASON(code));
            system = true;
        } else if (const char* said = ERR_reason_error_string(code)) {
            text = said;
        }
    }
    return text;
}

// What a failed call on the session says, for SSL_get_error()'s `error`.
std::string failure(int error) {
    if (error == SSL_ERROR_SYSCALL && errno != 0) {
        return reason(std::generic_category().message(errno));
    }
    return reason("the server closed the connection");
}

bool is_ip_address(const std::string& name) {
    unsigned char address[16];
    return ::inet_pton(AF_INET, name.c_str(), address) == 1 ||
           ::inet_pton(AF_INET6, name.c_str(), address) == 1;
}

int clamp(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

void TlsStream::Free::operator()(SSL* ssl) const noexcept {
    SSL_free(ssl);
}

void TlsStream::Free::operator()(SSL_CTX* context) const noexcept {
    SSL_CTX_free(context);
}

TlsStream::TlsStream(Socket socket, std::unique_ptr<SSL_CTX, Free> context)
    : socket_(std::move(socket)), context_(std::move(context)), ssl_(SSL_new(context_.get())) {}

TlsStream::~TlsStream() = default;

std::unique_ptr<TlsStream> TlsStream::handshake(Socket socket, const TlsOptions& options,
                                                const std::string& host, const std::string& where,
                                                Deadline deadline,
                                                const std::atomic<bool>& given_up) {
    using namespace std::chrono_literals;
    const std::string cannot = "cannot connect to " + where + ": ";
    ERR_clear_error();
    std::unique_ptr<SSL_CTX, Free> context(SSL_CTX_new(TLS_client_method()));
    if (!context) throw ConnectionError(cannot + "TLS is not available: " + reason("no context"));
    SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION);
    // A server that closes without a TLS goodbye has still closed: a line cut short by it is
    // never handed out, so nothing can be truncated unnoticed.
    SSL_CTX_set_options(context.get(), SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (options.verify) {
        SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
        const bool loaded = options.ca_file.empty()
                                ? SSL_CTX_set_default_verify_paths(context.get()) == 1
                                : SSL_CTX_load_verify_locations(
                                      context.get(), options.ca_file.c_str(), nullptr) == 1;
        if (!loaded) {
            const std::string store =
                options.ca_file.empty() ? "the system's trust store" : options.ca_file;
            throw ConnectionError(cannot + "cannot read the trusted certificates in " + store +
                                  ": " + reason("unreadable"));
        }
    }
    std::unique_ptr<TlsStream> stream(new TlsStream(std::move(socket), std::move(context)));
    SSL* ssl = stream->ssl_.get();
    BIO* bio = BIO_new(socket_method());
    if (ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        throw ConnectionError(cannot + "TLS is not available: " + reason("no session"));
    }
    // The session owns the BIO and goes before the socket, which the BIO reads through.
    BIO_set_data(bio, &stream->socket_);
    SSL_set_bio(ssl, bio, bio);
    SSL_set_mode(ssl, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

    const std::string& name = options.host_name.empty() ? host : options.host_name;
    const bool ip = is_ip_address(name);
    if (!ip) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (options.verify) {
        if (ip) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str());
        } else {
            SSL_set1_host(ssl, name.c_str());
        }
    }
    for (;;) {
        ERR_clear_error();
        errno = 0;
        const int rc = SSL_connect(ssl);
        if (rc == 1) return stream;
        const int error = SSL_get_error(ssl, rc);
        // The waits come in slices, so that giving the connection up ends them soon.
        const auto slice = Clock::now() + 100ms;
        const Deadline until = deadline ? std::min(*deadline, slice) : slice;
        if (given_up) throw ConnectionError(cannot + "the connection was given up");
        const auto in_time = [&] { return !deadline || Clock::now() < *deadline; };
        bool ready = true;
        if (error == SSL_ERROR_WANT_READ) {
            ready = stream->socket_.wait_readable(until) || in_time();
        } else if (error == SSL_ERROR_WANT_WRITE) {
            ready = stream->socket_.wait_writable(until) || in_time();
        } else if (const long verified = SSL_get_verify_result(ssl);
                   options.verify && verified != X509_V_OK) {
            ERR_clear_error();
            throw ConnectionError(
                cannot + "certificate verify failed: " + X509_verify_cert_error_string(verified));
        } else {
            throw ConnectionError(cannot + "TLS handshake failed: " + failure(error));
        }
        if (!ready) throw TimeoutError(cannot + "the TLS handshake did not finish in time");
    }
}

bool TlsStream::wait_readable(Deadline deadline) {
    {
        // Bytes the session has already taken from the socket and decrypted.
        const std::lock_guard lock(lock_);
        if (SSL_pending(ssl_.get()) > 0) return true;
    }
    return socket_.wait_readable(deadline);
}

std::optional<std::size_t> TlsStream::receive(std::span<char> into) {
    const std::lock_guard lock(lock_);
    if (closed_) return 0;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_.get(), into.data(), clamp(into.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = SSL_get_error(ssl_.get(), n);
    switch (error) {
        case SSL_ERROR_WANT_READ:
        case SSL_ERROR_WANT_WRITE:
            return std::nullopt;  // a record not yet whole, or a message of the session itself
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            throw std::runtime_error(failure(error));
    }
}

bool TlsStream::send_all(std::string_view head, std::string_view tail, Deadline deadline) {
    if (tail.empty()) return write(head, deadline);
    joined_.assign(head);
    joined_ += tail;
    return write(joined_, deadline);
}

bool TlsStream::write(std::string_view bytes, Deadline deadline) {
    using namespace std::chrono_literals;
    while (!bytes.empty()) {
        int error = SSL_ERROR_NONE;
        {
            const std::lock_guard lock(lock_);
            if (closed_) throw std::runtime_error("the connection is closed");
            ERR_clear_error();
            errno = 0;
            const int n = SSL_write(ssl_.get(), bytes.data(), clamp(bytes.size()));
            if (n > 0) {
                bytes.remove_prefix(static_cast<std::size_t>(n));
                continue;
            }
            error = SSL_get_error(ssl_.get(), n);
            if (error != SSL_ERROR_WANT_READ && error != SSL_ERROR_WANT_WRITE) {
                throw std::runtime_error(failure(error));
            }
        }
        // The waits happen without the lock, so that the reading thread goes on meanwhile.
        if (deadline && Clock::now() >= *deadline) return false;
        if (error == SSL_ERROR_WANT_WRITE) {
            if (!socket_.wait_writable(deadline)) return false;
        } else {
            // The session wants bytes from the server first, which the reading thread may
            // take itself: look again soon.
            const auto soon = Clock::now() + 10ms;
            (void)socket_.wait_readable(deadline ? std::min(*deadline, soon) : soon);
        }
    }
    return true;
}

void TlsStream::finish() noexcept {
    const std::lock_guard lock(lock_);
    if (closed_) return;
    SSL_shutdown(ssl_.get());  // the TLS goodbye, after the last record
    ERR_clear_error();
    socket_.finish();
}

void TlsStream::close() noexcept {
    const std::lock_guard lock(lock_);
    if (closed_) return;
    closed_ = true;
    // A goodbye to the server where the connection still takes one; nothing waits for it.
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
    socket_.close();
}

}  // namespace tt::detail
