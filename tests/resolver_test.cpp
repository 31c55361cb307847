// The resolver against fake name servers on loopback that the tests script, driven the way an
// event loop drives it: poll() on fd() until deadline(), then on_readable() or on_timer().
#include "transport/resolver.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "support/dns_packet.hpp"

namespace {

using namespace dns_packet;
using namespace std::chrono_literals;
using tt::detail::Address;
using tt::detail::Clock;
using tt::detail::Resolver;
using tt::detail::ResolverConfig;

constexpr std::uint16_t PORT = 10333;

// A query as the fake server reads it.
struct Query {
    std::uint16_t id = 0;
    std::string name;  // dotted, as sent
    std::uint16_t type = 0;
    Bytes question;  // as sent, to echo
};

std::optional<Query> read_query(const Bytes& packet) {
    if (packet.size() < 12) return std::nullopt;
    Query q;
    q.id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    std::size_t at = 12;
    while (at < packet.size() && packet[at] != 0) {
        const std::size_t length = packet[at];
        if (!q.name.empty()) q.name += '.';
        q.name.append(
            packet.begin() + static_cast<std::ptrdiff_t>(at + 1),
            packet.begin() + static_cast<std::ptrdiff_t>(std::min(at + 1 + length, packet.size())));
        at += 1 + length;
    }
    if (at + 5 > packet.size()) return std::nullopt;
    q.type = static_cast<std::uint16_t>(packet[at + 1] << 8 | packet[at + 2]);
    q.question.assign(packet.begin() + 12, packet.begin() + static_cast<std::ptrdiff_t>(at + 5));
    return q;
}

std::string type_name(std::uint16_t type) {
    return type == A ? "A" : type == AAAA ? "AAAA" : std::to_string(type);
}

// A record of a scripted answer: an address for A and AAAA, the target for CNAME.
struct Rr {
    std::string owner;
    std::uint16_t type;
    std::string data;
};

// What the server says to one name and type.
struct Response {
    int rcode = 0;
    std::vector<Rr> records = {};
    bool truncated = false;
    bool silent = false;
    bool looping_owner = false;  // the first record's owner is a pointer to itself
};

Bytes encode(const Query& q, const Response& r, std::uint16_t id) {
    const auto flags = static_cast<std::uint16_t>(ANSWER_FLAGS | (r.truncated ? TC : 0) | r.rcode);
    Bytes out =
        cat({header(id, flags, 1, static_cast<std::uint16_t>(r.records.size())), q.question});
    for (const auto& rr : r.records) {
        Bytes owner = rr.owner == q.name ? pointer(12) : name(rr.owner);
        if (r.looping_owner && &rr == &r.records.front())
            owner = pointer(static_cast<std::uint16_t>(out.size()));
        out = cat({out, record(owner, rr.type, rr.type == CNAME ? name(rr.data) : ip(rr.data))});
    }
    return out;
}

// "A db.test" -> its answer. Another type of a name that is there has no records; a name that
// is not there has no such name.
using Zone = std::map<std::string, Response>;

// A datagram that the fake server sends back, from its own port or from another one.
struct Reply {
    Bytes bytes;
    bool from_elsewhere = false;
};

using Script = std::function<std::vector<Reply>(const Query&)>;

Script serve_zone(Zone zone) {
    return [zone = std::move(zone)](const Query& q) -> std::vector<Reply> {
        const auto found = zone.find(type_name(q.type) + " " + q.name);
        const bool name_is_there = std::ranges::any_of(
            zone, [&](const auto& entry) { return entry.first.ends_with(" " + q.name); });
        const Response response = found != zone.end() ? found->second
                                  : name_is_there     ? Response{}
                                                      : Response{.rcode = 3};
        if (response.silent) return {};
        return {{encode(q, response, q.id)}};
    };
}

// A UDP name server on a loopback port that answers as its script says and logs what it is
// asked: "<tag> AAAA db.test".
class FakeServer {
  public:
    FakeServer(std::string tag, std::vector<std::string>& log, Script script, int family = AF_INET)
        : tag_(std::move(tag)), log_(log), script_(std::move(script)) {
        fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        other_fd_ = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        address_ = *tt::detail::parse_numeric_address(family == AF_INET ? "127.0.0.1" : "::1", 0);
        Address other = address_;
        bound_ = ::bind(fd_, address_.data(), address_.length) == 0 &&
                 ::bind(other_fd_, other.data(), other.length) == 0;
        socklen_t length = address_.length;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address_.storage), &length);
    }
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;
    ~FakeServer() {
        ::close(fd_);
        ::close(other_fd_);
    }

    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] int fd() const { return fd_; }
    [[nodiscard]] const Address& address() const { return address_; }

    // Reads one query and sends what the script says.
    void serve() {
        Bytes packet(4096);
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(fd_, packet.data(), packet.size(), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        ASSERT_GT(n, 0);
        packet.resize(static_cast<std::size_t>(n));
        const auto q = read_query(packet);
        ASSERT_TRUE(q.has_value());
        log_.push_back(tag_ + " " + type_name(q->type) + " " + q->name);
        for (const auto& reply : script_(*q)) {
            ::sendto(reply.from_elsewhere ? other_fd_ : fd_, reply.bytes.data(), reply.bytes.size(),
                     0, reinterpret_cast<sockaddr*>(&from), length);
        }
    }

  private:
    std::string tag_;
    std::vector<std::string>& log_;
    Script script_;
    int fd_ = -1;
    int other_fd_ = -1;
    bool bound_ = false;
    Address address_;
};

