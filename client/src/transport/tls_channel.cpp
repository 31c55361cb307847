#include "tls_channel.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <system_error>

namespace tt::detail {
namespace {

int fd_of(BIO* bio) {
    return *static_cast<const int*>(BIO_get_data(bio));
}

// A socket BIO whose writes never raise SIGPIPE: a write to a connection that the server has
// reset must fail as an error, not end the process.
int bio_write(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::send(fd_of(bio), data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(bio);
        return -1;
    }
}

int bio_read(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    for (;;) {
        const ssize_t n = ::recv(fd_of(bio), data, static_cast<std::size_t>(length), 0);
        // The session asks the BIO whether a read of nothing was the end of the stream: only
        // then does it take a server's close without a TLS goodbye as the end.
        if (n == 0 && length > 0) BIO_set_flags(bio, BIO_FLAGS_IN_EOF);
        if (n >= 0) return static_cast<int>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_read(bio);
        return -1;
    }
}

long bio_ctrl(BIO* bio, int command, long /*number*/, void* /*pointer*/) {
    switch (command) {
        case BIO_CTRL_EOF:
            return BIO_test_flags(bio, BIO_FLAGS_IN_EOF) != 0 ? 1 : 0;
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

// The socket's direction that a call which ended in SSL_get_error()'s `error` waits for;
// nothing where the call failed.
std::optional<TlsChannel::Want> wanted(int error) {
    switch (error) {
        case SSL_ERROR_WANT_READ:
            return TlsChannel::Want::read;
        case SSL_ERROR_WANT_WRITE:
            return TlsChannel::Want::write;
        default:
            return std::nullopt;
    }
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

void TlsChannel::Free::operator()(SSL* ssl) const noexcept {
    SSL_free(ssl);
}

void TlsChannel::Free::operator()(SSL_CTX* context) const noexcept {
    SSL_CTX_free(context);
}

TlsChannel::TlsChannel(int fd, const TlsOptions& options, const std::string& host,
                       const std::string& where)
    : fd_(fd), verify_(options.verify), where_(where) {
    const std::string cannot = "cannot connect to " + where + ": ";
    ERR_clear_error();
    context_.reset(SSL_CTX_new(TLS_client_method()));
    if (!context_) throw ConnectionError(cannot + "TLS is not available: " + reason("no context"));
    SSL_CTX* context = context_.get();
    SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
    // A server that closes without a TLS goodbye has still closed: a line cut short by it is
    // never handed out, so nothing can be truncated unnoticed.
    SSL_CTX_set_options(context, SSL_OP_IGNORE_UNEXPECTED_EOF);
    if (options.verify) {
        SSL_CTX_set_verify(context, SSL_VERIFY_PEER, nullptr);
        const bool loaded =
            options.ca_file.empty()
                ? SSL_CTX_set_default_verify_paths(context) == 1
                : SSL_CTX_load_verify_locations(context, options.ca_file.c_str(), nullptr) == 1;
        if (!loaded) {
            const std::string store =
                options.ca_file.empty() ? "the system's trust store" : options.ca_file;
            throw ConnectionError(cannot + "cannot read the trusted certificates in " + store +
                                  ": " + reason("unreadable"));
        }
    }
    ssl_.reset(SSL_new(context));
    SSL* ssl = ssl_.get();
    BIO* bio = BIO_new(socket_method());
    if (ssl == nullptr || bio == nullptr) {
        BIO_free(bio);
        throw ConnectionError(cannot + "TLS is not available: " + reason("no session"));
    }
    // The session owns the BIO, which reads and writes the descriptor through fd_.
    BIO_set_data(bio, &fd_);
    SSL_set_bio(ssl, bio, bio);
    // A write goes out a record at a time, and one that the socket did not take whole is
    // resumed from wherever the caller keeps its bytes.
    SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(ssl);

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
}

TlsChannel::~TlsChannel() = default;

TlsChannel::Want TlsChannel::handshake() {
    ERR_clear_error();
    errno = 0;
    const int rc = SSL_connect(ssl_.get());
    if (rc == 1) return Want::nothing;
    const int error = SSL_get_error(ssl_.get(), rc);
    if (const auto want = wanted(error)) return *want;
    const std::string cannot = "cannot connect to " + where_ + ": ";
    if (const long verified = SSL_get_verify_result(ssl_.get()); verify_ && verified != X509_V_OK) {
        ERR_clear_error();
        throw ConnectionError(
            cannot + "certificate verify failed: " + X509_verify_cert_error_string(verified));
    }
    throw ConnectionError(cannot + "TLS handshake failed: " + failure(error));
}

std::optional<std::size_t> TlsChannel::read(std::span<char> into, Want& want) {
    want = Want::nothing;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl_.get(), into.data(), clamp(into.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = SSL_get_error(ssl_.get(), n);
    if (error == SSL_ERROR_ZERO_RETURN) return 0;
    if (const auto wait = wanted(error)) {
        want = *wait;
        return std::nullopt;
    }
    throw TlsFailure("cannot read from " + where_ + ": ", failure(error));
}

std::size_t TlsChannel::write(std::string_view bytes, Want& want) {
    want = Want::nothing;
    if (bytes.empty()) return 0;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_write(ssl_.get(), bytes.data(), clamp(bytes.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    const int error = SSL_get_error(ssl_.get(), n);
    if (const auto wait = wanted(error)) {
        want = *wait;
        return 0;
    }
    throw TlsFailure("cannot write to " + where_ + ": ", failure(error));
}

bool TlsChannel::pending() const {
    return SSL_pending(ssl_.get()) > 0;
}

void TlsChannel::close_notify() noexcept {
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
}

}  // namespace tt::detail
