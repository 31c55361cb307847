/*
 * Wraps OpenSSL as the server end of one non-blocking connection at a time. The constructor loads
 * the certificate and key into one context, and start() makes a fresh session on each accepted
 * socket. receive() and send() both pass their OpenSSL result through outcome(), which turns it
 * into a recv()/send() style return with errno, notes when the handshake has finished and keeps
 * the client's SNI name. Handshake failures are recorded under mutex_ so that other threads can
 * read them. end() drops the session, sending close_notify first if asked.
 */
#include "peer_tls.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>

#include <cerrno>
#include <climits>
#include <stdexcept>

namespace tt::test {
namespace {

// Takes the most recent error queued on this thread, then clears the whole queue so a later call
// cannot report a stale reason; an empty queue, or a code without a reason string, gives the
// fallback.
std::string last_reason(std::string_view fallback) {
    const unsigned long code = ERR_peek_last_error();
    const char* reason = code != 0 ? ERR_reason_error_string(code) : nullptr;
    ERR_clear_error();
    return reason != nullptr ? reason : std::string(fallback);
}

// OpenSSL takes an int length, so larger sizes are cut to INT_MAX and the caller gets a partial
// count and goes on from there.
int clamp(std::size_t size) {
    return static_cast<int>(std::min<std::size_t>(size, INT_MAX));
}

}  // namespace

void PeerTls::Free::operator()(SSL* ssl) const noexcept {
    SSL_free(ssl);
}

void PeerTls::Free::operator()(SSL_CTX* context) const noexcept {
    SSL_CTX_free(context);
}

PeerTls::PeerTls(const CertificateFiles& files)
    : context_(SSL_CTX_new(TLS_server_method())), read_events_(POLLIN), write_events_(POLLOUT) {
    SSL_CTX* context = context_.get();
    if (context == nullptr || SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate_chain_file(context, files.certificate.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(context, files.key.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(context) != 1) {
        throw std::runtime_error("the scripted peer cannot use " + files.certificate + ": " +
                                 last_reason("no reason given"));
    }
    // Writes go on where they stopped, from wherever the caller keeps the rest.
    SSL_CTX_set_mode(context, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
}

PeerTls::~PeerTls() = default;

void PeerTls::start(int fd) {
    // The session writes with write(), which raises SIGPIPE on a connection that the client
    // has reset: blocked in this thread, the write fails with EPIPE instead.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    // The mask affects only the calling thread and stays in place afterwards, so start() must run
    // on the thread that later calls send().
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    // reset() frees any earlier session before the new one takes its place.
    ssl_.reset(SSL_new(context_.get()));
    if (!ssl_ || SSL_set_fd(ssl_.get(), fd) != 1) {
        throw std::runtime_error("the scripted peer cannot start a TLS session: " +
                                 last_reason("no reason given"));
    }
    SSL_set_accept_state(ssl_.get());
    // Cleared so that a new connection does not inherit the previous session's handshake state or
    // poll directions.
    handshaken_ = false;
    read_events_ = POLLIN;
    write_events_ = POLLOUT;
}

ssize_t PeerTls::receive(char* into, std::size_t size) {
    // Emptying the queue first lets SSL_get_error and last_reason see only this call's errors.
    ERR_clear_error();
    return outcome(SSL_read(ssl_.get(), into, clamp(size)), true);
}

ssize_t PeerTls::send(const char* bytes, std::size_t size) {
    ERR_clear_error();
    return outcome(SSL_write(ssl_.get(), bytes, clamp(size)), false);
}

ssize_t PeerTls::outcome(int result, bool read) {
    // Checked on every call, whatever its result, so a call that completes the handshake records
    // the name even if it then fails.
    if (!handshaken_ && SSL_is_init_finished(ssl_.get())) {
        handshaken_ = true;
        const char* name = SSL_get_servername(ssl_.get(), TLSEXT_NAMETYPE_host_name);
        const std::lock_guard lock(mutex_);
        server_name_ = name != nullptr ? name : "";
    }
    short& events = read ? read_events_ : write_events_;
    if (result > 0) {
        events = read ? POLLIN : POLLOUT;
        return result;
    }
    // A write that needs to read, as in a handshake, sets write_events_ to POLLIN, so the caller
    // polls for input before retrying the write.
    switch (SSL_get_error(ssl_.get(), result)) {
        case SSL_ERROR_WANT_READ:
            events = POLLIN;
            errno = EAGAIN;
            return -1;
        case SSL_ERROR_WANT_WRITE:
            events = POLLOUT;
            errno = EAGAIN;
            return -1;
        // The client sent close_notify, which reads as a clean end, like recv() returning 0.
        case SSL_ERROR_ZERO_RETURN:
            return 0;
        default:
            break;
    }
    const std::string reason = last_reason("the connection ended");
    // Only failures before the handshake completes are recorded; later errors just end the
    // session.
    if (!handshaken_) {
        const std::lock_guard lock(mutex_);
        failures_.push_back(reason);
    }
    // A client that left without a TLS goodbye has still left.
    if (read && handshaken_ && reason == "unexpected eof while reading") return 0;
    errno = EPROTO;
    return -1;
}

bool PeerTls::pending() const {
    return ssl_ && SSL_pending(ssl_.get()) > 0;
}

void PeerTls::end(bool goodbye) noexcept {
    // close_notify is sent only on a finished handshake; the reset below frees the session either
    // way.
    if (ssl_ && goodbye && handshaken_) SSL_shutdown(ssl_.get());
    ERR_clear_error();
    ssl_.reset();
}

std::vector<std::string> PeerTls::failures() const {
    const std::lock_guard lock(mutex_);
    return failures_;
}

std::optional<std::string> PeerTls::server_name() const {
    const std::lock_guard lock(mutex_);
    return server_name_;
}

}  // namespace tt::test
