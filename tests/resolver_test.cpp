// Name resolution through c-ares against a name server on loopback that the tests script (UDP
// and TCP on one port), driven the way an event loop drives it: poll() on fd() until
// deadline(), then on_readable() or on_timer(). Then the connect that it serves, through the
// transport. No query leaves the loopback: every test names its own servers.
#include "transport/resolver.hpp"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/transport.hpp"
#include "support/dns_packet.hpp"
#include "support/time_scale.hpp"
#include "transport/socket.hpp"
#include "tt/errors.hpp"

namespace {

using namespace dns_packet;
using namespace std::chrono_literals;
using tt::detail::Address;
using tt::detail::Clock;
using tt::detail::Resolver;
using tt::detail::ResolverOptions;
using tt::detail::Socket;

// Only stamped onto the resolved addresses and named in error texts: nothing in these resolver
// tests listens on it, and texts() checks that every address carries it.
constexpr std::uint16_t PORT = 10333;

// A query as the scripted server reads it.
struct Query {
    // Copied from the query header so that the reply can carry the same id.
    std::uint16_t id = 0;
    std::string name;  // dotted, as sent, in lower case
    std::uint16_t type = 0;
    Bytes question;  // as sent, to echo
};

// Parses a query: a 12-byte header, then the name as labels, each a length byte followed by that
// many bytes, ended by a zero byte, then two bytes of type and two of class. Returns nothing when
// the packet is shorter than the header or ends before the type and class.
std::optional<Query> read_query(const Bytes& packet) {
    if (packet.size() < 12) return std::nullopt;
    Query q;
    q.id = static_cast<std::uint16_t>(packet[0] << 8 | packet[1]);
    std::size_t at = 12;
    // Stops at the zero byte that ends the name, or at the end of the packet when there is none.
    while (at < packet.size() && packet[at] != 0) {
        const std::size_t length = packet[at];
        if (!q.name.empty()) q.name += '.';
        // The bound keeps a length byte that claims more than is left from reading past the
        // packet; the name then holds only what is there.
        for (std::size_t i = at + 1; i < std::min(at + 1 + length, packet.size()); ++i)
            q.name += static_cast<char>(std::tolower(packet[i]));
        // Can step past the end on such a length byte; the check below then refuses the packet.
        at += 1 + length;
    }
    // `at` is on the zero byte: type at +1 and +2, class at +3 and +4. For db.test the labels take
    // bytes 12 to 19, the zero is byte 20, and the class ends at byte 24, so the size must be at
    // least 25.
    if (at + 5 > packet.size()) return std::nullopt;
    q.type = static_cast<std::uint16_t>(packet[at + 1] << 8 | packet[at + 2]);
    // The name through the class, echoed unchanged as the question of the reply.
    q.question.assign(packet.begin() + 12, packet.begin() + static_cast<std::ptrdiff_t>(at + 5));
    return q;
}

std::string type_name(std::uint16_t type) {
    // Gives the same spelling as the zone keys ("A db.test"); other types fall back to their
    // number.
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
    // The reply code in the header: 3 (no such name) comes from lookup(), and 2 and 5 are used by
    // the failing-server test.
    int rcode = 0;
    std::vector<Rr> records = {};
    bool truncated = false;  // over UDP: the flag and no records; over TCP the whole answer
    // Nothing at all is sent back, so the resolver has to time out; the query is still logged.
    bool silent = false;
};

Bytes encode(const Query& q, const Response& r, bool udp) {
    // Truncation applies only over UDP. The same Response over TCP gives the full records, which
    // is how the truncated scenario ends with a "tcp A" query.
    const bool cut = r.truncated && udp;
    const auto answers = static_cast<std::uint16_t>(cut ? 0 : r.records.size());
    // The reply code sits in the low bits of the flags, next to TC when the answer is cut.
    const auto flags = static_cast<std::uint16_t>(ANSWER_FLAGS | (cut ? TC : 0) | r.rcode);
    // One question and `answers` records are declared, and the question is echoed as sent.
    Bytes out = cat({header(q.id, flags, 1, answers), q.question});
    if (cut) return out;
    for (const auto& rr : r.records) {
        // An owner equal to the asked name is written as a compression pointer to offset 12, where
        // the question's name begins after the header. The reply then carries the name as the
        // client spelled it (DB.Test in the letter-case scenario). Other owners, such as CNAME
        // targets, are written out in full.
        const Bytes owner = rr.owner == q.name ? pointer(12) : name(rr.owner);
        // A CNAME's data is encoded as a name; A and AAAA data go through ip().
        out = cat({out, record(owner, rr.type, rr.type == CNAME ? name(rr.data) : ip(rr.data))});
    }
    return out;
}

// "A db.test" -> its answer. Another type of a name that is there has no records; a name that
// is not there has no such name (NXDOMAIN).
using Zone = std::map<std::string, Response>;

// Reply code 0 with no records: the name exists, but not with this type.
const Response NODATA{};

// Always gives a Response, so answers() dereferences it unchecked. An exact key wins. Otherwise
// any key of the name under another type gives NODATA, and no key at all gives code 3. For
// example, zone {"A db.test"} with a query for AAAA db.test gives NODATA.
std::optional<Response> lookup(const Zone& zone, const Query& q) {
    if (const auto found = zone.find(type_name(q.type) + " " + q.name); found != zone.end())
        return found->second;
    const bool name_is_there = std::ranges::any_of(
        zone, [&](const auto& entry) { return entry.first.ends_with(" " + q.name); });
    return name_is_there ? NODATA : Response{.rcode = 3};
}

// A name server on one loopback port, UDP and TCP, that answers from its zone and logs what
// it is asked: "udp AAAA db.test". It is served from the test's own poll loop (serve()).
class ScriptedServer {
  public:
    // Binds UDP to port 0 so that the kernel picks a port, reads that port back, and binds TCP to
    // the same one. If the TCP bind or listen fails, the whole attempt is repeated, up to 20
    // times.
    explicit ScriptedServer(Zone zone, const char* loopback = "127.0.0.1")
        : zone_(std::move(zone)) {
        // The TCP port must be free too: another port is tried where it is taken.
        for (int attempt = 0; attempt < 20 && !bound_; ++attempt) {
            // Reset to port 0 on each attempt, because getsockname overwrote it with the previous
            // attempt's port.
            address_ = *tt::detail::parse_numeric_address(loopback, 0);
            udp_ = Socket(::socket(address_.family(), SOCK_DGRAM | SOCK_CLOEXEC, 0));
            // A UDP bind that fails ends the attempts with bound() false; the IPv6 test relies on
            // this to skip.
            if (::bind(udp_.fd(), address_.data(), address_.length) != 0) return;
            socklen_t length = sizeof address_.storage;
            ::getsockname(udp_.fd(), reinterpret_cast<sockaddr*>(&address_.storage), &length);
            tcp_ = Socket(::socket(address_.family(), SOCK_STREAM | SOCK_CLOEXEC, 0));
            const int on = 1;
            ::setsockopt(tcp_.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
            // Bound only when both the bind and the listen succeed; the backlog is 4.
            bound_ = ::bind(tcp_.fd(), address_.data(), address_.length) == 0 &&
                     ::listen(tcp_.fd(), 4) == 0;
        }
    }

    [[nodiscard]] bool bound() const { return bound_; }
    [[nodiscard]] const Address& address() const { return address_; }
    [[nodiscard]] const std::vector<std::string>& log() const { return log_; }

    // The descriptors to poll for reading.
    void add_to(std::vector<pollfd>& fds) const {
        // serve() finds these entries again by descriptor, so their order does not matter.
        fds.push_back({udp_.fd(), POLLIN, 0});
        fds.push_back({tcp_.fd(), POLLIN, 0});
        for (const auto& connection : connections_)
            fds.push_back({connection.fd(), POLLIN, 0});
    }

    // Answers whatever `fds` says is ready of what add_to() put there.
    void serve(const std::vector<pollfd>& fds) {
        // Any revents counts, hang-up and error included; for a TCP connection these lead to a
        // recv() of 0 or less, which closes it.
        const auto ready = [&fds](const Socket& socket) {
            return std::ranges::any_of(
                fds, [&](const pollfd& p) { return p.fd == socket.fd() && p.revents != 0; });
        };
        // Existing connections are served before new ones are accepted. A connection accepted in
        // this pass was not polled, so it is not looked up.
        for (auto& connection : connections_) {
            if (ready(connection)) serve_tcp(connection);
        }
        // Removed only after the walk, so that the vector does not change while it is iterated.
        std::erase_if(connections_, [](const Socket& s) { return !s.is_open(); });
        if (ready(udp_)) serve_udp();
        if (ready(tcp_))
            connections_.emplace_back(::accept4(tcp_.fd(), nullptr, nullptr, SOCK_CLOEXEC));
    }

  private:
    // Gives zero or one reply packet. A query that cannot be parsed is neither logged nor
    // answered. The log entry is written before the lookup, so silent queries appear in the log
    // too, and the silence scenario counts them.
    std::vector<Bytes> answers(const Bytes& packet, bool udp) {
        const auto q = read_query(packet);
        if (!q) return {};
        log_.push_back(std::string(udp ? "udp " : "tcp ") + type_name(q->type) + " " + q->name);
        const auto response = lookup(zone_, *q);
        if (response->silent) return {};
        return {encode(*q, *response, udp)};
    }

    // Reads one datagram per ready event and answers to the sender's address. MSG_DONTWAIT keeps a
    // readiness that finds nothing from blocking the test's loop.
    void serve_udp() {
        Bytes packet(4096);
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(udp_.fd(), packet.data(), packet.size(), MSG_DONTWAIT,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n <= 0) return;
        packet.resize(static_cast<std::size_t>(n));
        for (const auto& answer : answers(packet, true)) {
            ::sendto(udp_.fd(), answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from),
                     length);
        }
    }

