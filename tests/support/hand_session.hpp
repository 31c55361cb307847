// A session whose stream a test plays by hand: bytes in, bytes out and times, with no socket.
#pragma once

#include <algorithm>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tt/session.hpp"

namespace tt::test {

/// The server's side of a session's stream: what the server says is fed to the session at a
/// time the test gives; what the session writes lands in `written`, up to `room` bytes a call.
class HandSession {
  public:
    using Clock = Session::Clock;

    explicit HandSession(std::string where = "server.test port 10333")
        : session(std::move(where)) {}

    // After every step, as a loop would: the timers that are due by `at` run, and what the
    // session has to write is written.

    /// The session is started, and its stream open at `at`.
    void open(Session::OnDone on_welcome, Clock::time_point at) {
        session.start(std::move(on_welcome));
        session.handle_open(at);
        this->at(at);
    }
    /// The server says `bytes` at `at`.
    void says(std::string_view bytes, Clock::time_point at) {
        session.handle_input(bytes, at);
        this->at(at);
    }
    /// The server closes the stream at `at`.
    void closes(Clock::time_point at) {
        session.handle_input_end(at);
        this->at(at);
    }
    /// The time is `at` (after a command of the test's, say): the timers that are due run.
    void at(Clock::time_point at) {
        if (const auto due = session.poll_timeout(); due && at >= *due) session.handle_timeout(at);
        drain(at);
    }
    /// Writes what the session has to write, `room` bytes at most a call.
    void drain(Clock::time_point at) {
        for (std::string_view out = session.poll_output(); !out.empty() && room > 0;
             out = session.poll_output()) {
            const std::size_t n = std::min(out.size(), room);
            written.append(out.substr(0, n));
            session.handle_written(n, at);
            if (n < out.size()) break;
        }
    }

    /// The lines written since the last call, without their CR LF.
    std::vector<std::string> take_lines() {
        std::vector<std::string> lines;
        for (std::size_t end; (end = written.find("\r\n")) != std::string::npos;) {
            lines.push_back(written.substr(0, end));
            written.erase(0, end + 2);
        }
        return lines;
    }

    Session session;
    std::size_t room = std::string::npos;
    std::string written;
};

}  // namespace tt::test