ResolverConfig config_for(const std::vector<const FakeServer*>& servers, int attempts = 1) {
    ResolverConfig config;
    for (const auto* server : servers)
        config.nameservers.push_back(server->address());
    config.attempts = attempts;
    config.timeout_seconds = 0.05;
    config.hosts_file = "";
    return config;
}

// Drives `resolver` until it is done, serving the fake servers on the way. Without timers,
// on_timer() is never called: the resolver must finish on what it reads.
void drive(Resolver& resolver, const std::vector<FakeServer*>& servers, bool timers = true) {
    // Only a hang ever gets this far; the tests take milliseconds.
    const auto stuck = Clock::now() + 20s;
    while (!resolver.done()) {
        ASSERT_LT(Clock::now(), stuck) << "the resolver never finished";
        ASSERT_TRUE(resolver.fd() >= 0 || resolver.deadline()) << "nothing to wait for";
        std::vector<pollfd> fds;
        for (const auto* server : servers)
            fds.push_back({server->fd(), POLLIN, 0});
        fds.push_back({resolver.fd(), POLLIN, 0});
        int wait = 100;
        if (timers && resolver.deadline()) {
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*resolver.deadline() - Clock::now());
            wait = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, 100));
        }
        const int ready = ::poll(fds.data(), fds.size(), wait);
        ASSERT_GE(ready, 0);
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (fds[i].revents & POLLIN) servers[i]->serve();
        }
        if (fds.back().revents != 0) resolver.on_readable(Clock::now());
        // Timers only once nothing is left to read, so that a slow machine cannot turn an
        // answer already sent into a time-out and change what the servers are asked.
        if (timers && ready == 0 && resolver.deadline() && Clock::now() >= *resolver.deadline())
            resolver.on_timer(Clock::now());
    }
}

// A resolver with `config` that has resolved `host` through `servers`.
Resolver resolved(const ResolverConfig& config, const std::vector<FakeServer*>& servers,
                  const std::string& host = "db.test", bool timers = true) {
    Resolver resolver(config);
    resolver.start(host, PORT, Clock::now());
    drive(resolver, servers, timers);
    return resolver;
}

std::vector<std::string> texts(const Resolver& resolver) {
    std::vector<std::string> out;
    for (const auto& address : resolver.addresses()) {
        EXPECT_EQ(address.port(), PORT);
        out.push_back(address.text());
    }
    return out;
}

