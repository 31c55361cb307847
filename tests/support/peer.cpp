/*
 * Plays the server's side of a connection for client tests: a loopback TCP server, optionally over
 * TLS, running on its own thread, along with builders for the server's protocol lines. The
 * constructor binds a free loopback port and starts run(). run() is a poll loop over a wake pipe,
 * over the client socket (or the listener while nobody is connected) and, while a client is
 * connected, over the listener again for data connections, each served on a thread of its own.
 * Test threads put commands into outbox_ under mutex_ and write a byte to the wake pipe. The loop
 * turns queued events into bytes, writes them, and reads the client's lines. It records each line
 * and lets the test's script or answer() respond through reply(). Waiting calls sleep on changed_,
 * which is notified when lines, connections or events change.
 */
#include "peer.hpp"

#include "peer_tls.hpp"
#include "peer_wire.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace tt::test {
namespace {

// The most that one read from the client takes.
constexpr std::size_t READ_CHUNK_BYTES = std::size_t{64} * 1024;

// Reads errno when it throws, so it has to be called straight after the failing system call,
// before anything else can overwrite errno.
[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The admins among the users, known before the peer's thread starts.
std::unordered_set<std::int64_t> admins_of(const std::vector<PeerUser>& users) {
    // Usertype 2 marks an administrator; a userid listed twice collapses into one entry of the
    // set.
    std::unordered_set<std::int64_t> admins;
    for (const auto& user : users) {
        if (user.usertype == 2) admins.insert(user.userid);
    }
    return admins;
}

}  // namespace

// Returns wire whole when it holds at most MAX_TEXT_BYTES units of plain text. Otherwise it keeps
// the first MAX_TEXT_BYTES units, stepping back so that no UTF-8 character is split. A trailing
// lone backslash counts as one unit.
std::string cut_text(std::string_view wire) {
    // Where each unit of plain text starts: an escape pair is one byte of plain text.
    std::vector<std::size_t> starts;
    std::size_t at = 0;
    // Collects at most MAX_TEXT_BYTES + 1 starts, so a long input is not walked to its end; the
    // one extra start is what tells "too long" apart from "exactly full".
    while (at < wire.size() && starts.size() <= MAX_TEXT_BYTES) {
        starts.push_back(at);
        at += wire[at] == '\\' && at + 1 < wire.size() ? std::size_t{2} : std::size_t{1};
    }
    if (at >= wire.size() && starts.size() <= MAX_TEXT_BYTES) return std::string(wire);
    // Too long: the unit at starts[MAX_TEXT_BYTES] goes, and so does the rest of a character
    // that it would cut, back to the character's first byte.
    const auto continues = [&wire](std::size_t i) {
        // A byte of the form 10xxxxxx continues a UTF-8 character. An escape pair starts with a
        // backslash, so it never counts as one.
        return (static_cast<unsigned char>(wire[i]) & 0xC0) == 0x80;
    };
    std::size_t keep = MAX_TEXT_BYTES;
    // Example: if starts[keep] points at the second byte of a two-byte character, keep drops by
    // one and the cut lands before that character's lead byte. If keep reaches 0, the result is
    // empty.
    while (keep > 0 && continues(starts[keep]))
        --keep;
    return std::string(wire.substr(0, starts[keep]));
}

// An unset or empty variable gives 0, which the constructor takes as "leave the buffer sizes
// alone". "4096" gives 4096. "12k", "-1" and values too big for an int all throw, because
// from_chars then stops early, gives a negative number or reports out of range.
int socket_buffer_from_environment() {
    const char* text = std::getenv("TT_PEER_SOCKET_BUFFER");
    if (text == nullptr || *text == '\0') return 0;
    const std::string_view value(text);
    int bytes = 0;
    const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), bytes);
    if (error != std::errc() || end != value.data() + value.size() || bytes < 0) {
        throw std::invalid_argument("TT_PEER_SOCKET_BUFFER is no number of bytes: " +
                                    std::string(value));
    }
    return bytes;
}

// The first line of each connection, sent by accept_client when Options::welcome is set.
// usertimeout goes in verbatim as text, so userid 3 with "60" ends in "usertimeout=60
// protocol=\"5.14\"".
std::string welcome_line(std::int64_t userid, std::string_view usertimeout) {
    return "teamtalk userid=" + std::to_string(userid) +
           " servername=\"tt5test\" maxusers=1000 maxiplogins=0 usertimeout=" +
           std::string(usertimeout) + " protocol=\"5.14\"";
}

