// An echo bot on a poll() loop: one thread, the client's own timers, SIGINT and SIGTERM through
// a signalfd.
//
//     TT_PASSWORD=secret example_echo_poll 127.0.0.1 10333 bot "Echo Bot" /Lobby/
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <vector>

#include "echo_bot.hpp"
#include "tt/client.hpp"

namespace {

// Milliseconds until `deadline`, rounded up so that the loop never wakes before it; -1: none.
int poll_timeout(const std::optional<tt::Client::Clock::time_point>& deadline) {
    if (!deadline) return -1;
    using namespace std::chrono;
    constexpr long long DAY = 86'400'000;  // a wait never longer than a day: the loop looks again
    const long long left = ceil<milliseconds>(*deadline - tt::Client::Clock::now()).count();
    return static_cast<int>(std::clamp(left, 0LL, DAY));
}

// Waits for what the client asks for and for the stop signals, and tells the client.
int run(const echo::Settings& settings, int signals) {
    tt::Client client(settings.host, settings.port, settings.tls);
    echo::EchoBot bot(client, settings);
    bot.start();
    std::vector<pollfd> fds;
    while (client.status() != tt::Client::Status::closed) {
        const tt::Client::Io io = client.io();
        fds.assign({{signals, POLLIN, 0}});
        for (const auto& watch : io.watches) {
            fds.push_back(
                {watch.fd,
                 static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0)), 0});
        }
        const int ready = poll(fds.data(), fds.size(), poll_timeout(io.deadline));
        if (ready < 0 && errno != EINTR) {
            std::perror("poll");
            return 1;
        }
        if ((fds[0].revents & POLLIN) != 0) {
            signalfd_siginfo info;
            while (read(signals, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
            }
            bot.stop();
        } else if (ready > 0 || (io.deadline && tt::Client::Clock::now() >= *io.deadline)) {
            // One call takes whatever is due: reads, writes and timers.
            client.handle_io();
        }
    }
    return bot.status();
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = echo::settings_from(argc, argv);
    if (!settings) return 2;

    // The stop signals arrive as readable data on a descriptor, in the loop like the rest.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    const int signals = signalfd(-1, &stop_signals, SFD_NONBLOCK | SFD_CLOEXEC);
    if (signals < 0) {
        std::perror("signalfd");
        return 1;
    }

    const int status = [&] {
        try {
            return run(*settings, signals);
        } catch (const std::exception& e) {  // a failure of the library or of the loop
            std::fprintf(stderr, "%s\n", e.what());
            return 1;
        }
    }();
    close(signals);
    return status;
}
