// Resolver: host name to addresses without ever waiting, driven from the caller's event loop.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"
#include "clock.hpp"
#include "socket.hpp"

struct ares_channeldata;
struct ares_addrinfo;

namespace tt::detail {

/// How the resolver asks. What is left unset is the system's: resolv.conf for the name servers,
/// search domains, ndots, time-outs and tries, and /etc/hosts before any name server.
struct ResolverOptions {
    /// The name servers to ask instead of the system's, in this order, each at its own port.
    std::vector<Address> nameservers;
    /// The search domains instead of resolv.conf's (an empty list: none).
    std::optional<std::vector<std::string>> search;
    /// A name with at least this many dots is tried as given before the search domains.
    std::optional<int> ndots;
    /// How long the first query to a server waits before it is sent again.
    std::optional<std::chrono::milliseconds> timeout;
    /// How many times each query is sent over all the servers.
    std::optional<int> tries;
    /// The hosts file is the one that CARES_HOSTS names in the environment, not /etc/hosts.
    bool hosts_from_environment = false;
};

/// Resolves one host name to its addresses through c-ares, without ever blocking and without
/// threads. Numeric addresses (an IPv6 scope included) are answered at once; names go to the
/// hosts file, then to the name servers (A and AAAA, over TCP when an answer comes truncated).
/// The sockets that c-ares opens are watched through one epoll descriptor, fd(), which becomes
/// readable when any of them is ready; it closes with the resolver.
class Resolver {
  public:
    /// With `before_close` (see Socket), which must outlive the resolver: told before fd()
    /// closes.
    explicit Resolver(ResolverOptions options = {}, const BeforeClose* before_close = nullptr);
    ~Resolver();
    Resolver(const Resolver&) = delete;
    Resolver& operator=(const Resolver&) = delete;

    /// Starts resolving `host` (what was going on before is dropped). Addresses come with
    /// `port`. May be done at once: a numeric address, a name of the hosts file, a host that
    /// cannot be a DNS name, or a configuration that c-ares cannot use.
    void start(std::string_view host, std::uint16_t port, Clock::time_point now);

    [[nodiscard]] bool done() const noexcept { return done_; }
    /// The descriptor to wait on for reading, -1 when none.
    [[nodiscard]] int fd() const noexcept { return epoll_.fd(); }
    /// When on_timer() is due; nothing when no query waits.
    [[nodiscard]] std::optional<Clock::time_point> deadline() const noexcept { return deadline_; }

    /// Handles every socket that is ready now; never blocks.
    void on_readable(Clock::time_point now);
    /// Past the deadline: the queries that wait are sent again, or fail.
    void on_timer(Clock::time_point now);

    /// Once done: the addresses in the order to try them (RFC 6724, as c-ares sorts them), no
    /// duplicates, ports set. Empty on failure.
    [[nodiscard]] const std::vector<Address>& addresses() const noexcept { return addresses_; }
    /// Once done without addresses: why, in a few plain words.
    [[nodiscard]] const std::string& failure() const noexcept { return failure_; }

    /// Stops: closes every socket, drops the deadline; done() stays false.
    void cancel() noexcept;

  private:
    static void on_socket(void* self, int fd, int readable, int writable);
    static void on_answer(void* self, int status, int timeouts, ares_addrinfo* result);

    // Tells c-ares what time it is, then lets it read and write what is ready; ends the
    // channel once the answer is in.
    void process(Clock::time_point now, bool sockets);
    // These two only keep the outcome: they may run inside a call of c-ares, which must not
    // end the channel under itself.
    void succeed(std::vector<Address> found);
    void fail(std::string why);
    // Closes the channel and its sockets.
    void close() noexcept;

    ResolverOptions options_;
    std::uint16_t port_ = 0;
    ares_channeldata* channel_ = nullptr;
    const BeforeClose* before_close_;
    Socket epoll_;
    std::optional<Clock::time_point> deadline_;
    bool done_ = false;
    std::vector<Address> addresses_;
    std::string failure_;
};

}  // namespace tt::detail