    // One query a read: its two length bytes and the query come in one segment on loopback.
    void serve_tcp(Socket& connection) {
        Bytes packet(4096);
        const ssize_t n = ::recv(connection.fd(), packet.data(), packet.size(), MSG_DONTWAIT);
        // Zero means the client closed and a negative value is an error. One or two bytes carry no
        // query. The connection is closed here and erased by serve().
        if (n <= 2) {
            connection.close();
            return;
        }
        // Trimmed to what was read, then the two length bytes are dropped; their value is not
        // checked.
        packet.erase(packet.begin() + n, packet.end());
        packet.erase(packet.begin(), packet.begin() + 2);
        for (const auto& answer : answers(packet, false)) {
            // Each reply gets the two-byte length prefix of DNS over TCP. MSG_NOSIGNAL makes a
            // write to a closed client fail instead of raising SIGPIPE.
            const Bytes framed = cat({u16(static_cast<std::uint16_t>(answer.size())), answer});
            ::send(connection.fd(), framed.data(), framed.size(), MSG_NOSIGNAL);
        }
    }

    Zone zone_;
    // The bound address with its real port, shared by the UDP and TCP sockets.
    Address address_;
    Socket udp_;
    Socket tcp_;
    // Accepted TCP connections; a closed one is dropped in the next serve().
    std::vector<Socket> connections_;
    std::vector<std::string> log_;
    bool bound_ = false;
};

// The servers' addresses, in order, become the name servers. The timeout of 100 ms per try keeps
// the silent cases short: silence with 2 tries ends after about 200 ms per server.
ResolverOptions options_for(const std::vector<const ScriptedServer*>& servers, int tries = 1) {
    ResolverOptions options;
    for (const auto* server : servers)
        options.nameservers.push_back(server->address());
    // Set to an empty list rather than left unset, so that only the domains a test gives are
    // searched.
    options.search = std::vector<std::string>{};
    options.ndots = 1;
    options.timeout = 100ms;
    options.tries = tries;
    return options;
}

// Waits in poll() for the servers and for `fd` (when it is one), `wait` at most, and serves
// the servers; gives back the poll entry of `fd`.
pollfd poll_once(const std::vector<ScriptedServer*>& servers, pollfd mine, Clock::duration wait) {
    std::vector<pollfd> fds;
    for (const auto* server : servers)
        server->add_to(fds);
    fds.push_back(mine);
    // Rounded up so that a wait of 0.4 ms becomes 1 ms instead of a busy 0. Clamped so that a
    // deadline already past polls at once, and a long wait still returns within 100 ms to let the
    // callers check their hang guards.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
    // An entry with descriptor -1 is ignored by poll() and comes back with revents 0.
    const int ready =
        ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<std::int64_t>(ms, 0, 100)));
    EXPECT_GE(ready, 0);
    // Called even when poll() timed out: serve() looks at revents and does nothing without them.
    for (auto* server : servers)
        server->serve(fds);
    return fds.back();
}

