#include "socket.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <memory>
#include <system_error>
#include <utility>

#include "tt/errors.hpp"

namespace tt::detail {
namespace {

// Longer waits than this are waits without practical end, and stay clear of clock overflow.
constexpr double LONGEST_WAIT_SECONDS = 1e8;

[[noreturn]] void throw_errno(int error) {
    throw std::system_error(error, std::generic_category());
}

// Milliseconds for poll() until `deadline`, rounded up so that a wait never ends early.
int poll_timeout(Deadline deadline) {
    if (!deadline) return -1;
    const auto left = *deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

// Waits for `events` on `fd` until `deadline`: true when one came (or an error or hang-up).
bool wait_for(int fd, short events, Deadline deadline) {
    pollfd p{fd, events, 0};
    for (;;) {
        const int rc = ::poll(&p, 1, poll_timeout(deadline));
        if (rc > 0) return true;
        if (rc == 0) {
            // poll() may wake a moment early; only a passed deadline is a time-out.
            if (!deadline || Clock::now() >= *deadline) return false;
        } else if (errno != EINTR) {
            throw_errno(errno);
        }
    }
}

// Connects `fd`, finishing a connect that a signal interrupted.
int connect_fd(int fd, const sockaddr* address, socklen_t length) {
    if (::connect(fd, address, length) == 0) return 0;
    if (errno != EINTR) return errno;
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) < 0) return errno;
    return error;
}

}  // namespace

Deadline deadline_after(std::optional<double> seconds) {
    if (!seconds) return std::nullopt;
    const double s = *seconds > 0 ? std::min(*seconds, LONGEST_WAIT_SECONDS) : 0.0;
    return Clock::now() +
           std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

Socket Socket::connect_tcp(const std::string& host, std::uint16_t port) {
    const std::string where = host + " port " + std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(port);
    if (const int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        const std::string reason =
            rc == EAI_SYSTEM ? std::generic_category().message(errno) : ::gai_strerror(rc);
        throw ConnectionError("cannot resolve " + where + ": " + reason);
    }
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
    int error = EADDRNOTAVAIL;
    for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
        Socket socket(::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol));
        if (!socket.is_open()) {
            error = errno;
            continue;
        }
        error = connect_fd(socket.fd_, a->ai_addr, a->ai_addrlen);
        if (error != 0) continue;
        // Lines are small and answered one by one: send each at once.
        const int on = 1;
        ::setsockopt(socket.fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        // From here on every wait is a poll() with a deadline.
        ::fcntl(socket.fd_, F_SETFL, ::fcntl(socket.fd_, F_GETFL) | O_NONBLOCK);
        return socket;
    }
    throw ConnectionError("cannot connect to " + where + ": " +
                          std::generic_category().message(error));
}

bool Socket::wait_readable(Deadline deadline) const {
    return wait_for(fd_, POLLIN, deadline);
}

bool Socket::wait_writable(Deadline deadline) const {
    return wait_for(fd_, POLLOUT, deadline);
}

std::optional<std::size_t> Socket::receive(std::span<char> into) const {
    for (;;) {
        const ssize_t n = ::recv(fd_, into.data(), into.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
        if (errno != EINTR) throw_errno(errno);
    }
}

bool Socket::send_all(std::string_view head, std::string_view tail, Deadline deadline) const {
    iovec parts[2] = {{const_cast<char*>(head.data()), head.size()},
                      {const_cast<char*>(tail.data()), tail.size()}};
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = 2;
    while (parts[0].iov_len + parts[1].iov_len > 0) {
        const ssize_t n = ::sendmsg(fd_, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno != EAGAIN && errno != EWOULDBLOCK) throw_errno(errno);
            if (!wait_writable(deadline)) return false;
            continue;
        }
        auto sent = static_cast<std::size_t>(n);
        for (auto& part : parts) {
            const std::size_t step = std::min(sent, part.iov_len);
            part.iov_base = static_cast<char*>(part.iov_base) + step;
            part.iov_len -= step;
            sent -= step;
        }
        // The finished part stays first with nothing left; the kernel skips it.
    }
    return true;
}

void Socket::shutdown() const noexcept {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::finish() const noexcept {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::close() noexcept {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

}  // namespace tt::detail
