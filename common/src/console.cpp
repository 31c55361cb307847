#include "common/console.hpp"

#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>

#include "tt/codec.hpp"

namespace common {

namespace {

constexpr std::size_t READ_CHUNK = 4096;

// Terminal echo off for the life of the object. A signal that ends the program meanwhile
// puts the terminal back first, so that an interrupted password prompt does not leave the
// user's shell without echo.
class EchoOff {
  public:
    explicit EchoOff(int fd) {
        if (::isatty(fd) == 0 || ::tcgetattr(fd, &saved_) != 0) return;
        termios quiet = saved_;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        quiet.c_lflag |= ECHONL;  // the Enter key still moves to the next line
        restore_fd_ = fd;
        restore_to_ = saved_;
        for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
            struct sigaction action {};
            action.sa_handler = &EchoOff::on_signal;
            sigemptyset(&action.sa_mask);
            ::sigaction(SIGNALS[i], &action, &previous_[i]);
        }
        active_ = ::tcsetattr(fd, TCSANOW, &quiet) == 0;
        fd_ = fd;
    }
    ~EchoOff() {
        if (fd_ < 0) return;
        if (active_) ::tcsetattr(fd_, TCSANOW, &saved_);
        for (std::size_t i = 0; i < SIGNALS.size(); ++i) {
            ::sigaction(SIGNALS[i], &previous_[i], nullptr);
        }
        restore_fd_ = -1;
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    static constexpr std::array<int, 4> SIGNALS{SIGINT, SIGTERM, SIGHUP, SIGQUIT};

    static void on_signal(int sig) {
        if (restore_fd_ >= 0) ::tcsetattr(restore_fd_, TCSANOW, &restore_to_);
        ::signal(sig, SIG_DFL);
        ::raise(sig);
    }

    static inline volatile sig_atomic_t restore_fd_ = -1;
    static inline termios restore_to_{};

    int fd_ = -1;
    bool active_ = false;
    termios saved_{};
    std::array<struct sigaction, SIGNALS.size()> previous_{};
};

}  // namespace

std::string Console::ask(std::string_view prompt) {
    return read_answer(prompt);
}

std::string Console::ask_secret(std::string_view prompt) {
    const EchoOff quiet(in_);  // before the prompt: an answer typed at once is not echoed
    return read_answer(prompt);
}

std::string Console::read_answer(std::string_view prompt) {
    out_ << prompt << std::flush;
    std::size_t end = buffer_.find('\n');
    while (end == std::string::npos && !ended_) {
        const std::size_t old_size = buffer_.size();
        if (buffer_.capacity() < old_size + READ_CHUNK) {
            // Grow by hand so that the old storage, which may hold part of a secret, is wiped.
            std::string bigger;
            bigger.reserve(2 * (old_size + READ_CHUNK));
            bigger.assign(buffer_);
            wipe(buffer_);
            buffer_.swap(bigger);
        }
        wait_for_input();
        buffer_.resize(old_size + READ_CHUNK);
        const ssize_t got = ::read(in_, buffer_.data() + old_size, READ_CHUNK);
        buffer_.resize(old_size + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (got < 0 && errno == EINTR) continue;
        // A read error (such as a terminal that has gone away) ends the input like EOF.
        if (got <= 0) ended_ = true;
        end = buffer_.find('\n', old_size);
    }
    if (end == std::string::npos && buffer_.empty()) {
        throw EndOfInput("end of input at the prompt \"" + std::string(prompt) + "\"");
    }
    // A last line without its line end still counts as an answer.
    const std::size_t taken = end == std::string::npos ? buffer_.size() : end + 1;
    std::size_t length = end == std::string::npos ? buffer_.size() : end;
    if (end != std::string::npos && length > 0 && buffer_[length - 1] == '\r') --length;
    std::string answer(buffer_.data(), length);
    std::fill_n(buffer_.begin(), taken, '\0');
    buffer_.erase(0, taken);
    return answer;
}

void Console::wait_for_input() const {
    if (stop_ < 0) return;
    pollfd fds[2] = {{in_, POLLIN, 0}, {stop_, POLLIN, 0}};
    while (::poll(fds, 2, -1) < 0) {
        if (errno != EINTR) return;  // the read that follows reports what is wrong
    }
    if (fds[1].revents != 0) throw Interrupted("stopped at the prompt");
}

void Console::wipe(std::string& text) noexcept {
    volatile char* p = text.data();
    for (std::size_t i = 0; i < text.size(); ++i) {
        p[i] = '\0';
    }
    text.clear();
}

std::optional<std::uint16_t> parse_port(std::string_view answer) noexcept {
    const auto blank = [](char c) { return c == ' ' || c == '\t'; };
    while (!answer.empty() && blank(answer.front())) {
        answer.remove_prefix(1);
    }
    while (!answer.empty() && blank(answer.back())) {
        answer.remove_suffix(1);
    }
    if (answer.empty()) return std::nullopt;
    unsigned long value = 0;
    for (const char c : answer) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > 65535) return std::nullopt;
    }
    if (value == 0) return std::nullopt;
    return static_cast<std::uint16_t>(value);
}

std::string secret_to_wire(std::string_view plain) {
    std::string wire;
    wire.reserve(2 * plain.size());  // the most that escaping can need
    for (const char c : plain) {
        wire += tt::to_wire(std::string_view(&c, 1));
    }
    return wire;
}

}  // namespace common