// Drives `resolver` until it is done, serving the servers on the way.
void drive(Resolver& resolver, const std::vector<ScriptedServer*>& servers) {
    // Only a hang ever gets this far; the tests take milliseconds.
    const auto stuck = Clock::now() + tt::test::scaled(20000ms);
    while (!resolver.done()) {
        // ASSERT returns from drive(), and the test then fails on its own expectations.
        ASSERT_LT(Clock::now(), stuck) << "the resolver never finished";
        // A resolver that is not done must have a socket or a deadline to wait for, or this loop
        // would spin without end.
        ASSERT_TRUE(resolver.fd() >= 0 || resolver.deadline()) << "nothing to wait for";
        const auto wait =
            resolver.deadline() ? *resolver.deadline() - Clock::now() : Clock::duration(100ms);
        // fd() may be -1 while only the timer runs; poll() then skips the entry.
        const pollfd mine = poll_once(servers, {resolver.fd(), POLLIN, 0}, wait);
        // Readable input is handled first, then the timer is checked against a fresh clock.
        if (mine.revents != 0) resolver.on_readable(Clock::now());
        if (resolver.deadline() && Clock::now() >= *resolver.deadline())
            resolver.on_timer(Clock::now());
    }
}

// The addresses, sorted: c-ares orders them by RFC 6724, which depends on the host's routes.
std::vector<std::string> texts(const Resolver& resolver) {
    std::vector<std::string> out;
    for (const auto& address : resolver.addresses()) {
        EXPECT_EQ(address.port(), PORT);
        out.push_back(address.text());
    }
    std::ranges::sort(out);
    return out;
}

