// libFuzzer target for a logged-in client session. The session is welcomed and logged in over a
// stream played by hand, with two commands waiting for their replies and subscribers on the
// events that change the cache; then the input arrives as server lines. The first bytes choose
// the structure: well-formed events around the login reply (so that lines reach a cache that
// holds channels, users and files), small cache bounds, LF or CR LF line ends, empty lines that
// let time pass. Whatever the lines say, nothing may escape the session's calls, the connection
// ends only for the own logout or a time-out and says so, every completion handler is called
// once at most, the cache stays within its bounds, and lookups answer what they were asked.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "support/hand_session.hpp"
#include "tt/errors.hpp"
#include "tt/session.hpp"

namespace {

using tt::Session;
using Clock = Session::Clock;

void check(bool ok, const char* what) {
    if (ok) return;
    std::fprintf(stderr, "client_fuzzer: check failed: %s\n", what);
    std::abort();
}

// The own user, as the welcome and the login reply name it.
constexpr std::int64_t OWN_ID = 2;

const std::string WELCOME =
    "teamtalk userid=2 servername=\"tt5test\" maxusers=1000 maxiplogins=0 usertimeout=60 "
    "protocol=\"5.14\"\r\n";
const std::string ACCEPTED =
    "accepted userid=2 nickname=\"probe\" ipaddr=\"127.0.0.1\" username=\"bot\" usertype=1 "
    "userrights=12842503 userdata=0 audiocodeclimit=0 cmdflood=[0,0] modifiedtime=1797307860 "
    "lastlogin=0\r\n";
// What a real server sends inside a login reply and after it, as the captures show it.
const std::string IN_LOGIN_REPLY =
    "serverupdate servername=\"tt5test\" maxusers=1000 usertimeout=60 motd=\"Welcome\"\r\n"
    "addchannel channel=\"/\" chanid=1 parentid=0 protected=0 maxusers=1000 type=1 "
    "audiocodec=[3,48000,1,2048,10,1,0,32000,1,0,1920,1] audiocfg=[0,0]\r\n"
    "addchannel channel=\"/Den/\" chanid=2 parentid=1 name=\"Den\" protected=0 topic=\"a quiet "
    "den\" maxusers=10 type=1\r\n"
    "loggedin userid=2 nickname=\"probe\" username=\"bot\" statusmode=0 usertype=1\r\n"
    "loggedin userid=3 nickname=\"alice-nick\" username=\"alice\" statusmode=0 usertype=1\r\n";
const std::string AFTER_LOGIN =
    "joined chanid=2\r\n"
    "adduser userid=2 nickname=\"probe\" username=\"bot\" chanid=2 statusmode=0 usertype=1\r\n"
    "adduser userid=3 nickname=\"alice-nick\" username=\"alice\" chanid=2 usertype=1\r\n"
    "addfile fileid=1 filename=\"notes.txt\" chanid=2 filesize=10 owner=\"alice\"\r\n";

// What the run has seen; the subscribers are free functions and reach it here.
struct Seen {
    int logins = 0;
    int first_replies = 0;
    int second_replies = 0;
    bool closed = false;
    bool closed_cleanly = false;
    std::size_t events = 0;
};
Seen seen;

// A lookup of a user or channel that it names must find one that it names.
void check_lookups(const Session& client) {
    const auto& state = client.state();
    if (const auto* id = state.me.find("userid"); id != nullptr && id->is_int()) {
        if (const auto me = client.user(id->as_int())) {
            check(me->id() == id->as_int(), "the own user's lookup finds another user");
            (void)state.get_role();
        }
    }
    if (const auto own = client.user(OWN_ID)) check(own->id() == OWN_ID, "a lookup by id");
    for (const auto& record : state.users) {
        const auto* id = record.find("userid");
        check(id != nullptr && id->is_int(), "a cached user without a whole userid");
        const auto found = client.user(id->as_int());
        check(found && found->id() == id->as_int(), "a cached user that its id does not find");
        (void)found->channel_id();
    }
    for (const auto& record : state.channels) {
        const auto* id = record.find("chanid");
        check(id != nullptr && id->is_int(), "a cached channel without a whole chanid");
        const auto found = client.channel(id->as_int());
        check(found && found->id() == id->as_int(), "a cached channel that its id does not find");
        (void)found->users();
    }
    (void)state.get_users_in_channel();
    (void)state.command_limit();
    (void)state.usertimeout();
}

void check_bounds(Session& client) {
    const auto& limits = client.cache_limits();
    const auto& state = client.state();
    check(state.channels.size() <= limits.channels, "more channels than the bound");
    check(state.users.size() <= limits.users, "more users than the bound");
    check(state.files.size() <= limits.files, "more files than the bound");
    check(state.me.size() <= limits.keys, "more keys in the own record than the bound");
    check(state.server_params.size() <= limits.keys, "more server properties than the bound");
    for (const auto* list : {&state.channels, &state.users, &state.files}) {
        for (const auto& record : *list)
            check(record.size() <= limits.keys, "more keys in a record than the bound");
    }
}

// After every step: the connection is open unless it ended, and then it told why.
void check_client(Session& client) {
    if (client.status() == Session::Status::closed) {
        check(seen.closed, "closed without a word to on_closed");
        check(seen.logins == 1 && seen.first_replies == 1 && seen.second_replies == 1,
              "a handler not called when the connection ended");
        if (seen.closed_cleanly) check(client.state().logged_out, "a clean end without a logout");
    } else {
        check(client.status() == Session::Status::open, "neither open nor closed");
        check(!seen.closed, "on_closed called on an open connection");
    }
    check(seen.logins <= 1 && seen.first_replies <= 1 && seen.second_replies <= 1,
          "a completion handler called twice");
    check_bounds(client);
    check_lookups(client);
}

// Reads a few choices off the front of the input.
class Choices {
  public:
    explicit Choices(std::string_view& data) : data_(data) {}
    unsigned char byte() {
        if (data_.empty()) return 0;
        const auto b = static_cast<unsigned char>(data_.front());
        data_.remove_prefix(1);
        return b;
    }