// The "admin" account carries USERTYPE_ADMIN, while "bot" keeps its struct's default usertype.
std::vector<PeerAccount> default_accounts() {
    return {{"bot", "botpass"}, {"admin", "admin", USERTYPE_ADMIN}};
}

// The answer to a login, with fields in a fixed order and text values quoted through in_quotes. A
// cmdflood of {10, 1000} is written as cmdflood=[10,1000].
std::string accepted_line(const PeerUser& user, std::string_view password, CommandLimit cmdflood,
                          std::int64_t userrights) {
    return "accepted userid=" + std::to_string(user.userid) +
           " nickname=" + in_quotes(user.nickname) +
           " ipaddr=\"127.0.0.1\" username=" + in_quotes(user.username) +
           " password=" + in_quotes(password) + " usertype=" + std::to_string(user.usertype) +
           " userrights=" + std::to_string(userrights) +
           " userdata=0 audiocodeclimit=0 cmdflood=[" + std::to_string(cmdflood.commands) + "," +
           std::to_string(cmdflood.milliseconds) + "] modifiedtime=1797307860 lastlogin=0";
}

// Sent to a logged-in client by set_usertimeout, so that the client learns a changed usertimeout
// from the same field that welcome_line carries.
std::string serverupdate_line(std::string_view usertimeout) {
    return "serverupdate servername=\"tt5test\" maxusers=1000 maxiplogins=0 logindelay=0"
           " usertimeout=" +
           std::string(usertimeout) +
           " motd=\"Welcome to the loopback test server\" voicetxlimit=0 videotxlimit=0"
           " mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0 logevents=134217727"
           " version=\"5.23.0.5202\"";
}

namespace {

// The end of addchannel and updatechannel lines.
std::string channel_tail(const PeerChannel& channel) {
    // Shared by addchannel_line and updatechannel_line so that the two lines cannot disagree about
    // these fields.
    return "diskquota=0 maxusers=" + std::to_string(channel.maxusers) +
           " type=" + std::to_string(channel.type) +
           " userdata=0 audiocodec=" + channel.audiocodec +
           " audiocfg=[0,0] voicetot=0 mediafiletot=0";
}

// The client's own user gets SUBSCRIBE_SELF in both halves and everyone else gets
// SUBSCRIBE_OTHERS; deliver() tests the first half through sub().
std::pair<std::int64_t, std::int64_t> default_sub(bool own) {
    const auto sub = own ? SUBSCRIBE_SELF : SUBSCRIBE_OTHERS;
    return {sub, sub};
}

}  // namespace

// The password itself never appears here, only protected=1 when it is non-empty. name is written
// only when set, and topic only when non-empty.
std::string addchannel_line(const PeerChannel& channel) {
    std::string line = "addchannel channel=" + in_quotes(channel.path) +
                       " chanid=" + std::to_string(channel.chanid) +
                       " parentid=" + std::to_string(channel.parentid);
    if (channel.name) line += " name=" + in_quotes(*channel.name);
    line += " protected=" + std::string(channel.password.empty() ? "0" : "1");
    if (!channel.topic.empty()) line += " topic=" + in_quotes(channel.topic);
    return line + " " + channel_tail(channel);
}

std::string updatechannel_line(const PeerChannel& channel, bool privileged) {
    std::string name = channel.name.value_or("");
    // With no explicit name, the name comes from the path. For "/A/B/", inner is "/A/B", its last
    // '/' is at 2, and the name is "B". For "/" or "", inner is empty, rfind gives npos, npos + 1
    // wraps to 0, and the name is "".
    if (!channel.name) {
        // The last part of the path: "/A/B/" is B, the root has none.
        const std::string_view path = channel.path;
        const auto inner = path.substr(0, path.empty() ? 0 : path.size() - 1);
        name = std::string(inner.substr(inner.rfind('/') + 1));
    }
    std::string line =
        "updatechannel chanid=" + std::to_string(channel.chanid) + " name=" + in_quotes(name);
    // Only a privileged viewer sees the password and the operator password.
    if (privileged) {
        line += " password=" + in_quotes(channel.password) +
                " oppassword=" + in_quotes(channel.oppassword);
    }
    line += " protected=" + std::string(channel.password.empty() ? "0" : "1") +
            " topic=" + in_quotes(channel.topic) + " operators=[";
    // Operators {2, 5} become operators=[2,5]; with no operators the line carries operators=[].
    for (std::size_t i = 0; i < channel.operators.size(); ++i)
        line += (i == 0 ? "" : ",") + std::to_string(channel.operators[i]);
    return line + "] " + channel_tail(channel);
}