// The server's log is compared sorted, since the A and AAAA queries go out in no fixed order.
std::vector<std::string> sorted(std::vector<std::string> v) {
    std::ranges::sort(v);
    return v;
}

// One resolution: an empty failure means success, and `addresses` is compared with the sorted
// texts.
struct Scenario {
    const char* what;
    std::string host;
    Zone zone;
    std::vector<std::string> addresses;  // sorted
    std::string failure;
    std::vector<std::string> asked;  // in any order
    std::vector<std::string> search = {};
    int ndots = 1;
    int tries = 1;
};

// Zone keys are "TYPE name". A key left out answers NODATA when the name has another type, and
// NXDOMAIN when it has none.
std::vector<Scenario> scenarios() {
    // Scenarios to note: the AAAA chain of CNAMEs never reaches an address, so it adds none. "db"
    // has fewer dots than ndots 1, so it is tried with each search domain in turn until lab.test
    // answers. A trailing dot is asked without it and without search. Two tries send each silent
    // query twice.
    return {
        {.what = "A and AAAA",
         .host = "db.test",
         .zone = {{"A db.test",
                   {.records = {{"db.test", A, "192.0.2.1"}, {"db.test", A, "192.0.2.2"}}}},
                  {"AAAA db.test", {.records = {{"db.test", AAAA, "2001:db8::1"}}}}},
         .addresses = {"192.0.2.1", "192.0.2.2", "2001:db8::1"},
         .failure = "",
         .asked = {"udp AAAA db.test", "udp A db.test"}},
        {.what = "AAAA only",
         .host = "db.test",
         .zone = {{"AAAA db.test", {.records = {{"db.test", AAAA, "2001:db8::7"}}}},
                  {"A db.test", NODATA}},
         .addresses = {"2001:db8::7"},
         .failure = "",
         .asked = {"udp AAAA db.test", "udp A db.test"}},
        {.what = "A only, the name in another case",
         .host = "DB.Test",
         .zone = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}}},
                  {"AAAA db.test", NODATA}},
         .addresses = {"192.0.2.1"},
         .failure = "",
         .asked = {"udp AAAA db.test", "udp A db.test"}},
        {.what = "CNAME chain",
         .host = "www.test",
         .zone = {{"A www.test",
                   {.records = {{"www.test", CNAME, "a.test"},
                                {"a.test", CNAME, "b.test"},
                                {"b.test", A, "192.0.2.7"}}}},
                  {"AAAA www.test",
                   {.records = {{"www.test", CNAME, "a.test"}, {"a.test", CNAME, "b.test"}}}}},
         .addresses = {"192.0.2.7"},
         .failure = "",
         .asked = {"udp AAAA www.test", "udp A www.test"}},
        {.what = "truncated over UDP: asked again over TCP",
         .host = "db.test",
         .zone = {{"A db.test", {.records = {{"db.test", A, "192.0.2.9"}}, .truncated = true}},
                  {"AAAA db.test", NODATA}},
         .addresses = {"192.0.2.9"},
         .failure = "",
         .asked = {"udp AAAA db.test", "udp A db.test", "tcp A db.test"}},
        {.what = "no such name",
         .host = "nowhere.test",
         .zone = {},
         .addresses = {},
         .failure = "Name or service not known",
         .asked = {"udp AAAA nowhere.test", "udp A nowhere.test"}},
        {.what = "no such name: the search domains in turn",
         .host = "db",
         .zone = {{"A db.lab.test", {.records = {{"db.lab.test", A, "192.0.2.3"}}}},
                  {"AAAA db.lab.test", NODATA}},
         .addresses = {"192.0.2.3"},
         .failure = "",
         .asked = {"udp AAAA db.corp.test", "udp A db.corp.test", "udp AAAA db.lab.test",
                   "udp A db.lab.test"},
         .search = {"corp.test", "lab.test"}},
        {.what = "a trailing dot: no search",
         .host = "db.test.",
         .zone = {},
         .addresses = {},
         .failure = "Name or service not known",
         .asked = {"udp AAAA db.test", "udp A db.test"},
         .search = {"corp.test"}},
        {.what = "a name without addresses",
         .host = "db.test",
         .zone = {{"A db.test", NODATA}, {"AAAA db.test", NODATA}},
         .addresses = {},
         .failure = "No address associated with hostname",
         .asked = {"udp AAAA db.test", "udp A db.test"}},
        {.what = "silence: each query sent as often as tried, then given up",
         .host = "db.test",
         .zone = {{"A db.test", {.silent = true}}, {"AAAA db.test", {.silent = true}}},
         .addresses = {},
         .failure = "no answer from the name servers",
         .asked = {"udp AAAA db.test", "udp A db.test", "udp AAAA db.test", "udp A db.test"},
         .tries = 2},
    };
}

