// Resolver: host name to addresses without ever waiting, driven from the caller's event loop.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "clock.hpp"
#include "dns_message.hpp"
#include "resolver_config.hpp"
#include "socket.hpp"

namespace tt::detail {

/// Resolves one host name to its addresses without ever blocking and without threads. Numeric
/// addresses and names in the hosts file are answered at once; other names are asked of the
/// name servers over one UDP socket, A and AAAA at once, each server in turn with the
/// configured timeout, for the configured rounds, through the search names that `ndots` gives.
/// Answers over TCP are not asked for: a truncated answer without addresses counts as a failure
/// of that server. The socket closes with the resolver.
class Resolver {
  public:
    /// With `before_close` (see Socket), which must outlive the resolver.
    explicit Resolver(ResolverConfig config, const BeforeClose* before_close = nullptr);

    /// Starts resolving `host` (what was going on before is dropped). Addresses come with
    /// `port`. May be done at once: a numeric address, a name of the hosts file, or a host
    /// that cannot be a DNS name.
    void start(std::string_view host, std::uint16_t port, Clock::time_point now);

    [[nodiscard]] bool done() const noexcept { return done_; }
    /// The socket to wait on for reading, -1 when none. It may change with every call.
    [[nodiscard]] int fd() const noexcept { return socket_.fd(); }
    /// When on_timer() is due; nothing when no query waits.
    [[nodiscard]] std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }

    /// Reads every answer waiting on fd(); never blocks.
    void on_readable(Clock::time_point now);
    /// Past the deadline, the queries that wait go to the next server, or the next round.
    void on_timer(Clock::time_point now);

    /// Once done: IPv6 addresses before IPv4 ones, each family in the order given, no
    /// duplicates, ports set. Empty on failure.
    [[nodiscard]] const std::vector<Address>& addresses() const noexcept { return addresses_; }
    /// Once done without addresses: why, in a few plain words.
    [[nodiscard]] const std::string& failure() const noexcept { return failure_; }

    /// Stops: closes the socket, drops the deadline; done() stays false.
    void cancel() noexcept;

  private:
    struct Query {
        std::uint16_t type;
        std::uint16_t id = 0;
        bool answered = false;
    };

    // Asks the current name of the server of the current try, past servers that cannot be
    // asked; gives up once no try is left.
    void ask(Clock::time_point now);
    // Opens a socket to `server` and sends the queries that wait: false, and why in
    // last_error_, when that fails.
    bool send_queries(const Address& server);
    void handle(std::span<const std::uint8_t> packet, Clock::time_point now);
    void server_failed(std::string_view why, Clock::time_point now);
    // Asks the next search name, or fails once none is left.
    void next_name(Clock::time_point now);
    void ask_name(Clock::time_point now);
    void give_up();
    void succeed(std::vector<Address> found);
    void fail(std::string why);
    [[nodiscard]] const Address& server() const;

    ResolverConfig config_;
    const BeforeClose* before_close_;
    std::uint16_t port_ = 0;
    std::vector<std::string> names_;  // wire form, in the order they are tried
    std::size_t name_ = 0;
    std::size_t try_ = 0;  // round * servers + server
    std::array<Query, 2> queries_{{{.type = TYPE_AAAA}, {.type = TYPE_A}}};
    std::vector<Address> found_;     // for the current name
    bool some_name_exists_ = false;  // a name was there, without addresses
    std::string last_error_;         // of the current name
    std::uint64_t asked_ = 0;        // counts every change of socket or name
    Socket socket_;
    std::optional<Clock::time_point> deadline_;
    bool done_ = false;
    std::vector<Address> addresses_;
    std::string failure_;
};

}  // namespace tt::detail