struct Scenario {
    const char* what;
    std::string host;
    Zone zone;
    std::vector<std::string> addresses;
    std::string failure;
    std::vector<std::string> asked;
    std::vector<std::string> search = {};
    int ndots = 1;
    int attempts = 1;
};

const Response NODATA{};

std::vector<Scenario> scenarios() {
    return {
        {.what = "A and AAAA, IPv6 first",
         .host = "db.test",
         .zone = {{"A db.test",
                   {.records = {{"db.test", A, "192.0.2.1"}, {"db.test", A, "192.0.2.2"}}}},
                  {"AAAA db.test", {.records = {{"db.test", AAAA, "2001:db8::1"}}}}},
         .addresses = {"2001:db8::1", "192.0.2.1", "192.0.2.2"},
         .failure = "",
         .asked = {"s AAAA db.test", "s A db.test"}},
        {.what = "IPv4 only",
         .host = "DB.Test",
         .zone = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}}},
                  {"AAAA db.test", NODATA}},
         .addresses = {"192.0.2.1"},
         .failure = "",
         .asked = {"s AAAA db.test", "s A db.test"}},
        {.what = "CNAME chain",
         .host = "www.test",
         .zone = {{"A www.test",
                   {.records = {{"www.test", CNAME, "a.test"},
                                {"a.test", CNAME, "b.test"},
                                {"b.test", A, "192.0.2.7"},
                                {"other.test", A, "192.0.2.66"}}}},
                  {"AAAA www.test",
                   {.records = {{"www.test", CNAME, "a.test"}, {"a.test", CNAME, "b.test"}}}}},
         .addresses = {"192.0.2.7"},
         .failure = "",
         .asked = {"s AAAA www.test", "s A www.test"}},
        {.what = "no such name: the search domains in turn",
         .host = "db",
         .zone = {{"A db.lab.test", {.records = {{"db.lab.test", A, "192.0.2.3"}}}},
                  {"AAAA db.lab.test", NODATA}},
         .addresses = {"192.0.2.3"},
         .failure = "",
         .asked = {"s AAAA db.corp.test", "s A db.corp.test", "s AAAA db.lab.test",
                   "s A db.lab.test"},
         .search = {"corp.test", "lab.test"}},
        {.what = "as many dots as ndots: as given first",
         .host = "db.x",
         .zone = {{"A db.x.corp.test", {.records = {{"db.x.corp.test", A, "192.0.2.4"}}}}},
         .addresses = {"192.0.2.4"},
         .failure = "",
         .asked = {"s AAAA db.x", "s A db.x", "s AAAA db.x.corp.test", "s A db.x.corp.test"},
         .search = {"corp.test"}},
        {.what = "fewer dots than ndots: as given last",
         .host = "db.test",
         .zone = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}}}},
         .addresses = {"192.0.2.1"},
         .failure = "",
         .asked = {"s AAAA db.test.corp.test", "s A db.test.corp.test", "s AAAA db.test",
                   "s A db.test"},
         .search = {"corp.test"},
         .ndots = 2},
        {.what = "a trailing dot: no search",
         .host = "db.test.",
         .zone = {},
         .addresses = {},
         .failure = "Name or service not known",
         .asked = {"s AAAA db.test", "s A db.test"},
         .search = {"corp.test"}},
        {.what = "a name without addresses",
         .host = "db.test",
         .zone = {{"A db.test", NODATA}, {"AAAA db.test", NODATA}},
         .addresses = {},
         .failure = "No address associated with hostname",
         .asked = {"s AAAA db.test", "s A db.test"}},
        {.what = "SERVFAIL in every round",
         .host = "db.test",
         .zone = {{"A db.test", {.rcode = 2}}, {"AAAA db.test", {.rcode = 2}}},
         .addresses = {},
         .failure = "name server 127.0.0.1 answered SERVFAIL",
         .asked = {"s AAAA db.test", "s A db.test", "s AAAA db.test", "s A db.test"},
         .attempts = 2},
        {.what = "truncated without records",
         .host = "db.test",
         .zone = {{"A db.test", {.truncated = true}}, {"AAAA db.test", {.truncated = true}}},
         .addresses = {},
         .failure = "name server 127.0.0.1 sent a truncated answer",
         .asked = {"s AAAA db.test", "s A db.test"}},
        {.what = "truncated with records: they are used",
         .host = "db.test",
         .zone = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}, .truncated = true}},
                  {"AAAA db.test", NODATA}},
         .addresses = {"192.0.2.1"},
         .failure = "",
         .asked = {"s AAAA db.test", "s A db.test"}},
        {.what = "silence in every round",
         .host = "db.test",
         .zone = {{"A db.test", {.silent = true}}, {"AAAA db.test", {.silent = true}}},
         .addresses = {},
         .failure = "no answer from the name servers",
         .asked = {"s AAAA db.test", "s A db.test", "s AAAA db.test", "s A db.test"},
         .attempts = 2},
        {.what = "AAAA silent: only it is asked again, and A stands",
         .host = "db.test",
         .zone = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}}},
                  {"AAAA db.test", {.silent = true}}},
         .addresses = {"192.0.2.1"},
         .failure = "",
         .asked = {"s AAAA db.test", "s A db.test", "s AAAA db.test"},
         .attempts = 2},
        {.what = "a compression loop",
         .host = "db.test",
         .zone = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}, .looping_owner = true}},
                  {"AAAA db.test", NODATA}},
         .addresses = {},
         .failure = "name server 127.0.0.1 sent a malformed answer",
         .asked = {"s AAAA db.test", "s A db.test"}},
    };
}