// loggedin_line and adduser_line build the same fields and differ only in the last argument given
// to user_fields.
std::string loggedin_line(const PeerUser& user, bool own) {
    return "loggedin " + user_fields(user, own, default_sub(own), false);
}

std::string adduser_line(const PeerUser& user, bool own) {
    return "adduser " + user_fields(user, own, default_sub(own), true);
}

// Delegates to the Options constructor with default options.
ScriptedPeer::ScriptedPeer() : ScriptedPeer(Options{}) {}

// tls_ stays null unless the options ask for TLS, and admins_ is fixed from the users given here,
// so users added later never pass check_admin.
ScriptedPeer::ScriptedPeer(Options options)
    : options_(std::move(options)),
      tls_(options_.tls ? std::make_unique<PeerTls>(*options_.tls) : nullptr),
      admins_(admins_of(options_.users)),
      answer_pings_(options_.answer_pings) {
    own_usertype_ = options_.own.usertype;
    registration_failures_ = options_.registration_failures;
    files_ = options_.files;
    // A zero fileid is numbered from next_file_, and next_file_ is kept above every id seen. If
    // next_file_ starts at 1, ids 0, 5, 0 become 1, 5, 6.
    for (auto& file : files_) {
        if (file.fileid == 0) file.fileid = next_file_++;
        next_file_ = std::max(next_file_, file.fileid + 1);
    }
    // Set before the thread starts, so the loop can read silence_ without a lock until set_silence
    // runs again on the loop thread through make().
    set_silence(options_.usertimeout);
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (listener_ < 0) fail("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel pick a free port, which getsockname then reads back into port_.
    address.sin_port = 0;
    socklen_t length = sizeof address;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) < 0) fail("bind");
    if (options_.socket_buffer > 0) {
        // Set before listen(): accepted sockets inherit both sizes.
        for (const int option : {SO_RCVBUF, SO_SNDBUF}) {
            if (::setsockopt(listener_, SOL_SOCKET, option, &options_.socket_buffer,
                             sizeof options_.socket_buffer) < 0) {
                fail("setsockopt");
            }
        }
    }
    if (::listen(listener_, 8) < 0) fail("listen");
    if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
        fail("getsockname");
    }
    port_ = ntohs(address.sin_port);
    // Both ends are non-blocking, so draining the pipe in run() stops once it is empty, and a
    // waking write never blocks, however many wake-ups pile up.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) < 0) fail("pipe2");
    // The thread starts last, once every member that run() reads is ready.
    thread_ = std::thread([this] { run(); });
}

// stop_ is set before the wake byte, so the poll that returns sees it. thread_ is joined before
// the data threads because only run() adds to data_threads_, so the vector is no longer growing
// once that join returns.
ScriptedPeer::~ScriptedPeer() {
    stop_ = true;
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
    thread_.join();
    for (auto& data : data_threads_)
        data.join();
    if (client_ >= 0) ::close(client_);
    ::close(listener_);
    ::close(wake_[0]);
    ::close(wake_[1]);
}

// Queues without waking the loop; used from the loop's own thread, which reaches write_some()
// later in the same pass anyway.
void ScriptedPeer::queue(Command command) {
    const std::lock_guard lock(mutex_);
    outbox_.push_back(std::move(command));
}

void ScriptedPeer::enqueue(Command command) {
    queue(std::move(command));
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
}

void ScriptedPeer::send(std::string bytes) {
    enqueue({Action::bytes, std::move(bytes)});
}
void ScriptedPeer::close_client() {
    enqueue({Action::close, {}});
}
void ScriptedPeer::cut_client() {
    enqueue({Action::cut, {}});
}
void ScriptedPeer::reset_client() {
    enqueue({Action::reset, {}});
}