TEST(ResolverTest, ScriptedServerAnswers) {
    for (const auto& s : scenarios()) {
        SCOPED_TRACE(s.what);
        // A fresh server for each scenario, so that its log holds this scenario's queries only.
        ScriptedServer server(s.zone);
        ASSERT_TRUE(server.bound());
        // The tries come from the scenario; search and ndots are overwritten just after, from the
        // scenario too.
        auto options = options_for({&server}, s.tries);
        options.search = s.search;
        options.ndots = s.ndots;
        Resolver resolver(options);
        resolver.start(s.host, PORT, Clock::now());
        drive(resolver, {&server});
        EXPECT_EQ(texts(resolver), s.addresses);
        EXPECT_EQ(resolver.failure(), s.failure);
        EXPECT_EQ(sorted(server.log()), sorted(s.asked));
        // Done: every socket is closed, nothing is left to wait for.
        EXPECT_EQ(resolver.fd(), -1);
        EXPECT_FALSE(resolver.deadline());
    }
}

TEST(ResolverTest, AFailingServerPassesTheQueriesToTheNext) {
    // The second server answers A and gives NODATA for AAAA.
    const Zone good = {{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}}},
                       {"AAAA db.test", NODATA}};
    struct Row {
        const char* what;
        Response first;
    };
    const Row rows[] = {
        {"silent", {.silent = true}}, {"SERVFAIL", {.rcode = 2}}, {"REFUSED", {.rcode = 5}}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        ScriptedServer first({{"A db.test", row.first}, {"AAAA db.test", row.first}});
        ScriptedServer second(good);
        ASSERT_TRUE(first.bound() && second.bound());
        Resolver resolver(options_for({&first, &second}, 2));
        resolver.start("db.test", PORT, Clock::now());
        drive(resolver, {&first, &second});
        EXPECT_EQ(texts(resolver), std::vector<std::string>{"192.0.2.1"});
        // Each server is asked once per type: the first server is not asked again after it failed,
        // even with 2 tries.
        EXPECT_EQ(sorted(first.log()), sorted({"udp AAAA db.test", "udp A db.test"}));
        EXPECT_EQ(sorted(second.log()), sorted({"udp AAAA db.test", "udp A db.test"}));
    }
}

