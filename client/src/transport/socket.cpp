#include "socket.hpp"

#include <sys/socket.h>
#include <unistd.h>

namespace tt::detail {

Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        close();
        fd_ = std::exchange(other.fd_, -1);
        before_close_ = other.before_close_;
    }
    return *this;
}

void Socket::finish() const noexcept {
    if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

void Socket::close() noexcept {
    if (fd_ < 0) return;
    if (before_close_ != nullptr && *before_close_) {
        try {
            (*before_close_)(fd_);
        } catch (...) {
            // The descriptor closes either way; a loop that failed to let go hears no more.
        }
    }
    ::close(std::exchange(fd_, -1));
}

}  // namespace tt::detail