// From now on the loop no longer polls the client for input, so its bytes stay in the socket. Only
// a hang-up or an error still ends the connection.
void ScriptedPeer::stop_reading() {
    reading_ = false;
    const char byte = 0;
    [[maybe_unused]] const auto n = ::write(wake_[1], &byte, 1);
}

// A script that returns true has handled the line itself, and handle() then skips answer().
void ScriptedPeer::on_line(std::function<bool(ScriptedPeer&, std::string_view)> script) {
    const std::lock_guard lock(mutex_);
    script_ = std::move(script);
}

// A copy taken under the lock; a userid with no lines gives an empty vector.
std::vector<std::string> ScriptedPeer::sent_to(std::int64_t userid) const {
    const std::lock_guard lock(mutex_);
    const auto lines = sent_to_.find(userid);
    return lines == sent_to_.end() ? std::vector<std::string>{} : lines->second;
}

std::vector<std::string> ScriptedPeer::lines() const {
    const std::lock_guard lock(mutex_);
    return lines_;
}

std::string ScriptedPeer::received() const {
    const std::lock_guard lock(mutex_);
    return received_;
}

// The predicate scans all of lines_ on every wake-up. accept_client never clears lines_, so lines
// from earlier connections match too.
bool ScriptedPeer::wait_for_line(const std::function<bool(std::string_view)>& match,
                                 std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        for (const auto& line : lines_) {
            if (match(line)) return true;
        }
        return false;
    });
}

bool ScriptedPeer::wait_for_line(std::string_view exact, std::chrono::milliseconds timeout) {
    return wait_for_count(exact, 1, timeout);
}

// Counts exact matches in every line so far; n of 0 is true at once.
bool ScriptedPeer::wait_for_count(std::string_view exact, std::size_t n,
                                  std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), exact)) >= n;
    });
}

std::size_t ScriptedPeer::count(std::string_view exact) const {
    const std::lock_guard lock(mutex_);
    return static_cast<std::size_t>(std::count(lines_.begin(), lines_.end(), exact));
}

// closed_ counts every connection ended by end_client since the peer started, not just the current
// one.
bool ScriptedPeer::wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return closed_ >= n; });
}

std::size_t ScriptedPeer::accepted() const {
    const std::lock_guard lock(mutex_);
    return accepted_;
}

std::vector<std::string> ScriptedPeer::tls_failures() const {
    return tls_ ? tls_->failures() : std::vector<std::string>{};
}

std::optional<std::string> ScriptedPeer::tls_server_name() const {
    return tls_ ? tls_->server_name() : std::nullopt;
}

std::size_t ScriptedPeer::refused_for_flood() const {
    const std::lock_guard lock(mutex_);
    return refused_for_flood_;
}

// Called from the loop thread (inside a script), the effect is made at once and its bytes are
// queued ahead of any later reply. From any other thread, the effect travels as an Event that the
// loop makes and answers through made. If the connection ends first, end_client sets made to
// false, so the caller gets false instead of waiting.
bool ScriptedPeer::make(std::function<Effect()> make) {
    if (std::this_thread::get_id() == thread_.get_id()) {  // from a script: at once
        auto effect = make();
        std::string bytes;
        for (const auto& line : effect.lines)
            bytes += line + "\r\n";
        queue({Action::bytes, std::move(bytes)});
        if (effect.close) queue({Action::close, {}});
        return effect.made;
    }
    auto event = std::make_shared<Event>(Event{std::move(make), std::nullopt});
    enqueue({Action::event, {}, event});
    const auto ceiling = scaled(10s);
    std::unique_lock lock(mutex_);
    // The shared_ptr keeps the Event alive after make_events_locked has replaced its outbox entry
    // with bytes.
    if (!changed_.wait_for(lock, ceiling, [&event] { return event->made.has_value(); })) {
        throw std::runtime_error("the scripted peer made no server event within " +
                                 std::to_string(ceiling.count()) + " ms");
    }
    return *event->made;
}

