// TcpStream: a Stream over a plain TCP socket.
#pragma once

#include "socket.hpp"
#include "stream.hpp"

namespace tt::detail {

/// The bytes of the protocol straight on the socket.
class TcpStream final : public Stream {
  public:
    explicit TcpStream(Socket socket) noexcept : socket_(std::move(socket)) {}

    bool wait_readable(Deadline deadline) override { return socket_.wait_readable(deadline); }
    std::optional<std::size_t> receive(std::span<char> into) override {
        return socket_.receive(into);
    }
    bool send_all(std::string_view head, std::string_view tail, Deadline deadline) override {
        return socket_.send_all(head, tail, deadline);
    }
    void shutdown() noexcept override { socket_.shutdown(); }
    void finish() noexcept override { socket_.finish(); }
    void close() noexcept override { socket_.close(); }

  private:
    Socket socket_;
};

}  // namespace tt::detail
