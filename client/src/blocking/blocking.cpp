#include "blocking.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <system_error>
#include <vector>

#include "tt/errors.hpp"

namespace tt::detail {
namespace {

using Clock = Client::Clock;

// Milliseconds for poll() until `until`, rounded up so that a wait never ends early.
int poll_timeout(std::optional<Clock::time_point> until) {
    if (!until) return -1;
    const auto left = *until - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
}

}  // namespace

Blocking::Blocking(Client& core)
    : core_(core),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      pump_wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wake_fd_ < 0 || pump_wake_fd_ < 0) {
        const int error = errno;
        if (wake_fd_ >= 0) ::close(wake_fd_);
        if (pump_wake_fd_ >= 0) ::close(pump_wake_fd_);
        throw std::system_error(error, std::generic_category(), "eventfd");
    }
}

Blocking::~Blocking() {
    stop_pump();
    ::close(wake_fd_);
    ::close(pump_wake_fd_);
}

void Blocking::wake() const noexcept {
    const std::uint64_t one = 1;
    // A full counter means that a wake-up is pending anyway: what a write answers is of no use.
    for (const int fd : {wake_fd_, pump_wake_fd_}) {
        [[maybe_unused]] const ssize_t written = ::write(fd, &one, sizeof one);
    }
}

Blocking::Ready Blocking::wait(const Client::Io& io, bool read,
                               std::optional<Clock::time_point> until, bool pump,
                               std::span<Extra> extra) const {
    const int woken_by = pump ? pump_wake_fd_ : wake_fd_;
    // Each thread keeps its own storage, so that a wait takes no allocation once it has waited
    // for as many descriptors.
    thread_local std::vector<pollfd> fds;
    fds.clear();
    fds.push_back({woken_by, POLLIN, 0});
    for (const auto& watch : io.watches) {
        short events = 0;
        if (read && watch.read) events |= POLLIN;
        if (watch.write) events |= POLLOUT;
        fds.push_back({watch.fd, events, 0});
    }
    const std::size_t core_end = fds.size();
    for (const auto& own : extra) {
        fds.push_back({own.fd, POLLIN, 0});
    }
    Ready ready;
    for (;;) {
        const int rc = ::poll(fds.data(), fds.size(), poll_timeout(until));
        if (rc >= 0) break;
        if (errno != EINTR) throw ConnectionError(std::generic_category().message(errno));
    }
    if (fds[0].revents != 0) {
        std::uint64_t counter = 0;
        [[maybe_unused]] const ssize_t taken = ::read(woken_by, &counter, sizeof counter);
        ready.woken = true;
    }
    // An error or a hang-up is for a read or a write to tell.
    for (std::size_t i = 1; i < core_end; ++i) {
        const int got = fds[i].revents;
        if ((got & (POLLIN | POLLERR | POLLHUP)) != 0) ready.readable = true;
        if ((got & POLLOUT) != 0) ready.writable = true;
    }
    for (std::size_t i = 0; i < extra.size(); ++i) {
        extra[i].readable = fds[core_end + i].revents != 0;
    }
    ready.timed_out = until && Clock::now() >= *until;
    return ready;
}

Blocking::Ready Blocking::turn(Hold& guard, bool read, std::optional<Clock::time_point> until,
                               std::span<Extra> extra) {
    const Client::Io io = core_.io();
    auto wake_at = io.deadline;
    if (until && (!wake_at || *until < *wake_at)) wake_at = until;
    // What io() lists is copied here, under the lock: another thread may call into the core
    // while this one waits.
    thread_local std::vector<Client::Watch> watches;
    watches.assign(io.watches.begin(), io.watches.end());
    Ready ready;
    guard.release();
    try {
        ready = wait({watches, io.deadline}, read, wake_at, false, extra);
    } catch (...) {
        guard.take();
        throw;
    }
    guard.take();
    const auto now = Clock::now();
    if (ready.readable || ready.writable || (io.deadline && now >= *io.deadline)) {
        core_.handle_io(now);
    }
    return ready;
}

void Blocking::start_pump() {
    const std::lock_guard guard(lock);
    if (pump_thread_.joinable() || stopping_) return;
    pump_thread_ = std::thread([this] { pump(); });
}

void Blocking::stop_pump() {
    {
        const std::lock_guard guard(lock);
        stopping_ = true;
    }
    changed_.notify_all();
    wake();
    if (pump_thread_.joinable()) pump_thread_.join();
}

void Blocking::enter_loop() {
    {
        const std::lock_guard guard(lock);
        in_loop_ = true;
    }
    loop_thread = std::this_thread::get_id();
    wake();  // the pump looks again, and gives way
}

void Blocking::leave_loop() {
    loop_thread = std::thread::id{};
    {
        const std::lock_guard guard(lock);
        in_loop_ = false;
    }
    changed_.notify_all();
}

void Blocking::pump() {
    pump_id_ = std::this_thread::get_id();
    std::unique_lock guard(lock);
    for (;;) {
        changed_.wait(guard, [this] { return stopping_ || !in_loop_; });
        if (stopping_) return;
        const auto status = core_.status();
        if (status == Client::Status::closed) {
            changed_.wait(guard, [this] { return stopping_; });
            return;
        }
        const Client::Io io = core_.io();
        const auto deadline = io.deadline;
        Ready ready;
        // Reads are the loop's; the pump waits to write, for its timers, or to be woken (a
        // paused core asks to read only for a TLS write that waits for the server's record).
        // The descriptors are copied before the lock is let go.
        thread_local std::vector<Client::Watch> watches;
        watches.assign(io.watches.begin(), io.watches.end());
        guard.unlock();
        try {
            ready = wait({watches, deadline}, true, deadline, true);
        } catch (const Error&) {
            ready.timed_out = true;
        }
        guard.lock();
        if (stopping_ || in_loop_ || core_.status() == Client::Status::closed) continue;
        if (give_up.load()) {
            core_.disconnect();
            continue;
        }
        try {
            core_.handle_io(Clock::now());
        } catch (...) {
            // The program's code is not called from here: what fails is the connection, and
            // the core has ended it. The next event loop tells its caller.
        }
    }
}

}  // namespace tt::detail