// Needs mutex_ held. Each event is replaced in place by its bytes, so it keeps its order among the
// commands queued around it.
void ScriptedPeer::make_events_locked() {
    bool made = false;
    for (auto it = outbox_.begin(); it != outbox_.end(); ++it) {
        if (it->action != Action::event) continue;
        auto effect = it->event->make();
        it->event->made = effect.made;
        made = true;
        std::string bytes;
        for (const auto& line : effect.lines)
            bytes += line + "\r\n";
        *it = {Action::bytes, std::move(bytes)};
        // it now points at the inserted close, so the loop's ++it steps past that close rather
        // than over the next command.
        if (effect.close) it = outbox_.insert(std::next(it), {Action::close, {}});
    }
    if (made) changed_.notify_all();
}

// seconds stays -1 when drop_silent is off or parsing fails, because from_chars leaves it
// untouched on error; "0" also means no time-out. "1.5" gives a silence of 1.5 seconds.
void ScriptedPeer::set_silence(std::string_view usertimeout) {
    double seconds = -1;
    if (options_.drop_silent)
        std::from_chars(usertimeout.data(), usertimeout.data() + usertimeout.size(), seconds);
    silence_.reset();  // no time-out: nobody is dropped
    if (seconds > 0) {
        silence_ =
            std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    }
}

// Runs on the loop thread through make(), so options_ and silence_ change with no lock, in step
// with run().
void ScriptedPeer::set_usertimeout(std::string usertimeout) {
    make([this, usertimeout = std::move(usertimeout)] {
        options_.usertimeout = usertimeout;
        set_silence(usertimeout);
        Effect effect{true, {}};
        if (logged_in_) effect.lines.push_back(serverupdate_line(usertimeout));
        return effect;
    });
}

// Throws on the calling thread, before anything is queued.
void ScriptedPeer::check_admin(std::int64_t userid) const {
    if (!admins_.contains(userid)) {
        throw std::invalid_argument("no administrator with userid " + std::to_string(userid) +
                                    " in Options::users");
    }
}

// Makes nothing, so make() returns false, when the client is not logged in or is in no channel
// (chanid 0).
bool ScriptedPeer::kick(std::int64_t kickerid) {
    check_admin(kickerid);
    return make([this, kickerid] {
        if (!logged_in_ || options_.own.chanid == 0) return Effect{};
        const auto chanid = std::to_string(options_.own.chanid);
        Effect effect{
            true,
            {"kicked kickerid=" + std::to_string(kickerid) + " chanid=" + chanid,
             "left chanid=" + chanid,
             "removeuser userid=" + std::to_string(options_.own.userid) + " chanid=" + chanid}};
        options_.own.chanid = 0;
        return effect;
    });
}

// The third field of Effect asks for a close after the lines, so "loggedout" is followed by the
// connection ending with a goodbye.
bool ScriptedPeer::kick_off(std::int64_t kickerid) {
    check_admin(kickerid);
    return make([this, kickerid] {
        if (!logged_in_) return Effect{};
        logged_in_ = false;
        options_.own.chanid = 0;
        return Effect{true, {"kicked kickerid=" + std::to_string(kickerid), "loggedout"}, true};
    });
}

// Users in the removed channel move to chanid 0 even while nobody is logged in; lines go out only
// to a logged-in client. The order is: others' removeuser lines, then the client's own kicked,
// left and removeuser, then removechannel.
bool ScriptedPeer::remove_channel(std::int64_t chanid) {
    return make([this, chanid] {
        auto& channels = options_.channels;
        const auto channel =
            std::find_if(channels.begin(), channels.end(),
                         [chanid](const PeerChannel& c) { return c.chanid == chanid; });
        if (channel == channels.end()) return Effect{};
        channels.erase(channel);
        Effect effect{true, {}};
        const auto id = std::to_string(chanid);
        for (auto& user : options_.users) {
            if (user.chanid != chanid) continue;
            user.chanid = 0;
            if (logged_in_) {
                effect.lines.push_back("removeuser userid=" + std::to_string(user.userid) +
                                       " chanid=" + id);
            }
        }
        if (logged_in_ && options_.own.chanid == chanid) {
            effect.lines.insert(
                effect.lines.end(),
                {"kicked kickerid=0 chanid=" + id, "left chanid=" + id,
                 "removeuser userid=" + std::to_string(options_.own.userid) + " chanid=" + id});
            options_.own.chanid = 0;
        }
        if (logged_in_) effect.lines.push_back("removechannel chanid=" + id);
        return effect;
    });
}

