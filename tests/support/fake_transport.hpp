// A client core over a transport of the test's: bytes in and out by hand, times by hand.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/transport.hpp"
#include "tt/core.hpp"

namespace tt::test {

/// The server's side of a connection that a test writes and reads by hand: what the server
/// says waits in `incoming` until the client reads it; what the client writes lands in
/// `written`, up to `room` bytes at a time.
class FakeTransport final : public detail::Transport {
  public:
    void start(detail::Clock::time_point) override { started = true; }
    bool advance(detail::Clock::time_point) override { return opens; }
    [[nodiscard]] int fd() const noexcept override { return -1; }
    [[nodiscard]] std::uint64_t generation() const noexcept override { return 1; }
    [[nodiscard]] bool wants_read() const noexcept override { return false; }
    [[nodiscard]] bool wants_write() const noexcept override { return false; }
    [[nodiscard]] std::optional<detail::Clock::time_point> deadline() const noexcept override {
        return std::nullopt;
    }
    std::optional<std::size_t> read(std::span<char> into) override {
        if (incoming.empty()) {
            if (closed_by_server) return 0;
            return std::nullopt;
        }
        const std::size_t n = std::min(into.size(), incoming.size());
        incoming.copy(into.data(), n);
        incoming.erase(0, n);
        return n;
    }
    std::size_t write(std::string_view bytes) override {
        const std::size_t n = std::min(bytes.size(), room);
        written.append(bytes.substr(0, n));
        return n;
    }
    void finish() noexcept override { finished = true; }
    void close() noexcept override { closed = true; }

    /// The lines written since the last call, without their CR LF.
    std::vector<std::string> take_lines() {
        std::vector<std::string> lines;
        for (std::size_t end; (end = written.find("\r\n")) != std::string::npos;) {
            lines.push_back(written.substr(0, end));
            written.erase(0, end + 2);
        }
        return lines;
    }

    bool opens = true;
    bool started = false;
    bool finished = false;
    bool closed = false;
    bool closed_by_server = false;
    std::size_t room = std::string::npos;
    std::string incoming;
    std::string written;
};

}  // namespace tt::test

namespace tt::detail {

/// Makes cores over a transport of the test's.
class ClientTest {
  public:
    static std::unique_ptr<Client> make(std::unique_ptr<Transport> transport) {
        return std::unique_ptr<Client>(new Client("server.test", 10333, std::move(transport)));
    }
    /// The core reads its time from `clock` where nobody tells it the time.
    static void use_clock(Client& client, std::function<Client::Clock::time_point()> clock) {
        client.use_clock(std::move(clock));
    }
};

}  // namespace tt::detail