TEST(ResolverTest, ScriptedServerAnswers) {
    for (const auto& s : scenarios()) {
        SCOPED_TRACE(s.what);
        std::vector<std::string> log;
        FakeServer server("s", log, serve_zone(s.zone));
        ASSERT_TRUE(server.bound());
        auto config = config_for({&server}, s.attempts);
        config.search = s.search;
        config.ndots = s.ndots;
        const auto resolver = resolved(config, {&server}, s.host);
        EXPECT_EQ(texts(resolver), s.addresses);
        EXPECT_EQ(resolver.failure(), s.failure);
        EXPECT_EQ(log, s.asked);
        EXPECT_EQ(resolver.fd(), -1);
        EXPECT_FALSE(resolver.deadline());
    }
}

const Zone GOOD = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}}},
                   {"AAAA db.test", NODATA}};

TEST(ResolverTest, AFailingServerPassesTheQueriesToTheNext) {
    struct Row {
        const char* what;
        Response first;
    };
    const Row rows[] = {{"silent", {.silent = true}},
                        {"SERVFAIL", {.rcode = 2}},
                        {"REFUSED", {.rcode = 5}},
                        {"truncated", {.truncated = true}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        std::vector<std::string> log;
        FakeServer first("1", log,
                         serve_zone({{"A db.test", row.first}, {"AAAA db.test", row.first}}));
        FakeServer second("2", log, serve_zone(GOOD));
        const auto resolver = resolved(config_for({&first, &second}), {&first, &second});
        EXPECT_EQ(texts(resolver), std::vector<std::string>{"192.0.2.1"});
        const std::vector<std::string> asked = {"1 AAAA db.test", "1 A db.test", "2 AAAA db.test",
                                                "2 A db.test"};
        EXPECT_EQ(log, asked);
    }
}

TEST(ResolverTest, RoundsGoOverEveryServerInTurn) {
    std::vector<std::string> log;
    const Zone silent = {{"A db.test", {.silent = true}}, {"AAAA db.test", {.silent = true}}};
    FakeServer first("1", log, serve_zone(silent));
    FakeServer second("2", log, serve_zone(silent));
    const auto resolver = resolved(config_for({&first, &second}, 2), {&first, &second});
    EXPECT_EQ(resolver.failure(), "no answer from the name servers");
    const std::vector<std::string> asked = {"1 AAAA db.test", "1 A db.test",    "2 AAAA db.test",
                                            "2 A db.test",    "1 AAAA db.test", "1 A db.test",
                                            "2 AAAA db.test", "2 A db.test"};
    EXPECT_EQ(log, asked);
}

TEST(ResolverTest, AServerThatIsNotThereIsPassedAtOnce) {
    // A port that nothing listens on: the kernel's port-unreachable ends the try, no timer.
    std::vector<std::string> log;
    Address closed;
    {
        FakeServer gone("x", log, serve_zone({}));
        closed = gone.address();
    }
    FakeServer second("2", log, serve_zone(GOOD));
    auto config = config_for({&second});
    config.nameservers.insert(config.nameservers.begin(), closed);
    config.timeout_seconds = 3600;
    EXPECT_EQ(texts(resolved(config, {&second}, "db.test", false)),
              std::vector<std::string>{"192.0.2.1"});
    config.nameservers = {closed};
    EXPECT_EQ(resolved(config, {}, "db.test", false).failure(),
              "cannot ask the name server 127.0.0.1: Connection refused");
}

TEST(ResolverTest, AnIpv6ServerIsAskedOverIpv6) {
    std::vector<std::string> log;
    FakeServer server("6", log, serve_zone(GOOD), AF_INET6);
    if (!server.bound()) GTEST_SKIP() << "no IPv6 loopback";
    EXPECT_EQ(texts(resolved(config_for({&server}), {&server})),
              std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(log.size(), 2U);
}

TEST(ResolverTest, ForeignDatagramsAreIgnored) {
    // Before the true answer come one with another id, one from another port and one for
    // another question; their addresses must not appear.
    std::vector<std::string> log;
    const auto forged = [](const Query& q, const std::string& address) {
        return Response{.records = {{q.name, A, address}}};
    };
    FakeServer server("s", log, [&](const Query& q) -> std::vector<Reply> {
        if (q.type != A) return {{encode(q, NODATA, q.id)}};
        Query other = q;
        other.question = question("other.test", A);
        return {{encode(q, forged(q, "192.0.2.66"), static_cast<std::uint16_t>(q.id ^ 0x5A5A))},
                {encode(q, forged(q, "192.0.2.67"), q.id), true},
                {encode(other, forged(other, "192.0.2.68"), q.id)},
                {encode(q, forged(q, "192.0.2.1"), q.id)}};
    });
    EXPECT_EQ(texts(resolved(config_for({&server}), {&server})),
              std::vector<std::string>{"192.0.2.1"});
    EXPECT_EQ(log.size(), 2U);
}

TEST(ResolverTest, CancelClosesTheSocketAndStartBeginsAgain) {
    std::vector<std::string> log;
    FakeServer server("s", log, serve_zone(GOOD));
    Resolver resolver(config_for({&server}));
    resolver.start("db.test", PORT, Clock::now());
    ASSERT_GE(resolver.fd(), 0);
    ASSERT_TRUE(resolver.deadline());
    resolver.cancel();
    EXPECT_EQ(resolver.fd(), -1);
    EXPECT_FALSE(resolver.deadline());
    EXPECT_FALSE(resolver.done());
    // The answers to the cancelled queries arrive too late to count.
    server.serve();
    server.serve();
    resolver.start("db.test", PORT, Clock::now());
    drive(resolver, {&server});
    EXPECT_EQ(texts(resolver), std::vector<std::string>{"192.0.2.1"});
}

// A temporary file that is removed at the end of the test.
class TempFile {
  public:
    explicit TempFile(const std::string& text) {
        char name[] = "/tmp/resolver_test_XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        ::close(fd);
        std::ofstream(path_) << text;
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::filesystem::remove(path_); }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

TEST(ResolverTest, NumbersHostsAndBadNamesAnswerAtOnce) {
    const TempFile hosts(
        "# the machine's own names\n"
        "127.0.0.1\tlocalhost\n"
        "::1 localhost ip6-localhost   ip6-loopback\n"
        "192.0.2.5   Files.Example.test files  # the file server\n"
        "2001:db8::5 files.example.test\n"
        "fe80::1%lo  linklocal\n"
        "not-an-address broken\n"
        "# 192.0.2.99 commented\n");
    struct Row {
        std::string host;
        std::vector<std::string> addresses;
        std::string failure;
    };
    const Row rows[] = {
        {"192.0.2.1", {"192.0.2.1"}, ""},
        {"2001:db8::1", {"2001:db8::1"}, ""},
        {"fe80::2%lo", {"fe80::2%lo"}, ""},
        {"localhost", {"::1", "127.0.0.1"}, ""},
        {"LocalHost.", {"::1", "127.0.0.1"}, ""},
        {"ip6-loopback", {"::1"}, ""},
        {"FILES", {"192.0.2.5"}, ""},
        {"files.EXAMPLE.test", {"2001:db8::5", "192.0.2.5"}, ""},
        {"linklocal", {"fe80::1%lo"}, ""},
        // Not in the file: the name servers would be next, and there are none.
        {"broken", {}, "no name servers to ask"},
        {"commented", {}, "no name servers to ask"},
        {"", {}, "not a valid host name: empty name"},
        {"db..test", {}, "not a valid host name: empty label"},
        {std::string(64, 'a') + ".test",
         {},
         "not a valid host name: label longer than 63 characters"},
        {"db.test\n", {}, "not a valid host name: character that no host name has"},
        {"192.0.2.1 ", {}, "not a valid host name: character that no host name has"},
    };
    ResolverConfig config;
    config.nameservers.clear();
    config.hosts_file = hosts.path();
    Resolver resolver(config);
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        resolver.start(row.host, PORT, Clock::now());
        EXPECT_TRUE(resolver.done());
        EXPECT_EQ(resolver.fd(), -1);
        EXPECT_FALSE(resolver.deadline());
        EXPECT_EQ(texts(resolver), row.addresses);
        EXPECT_EQ(resolver.failure(), row.failure);
    }
}

TEST(ResolverConfigTest, ResolvConfIsReadAsTheSystemReadsIt) {
    struct Row {
        const char* what;
        std::string text;
        std::vector<std::string> servers;
        std::vector<std::string> search;
        int ndots;
        double timeout;
        int attempts;
    };
    const Row rows[] = {
        {"empty: the defaults", "", {"127.0.0.1"}, {}, 1, 5, 2},
        {"everything",
         "# comment\n"
         "; comment\n"
         "nameserver 192.0.2.53\n"
         "nameserver   2001:db8::53  # the second\n"
         "nameserver not-an-address\n"
         "nameserver 192.0.2.54\n"
         "nameserver 192.0.2.55\n"
         "domain old.test\n"
         "search a.test b.test.\n"
         "options rotate ndots:3 timeout:2 attempts:4\n",
         {"192.0.2.53", "2001:db8::53", "192.0.2.54"},
         {"a.test", "b.test"},
         3,
         2,
         4},
        {"domain after search wins",
         "search a.test b.test\ndomain c.test\n",
         {"127.0.0.1"},
         {"c.test"},
         1,
         5,
         2},
        {"options clamped",
         "options ndots:99 timeout:0 attempts:99999999999\n",
         {"127.0.0.1"},
         {},
         15,
         1,
         5},
        {"options that are no numbers",
         "options ndots: timeout:x attempts:3x\n",
         {"127.0.0.1"},
         {},
         1,
         5,
         2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const TempFile file(row.text);
        const auto config = ResolverConfig::from_system(file.path());
        std::vector<std::string> servers;
        for (const auto& server : config.nameservers) {
            EXPECT_EQ(server.port(), 53);
            servers.push_back(server.text());
        }
        EXPECT_EQ(servers, row.servers);
        EXPECT_EQ(config.search, row.search);
        EXPECT_EQ(config.ndots, row.ndots);
        EXPECT_EQ(config.timeout_seconds, row.timeout);
        EXPECT_EQ(config.attempts, row.attempts);
    }
    const auto missing = ResolverConfig::from_system("/nonexistent/resolv.conf");
    ASSERT_EQ(missing.nameservers.size(), 1U);
    EXPECT_EQ(missing.nameservers[0].text(), "127.0.0.1");
}

}  // namespace