// Makes nothing when the client is not logged in, the channel is unknown, or the client is already
// in it.
bool ScriptedPeer::move(std::int64_t chanid) {
    return make([this, chanid] {
        const bool known =
            std::any_of(options_.channels.begin(), options_.channels.end(),
                        [chanid](const PeerChannel& c) { return c.chanid == chanid; });
        if (!logged_in_ || !known || options_.own.chanid == chanid) return Effect{};
        options_.own.chanid = chanid;
        return Effect{
            true, {"joined chanid=" + std::to_string(chanid), adduser_line(options_.own, true)}};
    });
}

// Type 2 needs the client to be in a channel. The bit tested is 1 << (type - 1): type 1 tests 1,
// type 2 tests 2, type 3 tests 4. Type 1 adds destuserid and type 2 adds chanid.
bool ScriptedPeer::deliver(std::int64_t srcuserid, std::string_view content, int type) {
    return make([this, srcuserid, content = std::string(content), type] {
        if (!logged_in_ || (type == 2 && options_.own.chanid == 0)) return Effect{};
        // The server passes over a client that has unsubscribed such texts from the sender.
        const auto wanted = std::int64_t{1} << (type - 1);
        if ((sub(options_.own.userid, srcuserid).first & wanted) == 0) return Effect{};
        auto line = messagedeliver_line(type, srcuserid, content);
        if (type == 2) line += " chanid=" + std::to_string(options_.own.chanid);
        if (type == 1) line += " destuserid=" + std::to_string(options_.own.userid);
        return Effect{true, {std::move(line)}};
    });
}

// One pass per wake-up: compute the poll events and the wait, poll, drain wakes, make events,
// accept data connections, serve the client socket, write, then apply the silence time-out.
void ScriptedPeer::run() {
    const bool trickle = options_.byte_delay.count() > 0;
    std::vector<char> chunk(READ_CHUNK_BYTES);
    while (!stop_) {
        const bool reading = reading_;
        const auto now = Clock::now();
        // The next moment at which something falls due without any socket becoming ready.
        std::optional<Clock::time_point> due;
        // With no client, slot 1 is the listener waiting for a connection; with a client, input is
        // polled only while reading_ holds.
        short events = client_ < 0 || reading ? POLLIN : 0;
        if (has_output()) {
            // While the next trickled byte is not yet due, POLLOUT is left out, since a writable
            // socket would wake poll at once over and over; the wait runs until next_byte_
            // instead.
            if (trickle && now < next_byte_) {
                due = next_byte_;
            } else {
                // Under TLS, a write may first need the socket readable, so PeerTls chooses the
                // events.
                const short out = tls_ && client_ >= 0 ? tls_->write_events() : POLLOUT;
                events = static_cast<short>(events | out);
            }
        }
        // Inside a handshake a read may wait for room to write.
        if (tls_ && client_ >= 0 && reading)
            events = static_cast<short>(events | tls_->read_events());
        if (client_ >= 0 && silence_)
            due = std::min(due.value_or(Clock::time_point::max()), last_ping_ + *silence_);
        int wait_ms = -1;
        if (due) {
            // Rounded up so that poll does not wake a millisecond early and spin; a moment already
            // past gives 0.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due - now);
            wait_ms = static_cast<int>(std::max<std::int64_t>(0, left.count()));
        }
        // While a client is connected, a new connection is a data connection.
        pollfd fds[3] = {{wake_[0], POLLIN, 0},
                         {client_ >= 0 ? client_ : listener_, events, 0},
                         {client_ >= 0 ? listener_ : -1, POLLIN, 0}};
        // poll ignores an fd of -1, so slot 2 is inert while no client is connected.
        if (::poll(fds, 3, wait_ms) < 0 && errno != EINTR) fail("poll");
        if (stop_) break;
        if (fds[0].revents != 0) {
            // Every wake byte is read, so several wake-ups coalesce into this one pass.
            while (::read(wake_[0], chunk.data(), chunk.size()) > 0) {
            }
        }
        {
            // Before reading: a line that the client sent after an event was made meets the
            // peer as the event left it.
            const std::lock_guard lock(mutex_);
            make_events_locked();
        }
        if ((fds[2].revents & POLLIN) != 0) {
            const int data = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (data >= 0) {
                // The slot in data_lines_ is reserved under files_mutex_ before the thread starts,
                // so serve_data writes to a slot that already exists.
                std::size_t index = 0;
                {
                    const std::lock_guard lock(files_mutex_);
                    index = data_lines_.size();
                    data_lines_.emplace_back();
                }
                data_threads_.emplace_back([this, data, index] { serve_data(data, index); });
            }
        }
        const short ready = fds[1].revents;
        if (client_ < 0) {
            if ((ready & POLLIN) != 0) accept_client();
        } else if (!reading) {
            if ((ready & (POLLHUP | POLLERR)) != 0) end_client(false);  // gone while unread
        } else if ((ready & (POLLIN | POLLHUP | POLLERR)) != 0 || (tls_ && ready != 0)) {
            read_client(chunk);
        }
        write_some();
        // After the writes: what was queued before the time-out, such as a serverupdate that
        // set it, goes out first as far as the socket takes it.
        if (client_ >= 0 && silence_ && Clock::now() - last_ping_ >= *silence_) end_client(false);
    }
}