TEST(ResolverTest, AnIpv6ServerIsAskedOverIpv6) {
    ScriptedServer server(
        {{"AAAA db.test", {.records = {{"db.test", AAAA, "2001:db8::1"}}}}, {"A db.test", NODATA}},
        "::1");
    // Binding to ::1 fails where the host has no IPv6 loopback.
    if (!server.bound()) GTEST_SKIP() << "no IPv6 loopback";
    Resolver resolver(options_for({&server}));
    resolver.start("db.test", PORT, Clock::now());
    drive(resolver, {&server});
    EXPECT_EQ(texts(resolver), std::vector<std::string>{"2001:db8::1"});
    // One query per type, both sent to the IPv6 address.
    EXPECT_EQ(server.log().size(), 2U);
}

TEST(ResolverTest, CancelClosesEverySocketAndStartBeginsAgain) {
    ScriptedServer server({{"A db.test", {.records = {{"db.test", A, "192.0.2.1"}}}}});
    ASSERT_TRUE(server.bound());
    // The loop hears of the descriptor before it closes, while it is still the one it knows.
    std::vector<int> told;
    // F_GETFD still succeeding with FD_CLOEXEC set shows that the descriptor is not closed yet
    // when the callback runs.
    const tt::detail::BeforeClose before_close = [&told](int fd) {
        told.push_back(fd);
        EXPECT_EQ(::fcntl(fd, F_GETFD), FD_CLOEXEC) << "still open";
    };
    // Passed by address; before_close is declared before the resolver, so it outlives it.
    Resolver resolver(options_for({&server}), &before_close);
    resolver.start("db.test", PORT, Clock::now());
    // After start() a query is out: a socket to poll and a deadline for its timeout.
    const int fd = resolver.fd();
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(resolver.deadline());
    resolver.cancel();
    // Exactly the one descriptor, reported once.
    EXPECT_EQ(told, std::vector<int>{fd});
    EXPECT_EQ(resolver.fd(), -1);
    EXPECT_FALSE(resolver.deadline());
    // Cancelled is not finished: done() stays false and no result is given.
    EXPECT_FALSE(resolver.done());
    // The same object begins again. The queries from before cancel() still wait in the server's
    // UDP socket and are read during drive(), which is why the log is not compared here.
    resolver.start("db.test", PORT, Clock::now());
    drive(resolver, {&server});
    EXPECT_EQ(texts(resolver), std::vector<std::string>{"192.0.2.1"});
}

// A temporary file that is removed at the end of the test.
class TempFile {
  public:
    explicit TempFile(const std::string& text) {
        // mkstemp() replaces the X's with unique characters and creates the file; the descriptor
        // is only closed, and the text is written through the path.
        char name[] = "/tmp/resolver_test_XXXXXX";
        const int fd = ::mkstemp(name);
        path_ = name;
        ::close(fd);
        std::ofstream(path_) << text;
    }
    // Not copyable, so that the file is removed once.
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    ~TempFile() { std::filesystem::remove(path_); }
    [[nodiscard]] const std::string& path() const { return path_; }

  private:
    std::string path_;
};

