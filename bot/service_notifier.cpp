#include "service_notifier.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>

namespace heckler {
namespace {

// The unsigned decimal number that all of `text` is, if it is one.
std::optional<std::uint64_t> number(const char* text) {
    if (text == nullptr) return std::nullopt;
    const std::string_view digits(text);
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) {
        return std::nullopt;
    }
    return value;
}

// The socket address that NOTIFY_SOCKET names, as bytes: an absolute path, or an abstract
// name after '@'. Empty for anything else.
std::string socket_address(std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (name.size() < 2 || (name[0] != '/' && name[0] != '@') ||
        name.size() > sizeof address.sun_path) {
        return {};
    }
    std::memcpy(address.sun_path, name.data(), name.size());
    if (name[0] == '@') address.sun_path[0] = '\0';
    // A path ends at its NUL; an abstract name is exactly as long as given.
    const std::size_t length =
        offsetof(sockaddr_un, sun_path) + name.size() + (name[0] == '/' ? 1 : 0);
    return {reinterpret_cast<const char*>(&address), std::min(length, sizeof address)};
}

}  // namespace

ServiceNotifier::ServiceNotifier()
    : ServiceNotifier([](const char* name) {
          return std::getenv(name);  // NOLINT(concurrency-mt-unsafe): nothing sets any
      }) {}

ServiceNotifier::ServiceNotifier(const std::function<const char*(const char*)>& getenv) {
    const char* socket = getenv("NOTIFY_SOCKET");
    if (socket == nullptr) return;
    address_ = socket_address(socket);
    if (address_.empty()) return;
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    const auto usec = number(getenv("WATCHDOG_USEC"));
    const auto pid = number(getenv("WATCHDOG_PID"));
    if (usec && *usec > 0 && (!pid || *pid == static_cast<std::uint64_t>(::getpid()))) {
        ping_interval_ = std::chrono::microseconds(*usec / 2);
    }
}

ServiceNotifier::~ServiceNotifier() {
    if (fd_ >= 0) ::close(fd_);
}

void ServiceNotifier::transmit(std::string_view message) const {
    ::sendto(fd_, message.data(), message.size(), MSG_NOSIGNAL | MSG_DONTWAIT,
             reinterpret_cast<const sockaddr*>(address_.data()),
             static_cast<socklen_t>(address_.size()));
}

void ServiceNotifier::send(std::string message, Clock::time_point now) {
    if (ping_interval_) {
        message += "\nWATCHDOG=1";
        last_ping_ = now;
    }
    transmit(message);
}

std::string ServiceNotifier::status_line(std::string_view text) {
    std::string line = "STATUS=";
    // A line break would start an assignment of its own: text from a server must not.
    std::ranges::transform(text, std::back_inserter(line), [](char c) {
        return static_cast<unsigned char>(c) < ' ' || c == '\x7f' ? ' ' : c;
    });
    return line;
}

void ServiceNotifier::status(std::string_view text, Clock::time_point now) {
    if (fd_ < 0) return;
    send(status_line(text), now);
}

void ServiceNotifier::ready(std::string_view text, Clock::time_point now) {
    if (fd_ < 0) return;
    send((ready_ ? "" : "READY=1\n") + status_line(text), now);
    ready_ = true;
}

void ServiceNotifier::alive(Clock::time_point now) {
    if (fd_ < 0 || !ping_interval_) return;
    // Checked at least every half interval (wait_limit()), a ping due by half an interval
    // goes out within the whole one.
    if (last_ping_ && now - *last_ping_ < *ping_interval_ / 2) return;
    transmit("WATCHDOG=1");
    last_ping_ = now;
}

double ServiceNotifier::wait_limit(double longest) const {
    if (fd_ < 0 || !ping_interval_) return longest;
    return std::min(longest, std::chrono::duration<double>(*ping_interval_ / 2).count());
}

void ServiceNotifier::stopping() {
    if (fd_ < 0) return;
    transmit("STOPPING=1");
}

bool ServiceNotifier::sleep_for(common::StopSignals& signals,
                                std::chrono::duration<double> seconds) {
    const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(seconds);
    for (;;) {
        const auto now = Clock::now();
        alive(now);
        if (now >= until) return !signals.requested();
        const double left = std::chrono::duration<double>(until - now).count();
        if (!signals.sleep_for(std::chrono::duration<double>(wait_limit(left)))) return false;
    }
}

}  // namespace heckler
