#include "wire.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>

#include "tls.hpp"

namespace e2e {

namespace {

// Each read grows buf_ by this much before receiving, then shrinks it back to the bytes actually
// read.
constexpr std::size_t READ_CHUNK = 64 * 1024;
// One limit serves both paths: SO_SNDTIMEO on accepted plain sockets and the limit handed to
// TlsSession::send_all.
constexpr time_t SEND_LIMIT_SECONDS = 30;

// Reads errno when it builds the message, so it must be called straight after the failing system
// call.
[[noreturn]] void fail(const std::string& what) {
    throw std::runtime_error(what + ": " + std::strerror(errno));
}

// Gives poll a timeout in whole milliseconds, and 0 once the deadline has passed so that poll
// returns at once; with 2.4 ms left, duration_cast gives 2 and the result is 3.
int ms_until(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return 0;
    // Round up so that a wait never ends a little before its deadline and spins.
    return static_cast<int>(left.count()) + 1;
}

}  // namespace

// Closes the descriptor it holds before taking the other's, so nothing leaks; the self-check keeps
// a self-move from closing its own descriptor.
Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        reset();
        fd_ = other.release();
    }
    return *this;
}

// Hands ownership to the caller, who must close the descriptor; this Fd is left invalid.
int Fd::release() noexcept {
    int fd = fd_;
    fd_ = -1;
    return fd;
}

void Fd::reset() noexcept {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

// Binds port 0 so the system picks a free port, and getsockname then reads which one it picked.
Listener::Listener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (!fd_.valid()) fail("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
    if (::listen(fd_.get(), 4) != 0) fail("listen");
    socklen_t len = sizeof addr;
    if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        fail("getsockname");
    }
    port_ = ntohs(addr.sin_port);
}

// The poll timeout is recomputed from the deadline on each pass, so an EINTR retry never waits
// past it; a timeout yields an invalid Fd rather than an exception.
Fd Listener::accept(Clock::time_point deadline) {
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("poll");
        if (n == 0) return Fd{};
        Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!conn.valid()) fail("accept");
        // TCP_NODELAY sends each short line at once instead of holding it back to batch it with
        // the next.
        int one = 1;
        ::setsockopt(conn.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // A program that stops reading must not block the harness for ever.
        timeval limit{SEND_LIMIT_SECONDS, 0};
        ::setsockopt(conn.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        return conn;
    }
}

// Reserving two chunks lets the first reads and a partial line carried over fit without a
// reallocation.
Conn::Conn(Fd fd) : fd_(std::move(fd)) {
    buf_.reserve(2 * READ_CHUNK);
}

Conn::~Conn() = default;

// The TlsSession constructor runs the handshake and throws on failure, so tls_ is only set for a
// completed session.
void Conn::start_tls(const TlsContext& context, Clock::time_point deadline) {
    tls_ = std::make_unique<TlsSession>(context, fd_.get(), deadline);
}

// Looks at the buffer and the TLS session before polling, because poll sees only the socket: bytes
// OpenSSL has already decrypted would never wake it. A partial line in buf_ does not count as
// readable.
bool Conn::wait_readable(Clock::time_point deadline) {
    if (buf_.find('\n', pos_) != std::string::npos) return true;
    if (tls_ && tls_->pending()) return true;
    pollfd p{fd_.get(), POLLIN, 0};
    for (;;) {
        int n = ::poll(&p, 1, ms_until(deadline));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) fail("poll");
        return n > 0;
    }
}

// A line "ab\r\n" at pos_ 0 has nl 3, so pos_ becomes 4 and end 2, giving "ab". The nl > start
// test keeps a bare "\n" from looking back into the previous line.
std::optional<std::string_view> Conn::read_line(Clock::time_point deadline) {
    for (;;) {
        std::size_t nl = buf_.find('\n', pos_);
        if (nl != std::string::npos) {
            std::size_t start = pos_;
            pos_ = nl + 1;
            std::size_t end = (nl > start && buf_[nl - 1] == '\r') ? nl - 1 : nl;
            return std::string_view(buf_).substr(start, end - start);
        }
        // Set only after every complete buffered line has been handed out; trailing bytes with no
        // LF are never returned.
        if (closed_) return std::nullopt;
        // Compacting happens only here, which is what invalidates the previous call's view.
        if (pos_ > 0) {
            buf_.erase(0, pos_);
            pos_ = 0;
        }
        if (!wait_readable(deadline)) return std::nullopt;
        std::size_t old = buf_.size();
        // Receives directly into the string's new tail, so no second buffer or copy is needed.
        buf_.resize(old + READ_CHUNK);
        ssize_t n = tls_ ? tls_->receive(buf_.data() + old, READ_CHUNK)
                         : ::recv(fd_.get(), buf_.data() + old, READ_CHUNK, 0);
        // EAGAIN arrives on the non-blocking TLS socket, for example when the socket held only
        // part of a record; the loop goes back to waiting.
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
            buf_.resize(old);
            continue;
        }
        // End of stream and any other error both mark the connection closed; the loop then hands
        // out what is left and returns nothing.
        if (n <= 0) {
            buf_.resize(old);
            closed_ = true;
            continue;
        }
        buf_.resize(old + static_cast<std::size_t>(n));
    }
}