// Names and numbers that are answered without a name server: the server behind them answers
// nothing, and must be asked nothing.
TEST(ResolverTest, NumbersHostsAndBadNamesNeedNoNameServer) {
    // Covers a comment line, a tab, runs of spaces, aliases, a trailing comment, and one name in
    // two letter cases with an IPv4 and an IPv6 line.
    const TempFile hosts(
        "# the machine's own names\n"
        "127.0.0.1\tlocalhost\n"
        "::1 localhost ip6-localhost   ip6-loopback\n"
        "192.0.2.5   Files.Example.test files  # the file server\n"
        "2001:db8::5 files.example.test\n");
    ::setenv("CARES_HOSTS", hosts.path().c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
    struct Row {
        std::string host;
        std::vector<std::string> addresses;
        std::string failure;
    };
    // Names match case-insensitively: "FILES" finds the alias, and files.EXAMPLE.test finds both
    // lines. "fe80::2%lo" keeps its scope. Invalid names are refused with their reason, a trailing
    // space included.
    const Row rows[] = {
        {"192.0.2.1", {"192.0.2.1"}, ""},
        {"2001:db8::1", {"2001:db8::1"}, ""},
        {"fe80::2%lo", {"fe80::2%lo"}, ""},
        {"localhost", {"127.0.0.1", "::1"}, ""},
        {"ip6-loopback", {"::1"}, ""},
        {"FILES", {"192.0.2.5"}, ""},
        {"files.EXAMPLE.test", {"192.0.2.5", "2001:db8::5"}, ""},
        {"", {}, "not a valid host name: empty name"},
        {"db..test", {}, "not a valid host name: empty label"},
        {std::string(64, 'a') + ".test",
         {},
         "not a valid host name: label longer than 63 characters"},
        {"db.test\n", {}, "not a valid host name: character that no host name has"},
        {"192.0.2.1 ", {}, "not a valid host name: character that no host name has"},
    };
    // Any query for "files" would be logged and left unanswered, so the log is the check that
    // nothing was asked.
    ScriptedServer server({{"A files", {.silent = true}}});
    ASSERT_TRUE(server.bound());
    auto options = options_for({&server});
    options.hosts_from_environment = true;
    Resolver resolver(options);
    // One resolver is reused for every row: each start() finishes at once, with no socket and no
    // deadline left.
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        resolver.start(row.host, PORT, Clock::now());
        EXPECT_TRUE(resolver.done());
        EXPECT_EQ(resolver.fd(), -1);
        EXPECT_FALSE(resolver.deadline());
        EXPECT_EQ(texts(resolver), row.addresses);
        EXPECT_EQ(resolver.failure(), row.failure);
    }
    ::unsetenv("CARES_HOSTS");  // NOLINT(concurrency-mt-unsafe)
    // Drained: a query that went out anyway would be in the log now.
    poll_once({&server}, {-1, 0, 0}, 50ms);
    EXPECT_EQ(server.log(), std::vector<std::string>{});
}

// The system's own hosts file, as the library reads it by default; any name server that a
// miss would reach is the scripted one, which answers nothing.
TEST(ResolverTest, NamesOfTheSystemHostsFile) {
    std::ifstream etc_hosts("/etc/hosts");
    std::string line;
    std::vector<std::string> localhost;
    while (std::getline(etc_hosts, line)) {
        // Text after '#' is dropped. The first word is the address, and every later word is a name
        // for it.
        std::istringstream words(line.substr(0, line.find('#')));
        std::string address;
        std::string name;
        words >> address;
        while (words >> name) {
            if (name == "localhost") localhost.push_back(address);
        }
    }
    // Without that entry, what the resolver should find is unknown.
    if (std::ranges::find(localhost, "127.0.0.1") == localhost.end())
        GTEST_SKIP() << "/etc/hosts has no 127.0.0.1 localhost";
    ScriptedServer server(
        {{"A localhost", {.silent = true}}, {"AAAA localhost", {.silent = true}}});
    ASSERT_TRUE(server.bound());
    // hosts_from_environment is not set, so the default hosts file is read; a miss would reach
    // only this silent server.
    Resolver resolver(options_for({&server}));
    resolver.start("localhost", PORT, Clock::now());
    drive(resolver, {&server});
    // Every address that /etc/hosts gives localhost, ::1 as well where it is listed.
    EXPECT_EQ(texts(resolver), sorted(localhost));
    EXPECT_EQ(server.log(), std::vector<std::string>{});
}

// ---- the connect that the resolver serves ----