// If accept4 fails, client_ stays negative and the listener is polled again in the next pass. On
// success, all per-connection state is reset.
void ScriptedPeer::accept_client() {
    client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (client_ < 0) return;
    const int on = 1;
    ::setsockopt(client_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    if (tls_) tls_->start(client_);
    last_ping_ = Clock::now();
    // A zero time point lets the first trickled byte go out at once.
    next_byte_ = {};
    logged_in_ = false;
    options_.own.chanid = 0;
    recent_.clear();
    inbox_.clear();
    {
        const std::lock_guard lock(mutex_);
        ++accepted_;
        // The welcome goes before whatever the test queued while no one was connected.
        if (options_.welcome) {
            // push_front puts the welcome ahead of anything queued while nobody was connected.
            outbox_.push_front(
                {Action::bytes,
                 welcome_line(options_.own.userid, options_.usertimeout) + options_.welcome_end});
        }
    }
    changed_.notify_all();
}

ssize_t ScriptedPeer::receive_some(std::vector<char>& chunk) {
    if (tls_) return tls_->receive(chunk.data(), chunk.size());
    return ::recv(client_, chunk.data(), chunk.size(), 0);
}

ssize_t ScriptedPeer::send_some(std::string_view bytes) {
    if (tls_) return tls_->send(bytes.data(), bytes.size());
    // MSG_NOSIGNAL turns a write to a closed client into an EPIPE error, where it would otherwise
    // raise SIGPIPE.
    return ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
}

void ScriptedPeer::read_client(std::vector<char>& chunk) {
    // A TLS session can hold decrypted bytes that the socket no longer shows: it is read
    // until it holds none.
    do {
        const ssize_t n = receive_some(chunk);
        // EAGAIN means nothing more for now. A read of 0 (the client closed) or any other error
        // ends the connection.
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        if (n <= 0) {
            end_client(false);
            return;
        }
        take(std::string_view(chunk.data(), static_cast<std::size_t>(n)));
    } while (tls_ && client_ >= 0 && tls_->pending());
}

// inbox_ keeps a partial line between reads. "ping\r\nlog" handles "ping" and leaves "log" waiting
// for its line end, while received_ keeps every raw byte.
void ScriptedPeer::take(std::string_view bytes) {
    {
        const std::lock_guard lock(mutex_);
        received_ += bytes;
    }
    inbox_ += bytes;
    // The real server takes LF alone as a line end too.
    std::size_t start = 0;
    for (auto lf = inbox_.find('\n'); lf != std::string::npos; lf = inbox_.find('\n', start)) {
        std::string_view line(inbox_.data() + start, lf - start);
        // Only one CR before the LF is dropped.
        if (line.ends_with('\r')) line.remove_suffix(1);
        handle(line);
        start = lf + 1;
    }
    inbox_.erase(0, start);
}

// Without a client, queued commands wait in outbox_ and are not written.
bool ScriptedPeer::has_output() const {
    if (client_ < 0) return false;
    if (current_) return true;
    const std::lock_guard lock(mutex_);
    return !outbox_.empty();
}

// current_ holds the command being written, and written_ holds how far it got, so a partial send
// resumes where it stopped. With a byte_delay, only one byte goes out per delay.
void ScriptedPeer::write_some() {
    const bool trickle = options_.byte_delay.count() > 0;
    while (client_ >= 0) {
        if (!current_) {
            const std::lock_guard lock(mutex_);
            make_events_locked();
            if (outbox_.empty()) return;
            current_ = std::move(outbox_.front());
            outbox_.pop_front();
            written_ = 0;
        }
        // reset ends with an RST, cut ends without a TLS goodbye, and close ends with one.
        if (current_->action != Action::bytes) {
            end_client(current_->action == Action::reset, current_->action != Action::cut);
            return;
        }
        const auto rest = std::string_view(current_->bytes).substr(written_);
        if (rest.empty()) {
            current_.reset();
            continue;
        }
        const auto now = Clock::now();
        if (trickle && now < next_byte_) return;
        const ssize_t n = send_some(rest.substr(0, trickle ? 1 : rest.size()));
        if (n < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return;  // poll says when to go on
            current_.reset();  // the client is gone; its end shows as a read of nothing
            continue;
        }
        written_ += static_cast<std::size_t>(n);
        if (trickle) next_byte_ = now + options_.byte_delay;
    }
}

// SO_LINGER {1, 0} makes close() send an RST instead of a normal end. Pending events get made =
// false, so a make() waiting on them returns false.
void ScriptedPeer::end_client(bool reset, bool goodbye) {
    if (client_ < 0) return;
    if (reset) {
        const linger abort{1, 0};
        ::setsockopt(client_, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    if (tls_) tls_->end(goodbye && !reset);
    ::close(client_);
    client_ = -1;
    current_.reset();
    {
        const std::lock_guard lock(mutex_);
        // All of it was meant for the connection that has ended; an event not yet made is
        // made no more.
        for (auto& command : outbox_) {
            if (command.action == Action::event) command.event->made = false;
        }
        outbox_.clear();
        ++closed_;
    }
    changed_.notify_all();
}

// The line is recorded and waiters are woken before the flood check, so refused lines still count
// for wait_for_line and count().
void ScriptedPeer::handle(std::string_view line) {
    std::function<bool(ScriptedPeer&, std::string_view)> script;
    {
        const std::lock_guard lock(mutex_);
        lines_.emplace_back(line);
        script = script_;
    }
    changed_.notify_all();
    const RawLine in(line);
    const auto now = Clock::now();
    if (over_command_limit(now)) {
        {
            const std::lock_guard lock(mutex_);
            ++refused_for_flood_;
        }
        reply(in.raw("id"),
              {"error number=2014 message=\"Commands are issued too fast. Flood protection.\""});
        return;
    }
    // Only a ping that is handled resets the server's time-out clock.
    if (in.event == "ping") last_ping_ = now;
    if (script && script(*this, line)) return;
    answer(line);
}

// A sliding window shortened by flood_slack, applied only once logged in. With 3 commands per 1000
// ms and no slack, commands at 0, 100 and 200 ms pass and one at 300 ms is refused. At 1000 ms the
// entry from 0 ms ages out and the command passes. Refused commands are not recorded.
bool ScriptedPeer::over_command_limit(Clock::time_point now) {
    const auto& limit = options_.cmdflood;
    if (!logged_in_ || limit.commands <= 0 || limit.milliseconds <= 0) return false;
    const std::chrono::milliseconds window =
        std::chrono::milliseconds(limit.milliseconds) - options_.flood_slack;
    while (!recent_.empty() && now - recent_.front() >= window)
        recent_.pop_front();
    if (recent_.size() >= static_cast<std::size_t>(limit.commands)) return true;
    recent_.push_back(now);
    return false;
}

void ScriptedPeer::reply(std::optional<std::string_view> id, const std::vector<std::string>& out) {
    std::string bytes;
    // An id that is missing, empty or "0" gives bare lines; id "7" wraps them in "begin id=7" and
    // "end id=7".
    const bool framed = id && !id->empty() && *id != "0";
    if (framed) bytes += "begin id=" + std::string(*id) + "\r\n";
    for (const auto& l : out)
        bytes += l + "\r\n";
    if (framed) bytes += "end id=" + std::string(*id) + "\r\n";
    // queue, not enqueue: reply runs on the loop thread, whose write_some comes later in the same
    // pass.
    queue({Action::bytes, std::move(bytes)});
}

}  // namespace tt::test
