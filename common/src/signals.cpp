#include "common/signals.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <system_error>

namespace common {
namespace {

// How long the program has to end by itself after a stop was requested.
constexpr time_t GRACE_SECONDS = 5;

sigset_t stop_set() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    return set;
}

}  // namespace

StopSignals::StopSignals() {
    const sigset_t set = stop_set();
    if (const int rc = ::pthread_sigmask(SIG_BLOCK, &set, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_sigmask");
    }
    if (::pipe2(pipe_, O_CLOEXEC) != 0) {
        throw std::system_error(errno, std::generic_category(), "pipe2");
    }
    thread_ = std::thread([this] { watch(); });
}

StopSignals::~StopSignals() {
    {
        const std::lock_guard lock(mutex_);
        closing_ = true;
    }
    // The watcher waits in sigwait(): a signal of the set, sent to it alone, wakes it.
    ::pthread_kill(thread_.native_handle(), SIGINT);
    thread_.join();
    ::close(pipe_[0]);
    ::close(pipe_[1]);
}

void StopSignals::on_stop(std::function<void()> action) {
    const std::lock_guard lock(mutex_);
    action_ = std::move(action);
}

bool StopSignals::sleep_for(std::chrono::duration<double> seconds) {
    std::unique_lock lock(mutex_);
    return !wake_.wait_for(lock, seconds, [this] { return requested_.load(); });
}

void StopSignals::watch() {
    const sigset_t set = stop_set();
    int signal = 0;
    while (::sigwait(&set, &signal) != 0) {
    }
    {
        const std::lock_guard lock(mutex_);
        if (closing_) return;
        requested_ = true;
        const char byte = 1;
        [[maybe_unused]] const auto n = ::write(pipe_[1], &byte, 1);
        wake_.notify_all();
        if (action_) action_();
    }
    // A second signal means it, and a program stuck where no request reaches it (a connect
    // that hangs, say) still ends.
    timespec grace{GRACE_SECONDS, 0};
    ::sigtimedwait(&set, nullptr, &grace);
    const std::lock_guard lock(mutex_);
    if (closing_) return;  // the destructor's wake-up: the program ended by itself
    std::_Exit(EXIT_SUCCESS);
}

}  // namespace common
