// A poll() loop over what a Client's io() asks for, for tests that drive a real Client.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <vector>

#include "time_scale.hpp"
#include "tt/client.hpp"

namespace tt::test {

/// One turn of a poll() loop over what io() asks for, waiting `most` at the longest.
inline void turn(Client& client, std::chrono::milliseconds most) {
    using Clock = Client::Clock;
    const auto io = client.io();
    std::vector<pollfd> fds;
    for (const auto& watch : io.watches) {
        fds.push_back({watch.fd,
                       static_cast<short>((watch.read ? POLLIN : 0) | (watch.write ? POLLOUT : 0)),
                       0});
    }
    auto wait = most;
    if (io.deadline) {
        wait = std::min(wait,
                        std::chrono::ceil<std::chrono::milliseconds>(*io.deadline - Clock::now()));
    }
    ::poll(fds.data(), fds.size(), static_cast<int>(std::max<long long>(0, wait.count())));
    client.handle_io(Clock::now());
}

/// Runs the loop until `done()` or until `ceiling` (scaled) has passed; answers `done()`.
inline bool run_until(Client& client, const std::function<bool()>& done,
                      std::chrono::milliseconds ceiling) {
    using Clock = Client::Clock;
    const auto deadline = Clock::now() + scaled(ceiling);
    while (!done() && Clock::now() < deadline) {
        turn(client, std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()));
    }
    return done();
}

}  // namespace tt::test
