#include "resolver.hpp"

#include <sys/random.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <random>
#include <system_error>
#include <utility>

#include "hosts_file.hpp"

namespace tt::detail {
namespace {

// Answers over UDP hold 512 bytes at most (no EDNS is asked for); the room for more takes a
// server that sends more anyway.
constexpr std::size_t MAX_ANSWER_BYTES = 4096;

// Query ids are the first guard against forged answers: they come from the kernel's generator.
std::uint16_t random_id() {
    std::uint16_t id = 0;
    if (::getrandom(&id, sizeof id, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof id)) return id;
    return static_cast<std::uint16_t>(std::random_device{}());
}

std::string rcode_name(int rcode) {
    switch (rcode) {
        case RCODE_FORMERR:
            return "FORMERR";
        case RCODE_SERVFAIL:
            return "SERVFAIL";
        case RCODE_NOTIMP:
            return "NOTIMP";
        case RCODE_REFUSED:
            return "REFUSED";
        default:
            return "error " + std::to_string(rcode);
    }
}

// The names to ask, in wire form: a name with a trailing dot alone; one with at least `ndots`
// dots first as given, then with each search domain; one with fewer dots the other way round.
std::vector<std::string> search_names(std::string_view host, const ResolverConfig& config) {
    if (host.ends_with('.')) return {wire_name(host)};
    std::vector<std::string> names;
    const auto add = [&names](const std::string& name) {
        // A search domain can make the name too long: that one is left out.
        if (name_problem(name).empty()) names.push_back(wire_name(name));
    };
    const bool as_given_first = std::ranges::count(host, '.') >= config.ndots;
    if (as_given_first) add(std::string(host));
    for (const auto& domain : config.search) {
        add(std::string(host) + "." + domain);
    }
    if (!as_given_first) add(std::string(host));
    return names;
}

}  // namespace

Resolver::Resolver(ResolverConfig config, const BeforeClose* before_close)
    : config_(std::move(config)), before_close_(before_close) {}

void Resolver::start(std::string_view host, std::uint16_t port, Clock::time_point now) {
    cancel();
    done_ = false;
    addresses_.clear();
    failure_.clear();
    port_ = port;
    names_.clear();
    name_ = 0;
    some_name_exists_ = false;
    if (auto numeric = parse_numeric_address(host, port)) {
        succeed({*numeric});
        return;
    }
    if (const auto problem = name_problem(host); !problem.empty()) {
        fail("not a valid host name: " + std::string(problem));
        return;
    }
    if (auto local = hosts_lookup(config_.hosts_file, host, port); !local.empty()) {
        succeed(std::move(local));
        return;
    }
    if (config_.nameservers.empty()) {
        fail("no name servers to ask");
        return;
    }
    names_ = search_names(host, config_);
    ask_name(now);
}

void Resolver::cancel() noexcept {
    socket_.close();
    deadline_.reset();
    ++asked_;
}

const Address& Resolver::server() const {
    return config_.nameservers[try_ % config_.nameservers.size()];
}

void Resolver::next_name(Clock::time_point now) {
    ++name_;
    ask_name(now);
}

void Resolver::ask_name(Clock::time_point now) {
    if (name_ >= names_.size()) {
        fail(some_name_exists_ ? "No address associated with hostname"
                               : "Name or service not known");
        return;
    }
    try_ = 0;
    for (auto& query : queries_) {
        query.answered = false;
    }
    found_.clear();
    last_error_.clear();
    ask(now);
}

void Resolver::ask(Clock::time_point now) {
    ++asked_;
    const std::size_t tries =
        config_.nameservers.size() * static_cast<std::size_t>(config_.attempts);
    for (; try_ < tries; ++try_) {
        if (send_queries(server())) {
            deadline_ = now + std::chrono::duration_cast<Clock::duration>(
                                  std::chrono::duration<double>(config_.timeout_seconds));
            return;
        }
    }
    give_up();
}

bool Resolver::send_queries(const Address& server) {
    socket_.close();
    // Connected, the socket takes datagrams from this server alone, and hears of a server
    // that is not there (ICMP port unreachable) at once instead of at the deadline.
    Socket socket(::socket(server.family(), SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0),
                  before_close_);
    bool sent = socket.is_open() && ::connect(socket.fd(), server.data(), server.length) == 0;
    for (auto& query : queries_) {
        if (!sent || query.answered) continue;
        query.id = random_id();
        const auto packet = build_query(query.id, names_[name_], query.type);
        sent = ::send(socket.fd(), packet.data(), packet.size(), MSG_NOSIGNAL) ==
               static_cast<ssize_t>(packet.size());
    }
    if (!sent) {
        last_error_ = "cannot ask the name server " + server.text() + ": " +
                      std::generic_category().message(errno);
        return false;
    }
    socket_ = std::move(socket);
    return true;
}

void Resolver::on_timer(Clock::time_point now) {
    if (done_ || !deadline_ || now < *deadline_) return;
    ++try_;
    ask(now);
}

void Resolver::on_readable(Clock::time_point now) {
    const std::uint64_t round = asked_;
    std::array<std::uint8_t, MAX_ANSWER_BYTES> buffer{};
    while (!done_ && asked_ == round && socket_.is_open()) {
        const ssize_t n = ::recv(socket_.fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n >= 0) {
            handle(std::span(buffer.data(), static_cast<std::size_t>(n)), now);
        } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
            return;
        } else if (errno != EINTR) {
            server_failed(std::string("cannot ask the name server ") + server().text() + ": " +
                              std::generic_category().message(errno),
                          now);
        }
    }
}

void Resolver::handle(std::span<const std::uint8_t> packet, Clock::time_point now) {
    for (auto& query : queries_) {
        if (query.answered) continue;
        const auto answer = parse_answer(packet, query.id, names_[name_], query.type);
        if (!answer) continue;
        const std::string from = "name server " + server().text();
        if (answer->malformed) {
            server_failed(from + " sent a malformed answer", now);
        } else if (answer->rcode == RCODE_NXDOMAIN && found_.empty()) {
            next_name(now);
        } else if (answer->rcode != RCODE_NOERROR && answer->rcode != RCODE_NXDOMAIN) {
            server_failed(from + " answered " + rcode_name(answer->rcode), now);
        } else if (answer->truncated && answer->addresses.empty()) {
            server_failed(from + " sent a truncated answer", now);
        } else {
            query.answered = true;
            found_.insert(found_.end(), answer->addresses.begin(), answer->addresses.end());
            if (!std::ranges::all_of(queries_, &Query::answered)) return;
            if (!found_.empty()) {
                succeed(std::move(found_));
                return;
            }
            some_name_exists_ = true;
            next_name(now);
        }
        return;
    }
}

void Resolver::server_failed(std::string_view why, Clock::time_point now) {
    last_error_ = why;
    ++try_;
    ask(now);
}

void Resolver::give_up() {
    // What one query found stands when the other got no answer at all.
    if (!found_.empty()) {
        succeed(std::move(found_));
        return;
    }
    fail(last_error_.empty() ? "no answer from the name servers" : last_error_);
}

void Resolver::succeed(std::vector<Address> found) {
    cancel();
    done_ = true;
    std::stable_partition(found.begin(), found.end(),
                          [](const Address& a) { return a.family() == AF_INET6; });
    for (auto& address : found) {
        address.set_port(port_);
        if (std::ranges::find(addresses_, address) == addresses_.end()) {
            addresses_.push_back(address);
        }
    }
}

void Resolver::fail(std::string why) {
    cancel();
    done_ = true;
    failure_ = std::move(why);
}

}  // namespace tt::detail
