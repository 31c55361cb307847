// The transport of a real server: a name resolved without waiting, a TCP connection made
// without waiting, and a TLS session over it where asked.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <utility>

#include "core/timing.hpp"
#include "core/transport.hpp"
#include "transport/resolver.hpp"
#include "transport/socket.hpp"
#include "transport/tls_channel.hpp"
#include "tt/errors.hpp"

namespace tt::detail {
namespace {

// Clamps a time limit to between zero and LONGEST seconds before converting, so a negative limit
// means "due at once" and a huge one stays well within the clock's range: -3 gives 0, 2e7 gives
// 1e6 seconds.
Clock::duration seconds(double s) {
    constexpr double LONGEST = 1e6;
    const double clamped = s > 0 ? std::min(s, LONGEST) : 0.0;
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(clamped));
}

// Moves through idle, resolving, connecting, an optional handshaking, then open; close() from any
// phase leads to closed, and each advance() call drives at most the current phase forward.
class SocketTransport final : public Transport {
  public:
    SocketTransport(std::string host, std::uint16_t port, std::optional<TlsOptions> tls,
                    const TimeLimits& limits, ResolverOptions resolver)
        : host_(std::move(host)),
          port_(port),
          where_(host_ + " port " + std::to_string(port)),
          tls_options_(std::move(tls)),
          limits_(limits),
          resolver_(std::move(resolver), &before_close) {}

    // The connect deadline covers name resolution and every connection attempt together; the TLS
    // handshake later gets its own limit.
    void start(Clock::time_point now) override {
        phase_ = Phase::resolving;
        connect_deadline_ = now + seconds(limits_.connect);
        resolver_.start(host_, port_, now);
    }

    // Called when the descriptor is ready or a deadline has come; returns true once the stream is
    // open, and a phase may finish and start the next in the same call.
    bool advance(Clock::time_point now) override {
        switch (phase_) {
            case Phase::resolving:
                resolve(now);
                break;
            case Phase::connecting:
                finish_connecting(now);
                break;
            case Phase::handshaking:
                shake_hands(now);
                break;
            case Phase::open:
                return true;
            case Phase::idle:
            case Phase::closed:
                throw ConnectionError("cannot connect to " + where_ + ": not connecting");
        }
        return phase_ == Phase::open;
    }

    // While resolving, readiness belongs to the resolver's descriptor; from connecting on it
    // belongs to the socket.
    [[nodiscard]] int fd() const noexcept override {
        return phase_ == Phase::resolving ? resolver_.fd() : socket_.fd();
    }
    // A resolver without a descriptor is driven only through its deadline; during the handshake
    // the direction follows what the last TLS step asked for.
    [[nodiscard]] bool wants_read() const noexcept override {
        return (phase_ == Phase::resolving && resolver_.fd() >= 0) ||
               (phase_ == Phase::handshaking && want_ == TlsChannel::Want::read);
    }
    // A non-blocking connect reports its outcome by the socket becoming writable, so connecting
    // always waits for writing.
    [[nodiscard]] bool wants_write() const noexcept override {
        return phase_ == Phase::connecting ||
               (phase_ == Phase::handshaking && want_ == TlsChannel::Want::write);
    }
    // While resolving, the earlier of the resolver's own timer and the overall connect deadline
    // applies, so a slow resolver still ends at the connect limit.
    [[nodiscard]] std::optional<Clock::time_point> deadline() const noexcept override {
        switch (phase_) {
            case Phase::resolving: {
                const auto asked = resolver_.deadline();
                return asked ? std::min(*asked, connect_deadline_) : connect_deadline_;
            }
            case Phase::connecting:
                return connect_deadline_;
            case Phase::handshaking:
                return handshake_deadline_;
            default:
                return std::nullopt;
        }
    }

    // nullopt means nothing can be read yet; 0 from recv means the peer closed its side, and EINTR
    // simply retries.
    std::optional<std::size_t> read(std::span<char> into) override {
        if (tls_) {
            TlsChannel::Want want = TlsChannel::Want::nothing;
            return tls_->read(into, want);
        }
        for (;;) {
            const ssize_t n = ::recv(socket_.fd(), into.data(), into.size(), 0);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
            throw ConnectionError("cannot read from " + where_ + ": " +
                                  std::generic_category().message(errno));
        }
    }