  private:
    std::string_view& data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view input(reinterpret_cast<const char*>(data), size);
    Choices choose(input);
    const unsigned char shape = choose.byte();
    const bool events_in_reply = (shape & 1) != 0;
    const bool events_after = (shape & 2) != 0;
    const bool small_cache = (shape & 4) != 0;
    const bool lf_only = (shape & 8) != 0;
    // An empty line lets ten seconds pass: pings, the pacing under a command limit, silences.
    const bool empty_lines_wait = (shape & 16) != 0;
    const unsigned char bounds = small_cache ? choose.byte() : 0;

    seen = {};
    tt::test::HandSession hand;
    Session* const client = &hand.session;
    auto t = Clock::time_point{} + std::chrono::hours(1);
    client->on_diagnostic({});
    if (small_cache) {
        auto& limits = client->cache_limits();
        limits.channels = 1 + (bounds & 3);
        limits.users = 1 + ((bounds >> 2) & 3);
        limits.files = 1 + ((bounds >> 4) & 1);
        limits.keys = 4 + (bounds >> 5);
    }
    client->on_closed([](std::exception_ptr failure) {
        check(!seen.closed, "on_closed called twice");
        seen.closed = true;
        seen.closed_cleanly = failure == nullptr;
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const tt::TimeoutError&) {
            // A silence, a login reply or a write that took too long: the stream here neither
            // fails nor ends, so time is the one thing that may end the connection.
        } catch (...) {
            check(false, "the connection ended with a failure other than a time-out");
        }
    });
    client->on_every_event([](tt::Event&) { ++seen.events; });
    (void)client->subscribe("messagedeliver", [](Session& c, tt::ParamMap& params) {
        if (const auto* from = params.find("srcuserid")) (void)c.user(*from);
        if (const auto* to = params.find("chanid")) (void)c.channel(*to);
    });
    (void)client->subscribe("joined", [](Session& c, const tt::LineView& line) {
        if (const auto id = line.get_int("chanid")) {
            if (const auto channel = c.channel(*id)) (void)channel->users();
        }
    });
    (void)client->subscribe("updateuser", [](Session& c, tt::ParamMap& params) {
        if (const auto* id = params.find("userid")) (void)c.state().get_role(*id);
    });
    (void)client->subscribe<tt::TextMessage>([](Session&, const tt::TextMessage& m) {
        check(!m.sender || m.sender->id() == m.from, "a text whose sender is another user");
        (void)m.text();
    });

    hand.open([](std::exception_ptr failure) { check(!failure, "the welcome failed"); }, t);
    hand.says(WELCOME, t);
    check(client->status() == Session::Status::open, "not open after the welcome");
    client->login({"probe", "bot", "botpass", "probe"}, [](const tt::Reply&) { ++seen.logins; });
    hand.at(t);
    hand.says("begin id=1\r\n" + ACCEPTED + (events_in_reply ? IN_LOGIN_REPLY : "") +
                  "end id=1\r\n" + (events_after ? AFTER_LOGIN : ""),
              t);
    check(seen.logins == 1 && client->status() == Session::Status::open, "the login failed");
    // Two commands wait for replies: ids 2 and 3, which the input may begin and end.
    client->send_command("listaccounts", {}, [](const tt::Reply&) { ++seen.first_replies; });
    const auto second = [](const tt::Reply&) { ++seen.second_replies; };
    if (client->channel(1)) {
        client->join(1, {}, second);
    } else {
        client->leave(second);  // no root channel cached
    }
    hand.at(t);
    check(seen.first_replies == 0 && seen.second_replies == 0, "a command refused");
    check_client(*client);

    // The rest: server lines, one call each, a millisecond apart.
    for (std::size_t start = 0;
         start < input.size() && client->status() == Session::Status::open;) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        std::string_view line = input.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start = end + 1;
        if (line.empty() && empty_lines_wait) {
            t += std::chrono::seconds(10);
            client->handle_timeout(t);
            hand.drain(t);
            check_client(*client);
            hand.written.clear();
            continue;
        }
        std::string bytes(line);
        bytes.append(lf_only ? "\n" : "\r\n");
        t += std::chrono::milliseconds(1);
        hand.says(bytes, t);
        check_client(*client);
        hand.written.clear();
    }
    client->handle_timeout(t + std::chrono::milliseconds(1));
    check_client(*client);
    client->disconnect();
    check(client->status() == Session::Status::closed, "still not closed after disconnect()");
    check(seen.logins == 1 && seen.first_replies == 1 && seen.second_replies == 1,
          "a handler not called once in all");
    return 0;
}
