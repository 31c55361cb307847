#include "link.hpp"

#include "tt/errors.hpp"

namespace tt::detail {

void Link::open(std::unique_ptr<Connection> connection) {
    // A keep-alive thread of an earlier login may be writing to the old connection.
    const std::lock_guard send(send_lock_);
    const std::lock_guard lifetime(lifetime_lock_);
    con = std::move(connection);
    const std::lock_guard failure(failure_lock_);
    failure_ = nullptr;
}

bool Link::send(std::string_view line, double seconds) {
    const std::lock_guard lock(send_lock_);
    if (given_up_) return true;
    if (!con) return false;
    try {
        con->write_line(line, deadline_after(seconds));
    } catch (const Error&) {
        {
            const std::lock_guard failure(failure_lock_);
            if (!failure_) failure_ = std::current_exception();
        }
        // A line cut off in the middle would garble every line after it: nothing more goes out.
        con->shutdown();
        throw;
    }
    return true;
}

void Link::shut_down() noexcept {
    const std::lock_guard lifetime(lifetime_lock_);
    if (con) con->shutdown();
}

void Link::release() noexcept {
    const std::lock_guard send(send_lock_);
    const std::lock_guard lifetime(lifetime_lock_);
    if (con) con->close();
}

std::exception_ptr Link::failure() const {
    const std::lock_guard lock(failure_lock_);
    return failure_;
}

}  // namespace tt::detail