// On the plain path, a send that blocks is bounded only by the SO_SNDTIMEO that Listener::accept
// sets, and its -1 ends in false. MSG_NOSIGNAL turns a vanished peer into an error instead of
// SIGPIPE.
bool Conn::write_all(std::string_view bytes) {
    std::lock_guard lock(write_mu_);
    if (tls_) return tls_->send_all(bytes, std::chrono::seconds(SEND_LIMIT_SECONDS));
    while (!bytes.empty()) {
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

std::string welcome_line(int usertimeout) {
    return "teamtalk userid=1 servername=\"bench\" maxusers=1000 maxiplogins=0 usertimeout=" +
           std::to_string(usertimeout) + " protocol=\"5.14\"\r\n";
}

namespace {

// User 1 is the bot, user 2 is the sender "alice", and every other user is named "user" plus its
// id.
std::string nickname_of(int userid, const LoginShape& shape) {
    if (userid == 1) return shape.bot_nickname;
    if (userid == 2) return "alice";
    return "user" + std::to_string(userid);
}

// A chanid of 0 leaves the field out, as the loggedin lines do.
void append_user(std::string& out, std::string_view event, int userid, const LoginShape& shape,
                 int chanid) {
    out += event;
    out += " userid=";
    out += std::to_string(userid);
    out += " nickname=\"";
    out += nickname_of(userid, shape);
    out += "\" username=\"";
    out += userid == 1 ? shape.bot_username : "user" + std::to_string(userid);
    out += '"';
    if (chanid > 0) {
        out += " chanid=";
        out += std::to_string(chanid);
    }
    out +=
        " statusmode=0 version=\"1.0\" packetprotocol=0 usertype=1 sublocal=383 subpeer=383 "
        "userdata=0 clientname=\"TeamTalk5Classic\"\r\n";
}

}  // namespace

std::string login_reply(const LoginShape& shape) {
    std::string out;
    // The 220 bytes per line is a size estimate used to reserve space once.
    out.reserve(login_reply_lines(shape) * 220);
    out += "begin id=1\r\n";
    out += "accepted userid=1 nickname=\"" + shape.bot_nickname +
           "\" ipaddr=\"127.0.0.1\" username=\"" + shape.bot_username +
           "\" usertype=1 userrights=12842503 userdata=0 audiocodeclimit=0 cmdflood=[" +
           std::to_string(shape.limit_commands) + "," + std::to_string(shape.limit_milliseconds) +
           "] modifiedtime=1797307860 lastlogin=0\r\n";
    out +=
        "serverupdate servername=\"bench\" maxusers=1000 maxiplogins=0 logindelay=0 usertimeout=" +
        std::to_string(shape.usertimeout) +
        " motd=\"Welcome to the loopback test server\" voicetxlimit=0 videotxlimit=0 "
        "mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0 logevents=134217727 "
        "version=\"5.23.0.5202\"\r\n";
    // Channel 1 is the root "/" with parent 0; every other channel N is "/roomN/" under the root.
    for (int chanid = 1; chanid <= shape.channels; ++chanid) {
        out += "addchannel channel=\"";
        out += chanid == 1 ? "/" : "/room" + std::to_string(chanid) + "/";
        out += "\" chanid=" + std::to_string(chanid) +
               " parentid=" + std::to_string(chanid == 1 ? 0 : 1) +
               " protected=0 diskquota=0 maxusers=1000 type=1 userdata=0 "
               "audiocodec=[3,48000,1,2048,10,1,0,32000,1,0,1920,1] audiocfg=[0,0] voicetot=0 "
               "mediafiletot=0\r\n";
    }
    for (int userid = 1; userid <= shape.users; ++userid) {
        append_user(out, "loggedin", userid, shape, 0);
    }
    // Everybody but the bot sits in some channel; the bot joins after the login.
    for (int userid = 2; userid <= shape.users; ++userid) {
        // With 10 channels, user 2 lands in chanid 3, user 10 in chanid 1 and user 19 in chanid
        // 10.
        append_user(out, "adduser", userid, shape,
                    shape.all_in_root ? 1 : 1 + userid % shape.channels);
    }
    out += "ok\r\nend id=1\r\n";
    return out;
}

std::size_t login_reply_lines(const LoginShape& shape) {
    // Three header lines (begin, accepted, serverupdate), one per channel, loggedin for every
    // user, adduser for all but the bot, then ok and end; the defaults give 3 + 10 + 100 + 99 + 2
    // = 214.
    return static_cast<std::size_t>(3 + shape.channels + shape.users + (shape.users - 1) + 2);
}

// `content` is copied as it is, so the caller must supply it already escaped for the wire.
std::string messagedeliver_line(std::string_view content, int srcuserid) {
    std::string line = "messagedeliver type=2 srcuserid=";
    line += std::to_string(srcuserid);
    line += " content=\"";
    line += content;
    line += "\" more=0 chanid=1\r\n";
    return line;
}

}  // namespace e2e