    // Returns 0 when the socket cannot take more bytes now; MSG_NOSIGNAL turns a write to a closed
    // peer into an EPIPE error instead of a SIGPIPE signal.
    std::size_t write(std::string_view bytes) override {
        write_wants_read_ = false;
        if (tls_) {
            TlsChannel::Want want = TlsChannel::Want::nothing;
            const std::size_t n = tls_->write(bytes, want);
            // The flag is cleared on entry and set only when TLS wrote nothing because it first
            // needs to read, so it describes the latest write alone.
            write_wants_read_ = n == 0 && want == TlsChannel::Want::read;
            return n;
        }
        for (;;) {
            const ssize_t n = ::send(socket_.fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
            throw ConnectionError("cannot write to " + where_ + ": " +
                                  std::generic_category().message(errno));
        }
    }

    [[nodiscard]] bool write_wants_read() const noexcept override { return write_wants_read_; }
    // Decrypted bytes held inside TLS do not make the socket readable, so the carrier must read
    // them without waiting for poll.
    [[nodiscard]] bool buffered() const noexcept override { return tls_ && tls_->pending(); }

    void finish() noexcept override {
        if (tls_) tls_->close_notify();
        socket_.finish();
    }

    // close_notify goes out only on an open stream; the TLS channel is dropped before the socket
    // is closed, since it was built on that socket's descriptor.
    void close() noexcept override {
        if (phase_ == Phase::open && tls_) tls_->close_notify();
        tls_.reset();
        resolver_.cancel();
        socket_.close();
        phase_ = Phase::closed;
    }

  private:
    enum class Phase { idle, resolving, connecting, handshaking, open, closed };

    void check_connect_deadline(Clock::time_point now) const {
        if (now >= connect_deadline_) {
            throw ConnectTimeoutError("cannot connect to " + where_ + ": no answer in " +
                                      seconds_text(limits_.connect) + " s");
        }
    }

    // Answers that have arrived are read first, and the resolver's timer runs only if resolution
    // is still unfinished and the timer is due.
    void resolve(Clock::time_point now) {
        if (!resolver_.done()) {
            resolver_.on_readable(now);
            if (!resolver_.done()) {
                if (const auto due = resolver_.deadline(); due && now >= *due) {
                    resolver_.on_timer(now);
                }
            }
        }
        if (!resolver_.done()) {
            check_connect_deadline(now);
            return;
        }
        // Resolution that finished without any address is a failure carrying the resolver's own
        // reason.
        if (resolver_.addresses().empty()) {
            throw ConnectionError("cannot resolve " + where_ + ": " + resolver_.failure());
        }
        addresses_ = resolver_.addresses();
        next_ = 0;
        phase_ = Phase::connecting;
        connect_next(now);
    }

    // Starts a connection to the next address; throws once none is left.
    void connect_next(Clock::time_point now) {
        // next_ is advanced before the attempt, so an attempt that fails later in
        // finish_connecting goes on with the following address; for example, with two addresses
        // where the first is refused, the second is tried next.
        while (next_ < addresses_.size()) {
            const Address& address = addresses_[next_++];
            Socket socket(::socket(address.family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0),
                          &before_close);
            if (!socket.is_open()) {
                last_error_ = errno;
                continue;
            }
            const int rc = ::connect(socket.fd(), address.data(), address.length);
            // EINPROGRESS is the normal answer of a non-blocking connect, and after EINTR the
            // connection still goes on in the background; both wait for writability.
            if (rc != 0 && errno != EINPROGRESS && errno != EINTR) {
                last_error_ = errno;
                continue;
            }
            socket_ = std::move(socket);
            return;
        }
        // The message carries the error of the last address tried, or EADDRNOTAVAIL if no attempt
        // recorded one.
        throw ConnectionError("cannot connect to " + where_ + ": " +
                              std::generic_category().message(last_error_));
        (void)now;
    }

    void finish_connecting(Clock::time_point now) {
        // A zero timeout makes poll a readiness check that never blocks; not yet writable only
        // checks the deadline.
        pollfd p{socket_.fd(), POLLOUT, 0};
        if (::poll(&p, 1, 0) <= 0) {
            check_connect_deadline(now);
            return;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // SO_ERROR holds the outcome of the connect; a failed address is closed and the next one
        // is tried under the same connect deadline.
        if (::getsockopt(socket_.fd(), SOL_SOCKET, SO_ERROR, &error, &size) < 0) error = errno;
        if (error != 0) {
            last_error_ = error;
            socket_.close();
            connect_next(now);
            return;
        }
        // Lines are small and answered one by one: send each at once.
        const int on = 1;
        ::setsockopt(socket_.fd(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // Without TLS the stream is usable as soon as the TCP connection stands.
        if (!tls_options_) {
            phase_ = Phase::open;
            return;
        }
        tls_ = std::make_unique<TlsChannel>(socket_.fd(), *tls_options_, host_, where_);
        // The handshake limit starts when the TCP connection is made, and the first step is tried
        // at once rather than waiting for readiness.
        handshake_deadline_ = now + seconds(limits_.tls_handshake);
        phase_ = Phase::handshaking;
        shake_hands(now);
    }

    void shake_hands(Clock::time_point now) {
        // want_ is kept so that wants_read() and wants_write() tell the carrier which readiness
        // the next step needs.
        want_ = tls_->handshake();
        if (want_ == TlsChannel::Want::nothing) {
            phase_ = Phase::open;
            return;
        }
        // The deadline is checked only after a step that did not finish, so a handshake completing
        // at the deadline still succeeds.
        if (now >= handshake_deadline_) {
            throw TimeoutError("cannot connect to " + where_ +
                               ": the TLS handshake did not finish in time");
        }
    }

    std::string host_;
    std::uint16_t port_;
    std::string where_;
    std::optional<TlsOptions> tls_options_;
    TimeLimits limits_;
    Resolver resolver_;
    Phase phase_ = Phase::idle;
    Clock::time_point connect_deadline_{};
    Clock::time_point handshake_deadline_{};
    std::vector<Address> addresses_;
    std::size_t next_ = 0;
    int last_error_ = EADDRNOTAVAIL;
    Socket socket_;
    std::unique_ptr<TlsChannel> tls_;
    TlsChannel::Want want_ = TlsChannel::Want::nothing;
    bool write_wants_read_ = false;
};

}  // namespace

// Builds a transport that does nothing until start() is called.
std::unique_ptr<Transport> make_transport(const std::string& host, std::uint16_t port,
                                          const std::optional<TlsOptions>& tls,
                                          const TimeLimits& limits,
                                          const ResolverOptions& resolver) {
    return std::make_unique<SocketTransport>(host, port, tls, limits, resolver);
}

}  // namespace tt::detail