// A TCP listener on 127.0.0.1; the kernel completes connections to it without an accept().
class Listener {
  public:
    // Bound to port 0; getsockname() reads back the port that the kernel picked.
    Listener() : socket_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        Address address = *tt::detail::parse_numeric_address("127.0.0.1", 0);
        ::bind(socket_.fd(), address.data(), address.length);
        ::listen(socket_.fd(), 4);
        socklen_t length = sizeof address.storage;
        ::getsockname(socket_.fd(), reinterpret_cast<sockaddr*>(&address.storage), &length);
        port_ = address.port();
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    Socket socket_;
    std::uint16_t port_ = 0;
};

// Drives `transport` as the client's loop does until it is open; what it throws passes on.
void connect(tt::detail::Transport& transport, const std::vector<ScriptedServer*>& servers) {
    // The same hang guard as in drive().
    const auto stuck = Clock::now() + tt::test::scaled(20000ms);
    transport.start(Clock::now());
    // advance() returns true once the connection is open; what it throws ends the loop and reaches
    // the caller.
    while (!transport.advance(Clock::now())) {
        ASSERT_LT(Clock::now(), stuck) << "the connect never finished";
        // The events follow what the transport waits for at this step: readable for the resolver's
        // replies, writable for a pending connect.
        short events = 0;
        if (transport.wants_read()) events |= POLLIN;
        if (transport.wants_write()) events |= POLLOUT;
        const auto wait =
            transport.deadline() ? *transport.deadline() - Clock::now() : Clock::duration(100ms);
        // The result is not looked at: advance() works out on the next pass what became ready.
        poll_once(servers, {transport.fd(), events, 0}, wait);
    }
}

TEST(ConnectTest, ANameFromTheNameServerIsConnectedTo) {
    Listener listener;
    ScriptedServer server(
        {{"A tt.test", {.records = {{"tt.test", A, "127.0.0.1"}}}}, {"AAAA tt.test", NODATA}});
    ASSERT_TRUE(server.bound());
    const auto transport = tt::detail::make_transport("tt.test", listener.port(), std::nullopt, {},
                                                      options_for({&server}));
    connect(*transport, {&server});
    EXPECT_GE(transport->fd(), 0);
    EXPECT_EQ(sorted(server.log()), sorted({"udp AAAA tt.test", "udp A tt.test"}));
    transport->close();
}

TEST(ConnectTest, ANameThatIsNotThereEndsTheConnect) {
    // An empty zone answers NXDOMAIN to both queries.
    ScriptedServer server({});
    ASSERT_TRUE(server.bound());
    const auto transport =
        tt::detail::make_transport("nowhere.test", PORT, std::nullopt, {}, options_for({&server}));
    try {
        connect(*transport, {&server});
        FAIL() << "connected";
    } catch (const tt::ConnectionError& e) {
        // The resolver's failure text, prefixed with the host and port that were asked.
        EXPECT_STREQ(e.what(), "cannot resolve nowhere.test port 10333: Name or service not known");
    }
}

TEST(ConnectTest, ANameServerThatNeverAnswersMeetsTheConnectLimit) {
    ScriptedServer server({{"A tt.test", {.silent = true}}, {"AAAA tt.test", {.silent = true}}});
    ASSERT_TRUE(server.bound());
    // c-ares would wait far longer than the connect limit for its answers.
    auto options = options_for({&server}, 3);
    options.timeout = 60s;
    tt::TimeLimits limits;
    // 0.3 s for the whole connect, name resolution included.
    limits.connect = 0.3;
    const auto transport =
        tt::detail::make_transport("tt.test", PORT, std::nullopt, limits, options);
    const auto started = Clock::now();
    try {
        connect(*transport, {&server});
        FAIL() << "connected";
    } catch (const tt::ConnectTimeoutError& e) {
        EXPECT_STREQ(e.what(), "cannot connect to tt.test port 10333: no answer in 0.3 s");
    }
    const auto took = Clock::now() - started;
    // Not before the limit, and far before the first 60 s try would time out.
    EXPECT_GE(took, 300ms);
    EXPECT_LT(took, tt::test::scaled(3000ms));
    // Each query is sent once: no try timed out before the limit ended the connect.
    EXPECT_EQ(sorted(server.log()), sorted({"udp AAAA tt.test", "udp A tt.test"}));
    transport->close();
    // close() leaves no descriptor behind.
    EXPECT_EQ(transport->fd(), -1);
}

}  // namespace
