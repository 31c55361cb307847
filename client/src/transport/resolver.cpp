/*
 * Resolves one host at a time into addresses at a given port. A numeric host is answered at once
 * and an invalid name is refused at once; any other host goes to a c-ares channel whose sockets
 * are watched by an epoll descriptor. c-ares announces socket interest through on_socket(), which
 * keeps the epoll set in step. on_readable() and on_timer() drive process(), which feeds c-ares
 * and recomputes deadline_. on_answer() ends the lookup through succeed() or fail(), both of which
 * set done_, and process() then releases the channel and the epoll descriptor.
 */
#include "resolver.hpp"

#include <ares.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <system_error>
#include <utility>

namespace tt::detail {
namespace {

constexpr std::size_t MAX_NAME = 253;
constexpr std::size_t MAX_LABEL = 63;
// Sockets handled in one pass; more wait for the next pass of the loop.
constexpr int MAX_EVENTS = 16;

// Why `host` cannot be a name in DNS, or nothing when it can. A name that breaks these rules
// never goes out in a query.
std::string_view name_problem(std::string_view name) {
    // "example.com." and "example.com" are checked alike; with "a..b", the second dot meets a
    // label of length 0.
    if (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty()) return "empty name";
    if (name.size() > MAX_NAME) return "name longer than 253 characters";
    std::size_t label = 0;
    for (const char c : name) {
        if (c == '.') {
            if (label == 0) return "empty label";
            label = 0;
            continue;
        }
        // Control bytes, space, DEL and any byte above 0x7E are refused; where char is signed,
        // bytes of 0x80 and up are negative and are caught by the first test.
        if (c <= ' ' || c > '~') return "character that no host name has";
        if (++label > MAX_LABEL) return "label longer than 63 characters";
    }
    // A name still ending in a dot after one was removed, such as "host..", ends in an empty
    // label.
    return label == 0 ? "empty label" : std::string_view{};
}

// The failures that people meet most keep the words of the system's resolver.
std::string failure_text(int status) {
    // Statuses not listed here fall back to c-ares' own text.
    switch (status) {
        case ARES_ENOTFOUND:
            return "Name or service not known";
        case ARES_ENODATA:
            return "No address associated with hostname";
        case ARES_ETIMEOUT:
            return "no answer from the name servers";
        case ARES_ECONNREFUSED:
            return "cannot reach the name servers";
        default:
            return ares_strerror(status);
    }
}

// ares_library_init() sets up process-wide state once, before the first channel.
int library_status() {
    static std::once_flag once;
    static int status = ARES_SUCCESS;
    // call_once runs the initialisation only once, even when resolvers start on several threads; a
    // failed status is kept and returned to every later caller without a retry.
    std::call_once(once, [] { status = ares_library_init(ARES_LIB_INIT_ALL); });
    return status;
}

// The name servers for ares_set_servers_ports(): a list that lives as long as `nodes`.
ares_addr_port_node* server_list(const std::vector<Address>& servers,
                                 std::vector<ares_addr_port_node>& nodes) {
    // The vector is sized before any link is taken, so the `next` pointers into it stay valid;
    // growing it afterwards would leave them dangling.
    nodes.resize(servers.size());
    for (std::size_t i = 0; i < servers.size(); ++i) {
        auto& node = nodes[i];
        node = {};
        node.next = i + 1 < servers.size() ? &nodes[i + 1] : nullptr;
        node.family = servers[i].family();
        node.udp_port = servers[i].port();
        node.tcp_port = servers[i].port();
        if (node.family == AF_INET) {
            // Any family other than AF_INET is read as a sockaddr_in6. UDP and TCP both use the
            // server's one port.
            node.addr.addr4 = reinterpret_cast<const sockaddr_in*>(servers[i].data())->sin_addr;
        } else {
            std::memcpy(&node.addr.addr6,
                        &reinterpret_cast<const sockaddr_in6*>(servers[i].data())->sin6_addr,
                        sizeof node.addr.addr6);
        }
    }
    // An empty list is given to c-ares as a null pointer.
    return nodes.empty() ? nullptr : nodes.data();
}

}  // namespace

Resolver::Resolver(ResolverOptions options, const BeforeClose* before_close)
    : options_(std::move(options)), before_close_(before_close) {}

Resolver::~Resolver() {
    close();
}

void Resolver::start(std::string_view host, std::uint16_t port, Clock::time_point now) {
    // The previous channel is destroyed before the fields are reset, so its cancelled answer lands
    // before the new lookup's state exists.
    cancel();
    done_ = false;
    addresses_.clear();
    failure_.clear();
    port_ = port;
    // Here and on an invalid name, no channel is made: channel_ stays null, so process() and
    // on_timer() do nothing and done_ already holds the result.
    if (auto numeric = parse_numeric_address(host, port)) {
        succeed({*numeric});
        return;
    }
    if (const auto problem = name_problem(host); !problem.empty()) {
        fail("not a valid host name: " + std::string(problem));
        return;
    }
    if (const int status = library_status(); status != ARES_SUCCESS) {
        fail(ares_strerror(status));
        return;
    }
    epoll_ = Socket(::epoll_create1(EPOLL_CLOEXEC), before_close_);
    if (!epoll_.is_open()) {
        fail("cannot watch the name servers' sockets: " + std::generic_category().message(errno));
        close();
        return;
    }

    ares_options options{};
    // The mask tells c-ares which fields of `options` to read; the others keep c-ares' defaults or
    // the system's configuration.
    int mask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS;
    options.sock_state_cb = &Resolver::on_socket;
    options.sock_state_cb_data = this;
    // The hosts file before any name server, whatever nsswitch.conf says: a name that the
    // machine knows by itself never goes out in a query.
    std::string lookups = "fb";
    options.lookups = lookups.data();
    // The pointers point into options_.search, which must outlive ares_init_options().
    // ARES_OPT_DOMAINS is set even when the list is empty.
    std::vector<char*> domains;
    if (options_.search) {
        for (auto& domain : *options_.search) {
            domains.push_back(domain.data());
        }
        options.domains = domains.empty() ? nullptr : domains.data();
        options.ndomains = static_cast<int>(domains.size());
        mask |= ARES_OPT_DOMAINS;
    }
    if (options_.ndots) {
        options.ndots = *options_.ndots;
        mask |= ARES_OPT_NDOTS;
    }
    if (options_.timeout) {
        // Milliseconds, since ARES_OPT_TIMEOUTMS is used; the clamp keeps a long duration from
        // wrapping when narrowed to int, so 3000000000 ms becomes INT_MAX.
        options.timeout =
            static_cast<int>(std::min<std::int64_t>(options_.timeout->count(), INT_MAX));
        mask |= ARES_OPT_TIMEOUTMS;
    }
    if (options_.tries) {
        options.tries = *options_.tries;
        mask |= ARES_OPT_TRIES;
    }
    if (!options_.nameservers.empty()) {
        // The list order is the order of asking: no rotation, whatever resolv.conf says.
        mask |= ARES_OPT_NOROTATE;
    }
    ares_channel channel = nullptr;
    // channel_ is set only after success, so close() on this path releases just the epoll
    // descriptor.
    if (const int status = ares_init_options(&channel, &options, mask); status != ARES_SUCCESS) {
        fail(std::string("cannot set up name resolution: ") + ares_strerror(status));
        close();
        return;
    }
    channel_ = channel;
    if (!options_.nameservers.empty()) {
        std::vector<ares_addr_port_node> nodes;
        const int status =
            ares_set_servers_ports(channel_, server_list(options_.nameservers, nodes));
        if (status != ARES_SUCCESS) {
            fail(std::string("cannot set the name servers: ") + ares_strerror(status));
            close();
            return;
        }
    }

    ares_addrinfo_hints hints{};
    // AF_UNSPEC asks for IPv4 and IPv6 together. SOCK_STREAM keeps one entry per address instead
    // of one per socket type.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = options_.hosts_from_environment ? ARES_AI_ENVHOSTS : 0;
    const std::string name(host);
    // A name in the hosts file, or a failure, is answered within the call.
    ares_getaddrinfo(channel_, name.c_str(), nullptr, &hints, &Resolver::on_answer, this);
    // If the answer already came within the call, this releases the channel; otherwise it sets the
    // first deadline_.
    process(now, false);
}

void Resolver::on_socket(void* self, int fd, int readable, int writable) {
    auto* resolver = static_cast<Resolver*>(self);
    // An announcement that comes when no epoll descriptor is open is ignored.
    if (!resolver->epoll_.is_open()) return;
    const int epoll = resolver->epoll_.fd();
    if (readable == 0 && writable == 0) {
        // c-ares says so before it closes the socket; a socket never added is no fault.
        ::epoll_ctl(epoll, EPOLL_CTL_DEL, fd, nullptr);
        return;
    }
    epoll_event event{};
    event.events = (readable != 0 ? EPOLLIN : 0U) | (writable != 0 ? EPOLLOUT : 0U);
    event.data.fd = fd;
    // MOD is tried first, and ADD is used only when the socket is not yet in the set; other errors
    // are ignored.
    if (::epoll_ctl(epoll, EPOLL_CTL_MOD, fd, &event) != 0 && errno == ENOENT) {
        ::epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
    }
}

void Resolver::on_answer(void* self, int status, int /*timeouts*/, ares_addrinfo* result) {
    auto* resolver = static_cast<Resolver*>(self);
    // A cancelled query leaves done_, addresses_ and failure_ untouched; the result is still
    // freed.
    if (status == ARES_EDESTRUCTION || status == ARES_ECANCELLED) {
        ares_freeaddrinfo(result);
        return;  // cancelled: nobody waits for it
    }
    std::vector<Address> found;
    if (status == ARES_SUCCESS && result != nullptr) {
        for (const auto* node = result->nodes; node != nullptr; node = node->ai_next) {
            if (node->ai_addr == nullptr ||
                (node->ai_family != AF_INET && node->ai_family != AF_INET6)) {
                continue;
            }
            Address address;
            // Each address is cut to the size of Address::storage, so a longer ai_addrlen cannot
            // overrun it.
            const auto length = std::min<std::size_t>(static_cast<std::size_t>(node->ai_addrlen),
                                                      sizeof address.storage);
            std::memcpy(&address.storage, node->ai_addr, length);
            address.length = static_cast<socklen_t>(length);
            found.push_back(address);
        }
    }
    ares_freeaddrinfo(result);
    if (!found.empty()) {
        resolver->succeed(std::move(found));
    } else {
        // Success with no usable IPv4 or IPv6 entry is reported as ENODATA.
        resolver->fail(failure_text(status == ARES_SUCCESS ? ARES_ENODATA : status));
    }
}

void Resolver::process(Clock::time_point now, bool sockets) {
    if (channel_ == nullptr) return;
    if (sockets && !done_) {
        std::array<epoll_event, MAX_EVENTS> events{};
        // A timeout of 0 never blocks. At most MAX_EVENTS sockets are handled per call; the rest
        // stay ready for the next pass.
        const int n = ::epoll_wait(epoll_.fd(), events.data(), MAX_EVENTS, 0);
        // Stops at done_, because an answer can complete in the middle of a pass.
        for (int i = 0; i < n && !done_; ++i) {
            const auto& event = events[static_cast<std::size_t>(i)];
            // Errors and hang-ups are passed as readable so that c-ares reads the socket and meets
            // the failure itself.
            const bool read = (event.events & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
            const bool write = (event.events & EPOLLOUT) != 0;
            ares_process_fd(channel_, read ? event.data.fd : ARES_SOCKET_BAD,
                            write ? event.data.fd : ARES_SOCKET_BAD);
        }
    }
    // With no socket named, c-ares handles the queries whose time is up.
    if (!done_) ares_process_fd(channel_, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
    if (done_) {
        // After this close, channel_ is null and deadline_ is empty, so later calls to process()
        // or on_timer() do nothing.
        close();
        return;
    }
    timeval left{};
    // ares_timeout() gives the time until the next query times out, or null when no query waits; a
    // result of 1 s and 500000 µs sets deadline_ to now + 1.5 s.
    if (ares_timeout(channel_, nullptr, &left) != nullptr) {
        deadline_ =
            now + std::chrono::seconds(left.tv_sec) + std::chrono::microseconds(left.tv_usec);
    } else {
        deadline_.reset();
    }
}

void Resolver::on_readable(Clock::time_point now) {
    process(now, true);
}

void Resolver::on_timer(Clock::time_point now) {
    // Calls before deadline_, after the end of the lookup, or with no deadline_ do nothing.
    if (done_ || !deadline_ || now < *deadline_) return;
    process(now, false);
}

void Resolver::succeed(std::vector<Address> found) {
    done_ = true;
    for (auto& address : found) {
        // The port is set before the duplicate check, so the same address from two sources is kept
        // only once.
        address.set_port(port_);
        if (std::ranges::find(addresses_, address) == addresses_.end()) {
            addresses_.push_back(address);
        }
    }
}

void Resolver::fail(std::string why) {
    done_ = true;
    failure_ = std::move(why);
}

void Resolver::cancel() noexcept {
    close();
}

void Resolver::close() noexcept {
    // The channel goes before the epoll descriptor, so on_socket() can still remove sockets from
    // the set while c-ares closes them.
    if (channel_ != nullptr) {
        // Calls on_answer() with ARES_EDESTRUCTION for a query that still waits.
        ares_destroy(std::exchange(channel_, nullptr));
    }
    if (epoll_.is_open()) {
        epoll_.close();
    }
    deadline_.reset();
}

}  // namespace tt::detail
