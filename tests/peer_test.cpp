// The scripted peer's own rules, seen from a plain socket: each must give what the real server
// gave in the captures, or the network tests that trust the peer prove nothing.
#include "peer.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using tt::test::CommandLimit;
using tt::test::cut_text;
using tt::test::ScriptedPeer;
using Clock = std::chrono::steady_clock;

// Compared whole, against each line the peer writes in place of a command it refuses for the
// command limit, so any change in wording or spacing fails those checks.
const std::string FLOOD =
    R"(error number=2014 message="Commands are issued too fast. Flood protection.")";
// Carries no id: login() sends it bare and reads up to the first "ok", while the command-limit
// test adds " id=1" and reads the framed reply up to "end id=1".
const std::string LOGIN =
    R"(login nickname="heckbot" username="bot" password="botpass" clientname="TeamTalk5Classic" protocol="5.5.1" version="1.0")";

// A client that writes and reads the wire itself, so that what it reads is what the peer sent.
class RawClient {
  public:
    // The socket is opened in the initializer, so fd_ holds it before connect; a failed connect
    // throws and ends the test at once.
    explicit RawClient(std::uint16_t port) : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        // sockaddr_in holds the address and port in network byte order, hence htonl and htons; the
        // peer listens on the loopback address.
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        address.sin_port = htons(port);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) < 0)
            throw std::runtime_error("cannot connect to the scripted peer");
    }
    // Closing the descriptor ends the connection as the peer sees it; copying is deleted so that
    // exactly one object closes each descriptor.
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;

    // Sends the lines with CR LF, in one write; a connection that the peer closed takes nothing.
    void send_lines(const std::vector<std::string>& lines) {
        // The lines are joined into one buffer so that a single send carries them all, letting
        // several commands reach the peer together, as the command-limit tests need.
        std::string bytes;
        for (const auto& line : lines)
            bytes += line + "\r\n";
        // MSG_NOSIGNAL keeps a write to a connection the peer has closed from raising SIGPIPE and
        // ending the test process; the count is not used, and a close shows up later when line()
        // returns "<closed>".
        [[maybe_unused]] const auto n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    }
    void send(const std::string& line) { send_lines({line}); }

    // The next line without CR LF; "<closed>" at the end of the stream, "<none>" at time-out.
    std::string line(std::chrono::milliseconds timeout = tt::test::scaled(5s)) {
        // The deadline is fixed once, so several poll and recv rounds together wait no longer than
        // timeout; each round works out what is left.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // A full line already buffered is returned before the socket is touched, so several
            // lines that came in one recv are handed out one per call; for example "pong\r\npo"
            // yields "pong" and keeps "po" for later.
            if (const auto end = buffer_.find("\r\n"); end != std::string::npos) {
                auto line = buffer_.substr(0, end);
                buffer_.erase(0, end + 2);
                return line;
            }
            // Truncated to whole milliseconds, so less than one millisecond left counts as zero
            // and ends the wait.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            pollfd fd{fd_, POLLIN, 0};
            // left is checked first because poll with a negative time-out would wait without end;
            // poll returning 0 means nothing arrived in time.
            if (left.count() <= 0 || ::poll(&fd, 1, static_cast<int>(left.count())) == 0)
                return "<none>";
            // A line can span several chunks, so the loop goes back to look for CR LF after each
            // append.
            char chunk[4096];
            const auto n = ::recv(fd_, chunk, sizeof chunk, 0);
            // recv gives 0 when the peer closed the connection and a negative value on error; both
            // are reported as "<closed>", and any partial line still in buffer_ is left there.
            if (n <= 0) return "<closed>";
            buffer_.append(chunk, static_cast<std::size_t>(n));
        }
    }
    // Lines up to and including the first that `last` matches.
    std::vector<std::string> until(const std::function<bool(const std::string&)>& last) {
        // At least one line is read; the loop also stops at either sentinel, so a line that never
        // comes ends the read after one time-out instead of looping, and the sentinel is then the
        // last element.
        std::vector<std::string> lines;
        do {
            lines.push_back(line());
        } while (!last(lines.back()) && lines.back() != "<none>" && lines.back() != "<closed>");
        return lines;
    }
    // The lambda holds a reference to last, which is valid because until uses it only during this
    // call.
    std::vector<std::string> until(const std::string& last) {
        return until([&last](const std::string& l) { return l == last; });
    }

    // Reads the welcome, logs in and reads the login reply.
    void login() {
        // Only the prefix of the welcome is checked.
        EXPECT_TRUE(line().starts_with("teamtalk "));
        send(LOGIN);
        // The reply lines are read and dropped, up to and including the first bare "ok".
        until("ok");
    }

  private:
    // fd_ is the connected socket; buffer_ holds received bytes not yet returned as lines,
    // possibly the start of an unfinished line.
    int fd_;
    std::string buffer_;
};

// Unset and empty text give the default factor 1; zero, negatives, text with trailing characters,
// a lone space, infinity and NaN must all throw std::invalid_argument.
TEST(TimeScaleTest, TakesAPositiveFactorAndRefusesAnythingElse) {
    struct Case {
        const char* text;
        std::optional<double> factor;  // nothing: refused
    };
    const Case cases[] = {
        {nullptr, 1.0},
        {"", 1.0},
        {"1", 1.0},
        {"3", 3.0},
        {"2.5", 2.5},
        {"0", std::nullopt},
        {"-2", std::nullopt},
        {"x", std::nullopt},
        {"3x", std::nullopt},
        {" ", std::nullopt},
        {"inf", std::nullopt},
        {"nan", std::nullopt},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE cannot take a null pointer, so the unset case is traced as "unset".
        SCOPED_TRACE(c.text == nullptr ? "unset" : c.text);
        if (c.factor) {
            EXPECT_DOUBLE_EQ(tt::test::time_scale_from(c.text), *c.factor);
        } else {
            EXPECT_THROW(tt::test::time_scale_from(c.text), std::invalid_argument);
        }
    }
}

TEST(PeerTest, CutTextKeepsAtMost511PlainBytesAndWholeCharacters) {
    const std::string x510(510, 'x');
    struct Case {
        const char* name;
        std::string wire;
        std::string cut;
    };
    const Case cases[] = {
        {"the capture's 600 bytes", std::string(600, 'x'), std::string(511, 'x')},
        {"511 bytes stay", std::string(511, 'x'), std::string(511, 'x')},
        {"empty", "", ""},
        {"an escape pair is one byte", x510 + R"(\\\"yy)", x510 + R"(\\)"},
        {"escapes up to the limit stay", x510 + R"(\n)", x510 + R"(\n)"},
        {"a two-byte character is not split", x510 + "\xC3\xA6", x510},
        {"a four-byte character is not split", std::string(509, 'x') + "\xF0\x9F\x98\x80",
         std::string(509, 'x')},
        {"a character that fits stays", std::string(507, 'x') + "\xF0\x9F\x98\x80z",
         std::string(507, 'x') + "\xF0\x9F\x98\x80"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cut_text(c.wire), c.cut);
    }
}

TEST(PeerTest, CommandLimitRefusesAsTheCaptureShows) {
    // Three commands in 1000 ms, announced to the client in its accepted line as
    // cmdflood=[3,1000].
    ScriptedPeer::Options options;
    options.cmdflood = {3, 1000};
    ScriptedPeer peer(options);
    RawClient client(peer.port());
    // The welcome is read first so that the later until() calls see only replies.
    ASSERT_TRUE(client.line().starts_with("teamtalk "));
    // Before the login no account limits anything: a ping is answered, a refused login is
    // framed and leaves the connection open.
    client.send_lines({"ping", "ping", "ping", "ping",
                       R"(login nickname="heckbot" username="bot" password="wrong" id=1)"});
    // Four pings get four pongs although the limit is three, so nothing is counted before the
    // login; the refused login comes framed and the connection stays usable for the next one.
    EXPECT_EQ(client.until("end id=1"),
              (std::vector<std::string>{"pong", "pong", "pong", "pong", "begin id=1",
                                        R"(error number=2002 message="Invalid user account")",
                                        "end id=1"}));
    client.send(LOGIN + " id=1");
    const auto reply = client.until("end id=1");
    ASSERT_GE(reply.size(), 2U);
    // reply[0] is "begin id=1"; only the start of the accepted line and the announced fields are
    // checked, as modifiedtime and what follows are not compared.
    EXPECT_TRUE(reply[1].starts_with("accepted userid=2 ")) << reply[1];
    EXPECT_NE(reply[1].find(" audiocodeclimit=0 cmdflood=[3,1000] modifiedtime="),
              std::string::npos)
        << reply[1];

    // Six commands in one write land in the same window: the join and two messages use up the
    // three allowed after the login, so the login itself is not counted, and the last three are
    // refused.
    client.send_lines({R"(join chanid=1 password="")",
                       R"(message type=2 content="reply 0" chanid=1)",
                       R"(message type=2 content="reply 1" chanid=1)",
                       R"(message type=2 content="reply 2" chanid=1)",
                       R"(message type=2 content="reply 3" chanid=1)", "ping id=7"});
    // Built with the peer's own helper, so the expectation follows the peer's format for the
    // client's adduser line.
    const auto own = tt::test::adduser_line({2, "heckbot", "bot", 1, 1, "TeamTalk5Classic"}, true);
    // A refused command without an id gets a bare FLOOD line, while the ping with id=7 gets its
    // FLOOD inside a begin/end frame.
    EXPECT_EQ(client.until("end id=7"),
              (std::vector<std::string>{
                  "joined chanid=1", own, "ok",
                  R"(messagedeliver type=2 srcuserid=2 content="reply 0" more=0 chanid=1)", "ok",
                  R"(messagedeliver type=2 srcuserid=2 content="reply 1" more=0 chanid=1)", "ok",
                  FLOOD, FLOOD, "begin id=7", FLOOD, "end id=7"}));
    // Three refusals: "reply 2", "reply 3" and the ping.
    EXPECT_EQ(peer.refused_for_flood(), 3U);
    // The refused message is still counted as received once, so the peer records lines it refuses.
    EXPECT_EQ(peer.count(R"(message type=2 content="reply 3" chanid=1)"), 1U);  // received
}

// One command per second. The first ping after the login passes, so the login does not fill the
// window. The two at once and the one 600 ms later are refused; if refusals counted, the last
// refusal would keep the window full until about 1600 ms and the ping at 1150 ms would also be
// refused.
TEST(PeerTest, CommandLimitIsASlidingWindowThatRefusedCommandsDoNotFill) {
    ScriptedPeer::Options options;
    options.cmdflood = {1, 1000};
    ScriptedPeer peer(options);
    RawClient client(peer.port());
    client.login();
    client.send("ping");
    ASSERT_EQ(client.line(), "pong");
    // Taken after the pong, so the first ping reached the peer before first, and its window ends
    // before first plus 1000 ms.
    const auto first = Clock::now();  // the first ping arrived before this
    client.send_lines({"ping", "ping"});
    EXPECT_EQ(client.line(), FLOOD);
    EXPECT_EQ(client.line(), FLOOD);
    std::this_thread::sleep_for(600ms);
    client.send("ping");  // still within the first ping's second
    EXPECT_EQ(client.line(), FLOOD);
    // sleep_until measures from first, so the time spent reading the refusals does not stretch the
    // wait; the 150 ms over the second allow for scheduling.
    std::this_thread::sleep_until(first + 1150ms);
    // The first ping has left the window; the refused ones never entered it.
    client.send("ping");
    EXPECT_EQ(client.line(), "pong");
    EXPECT_EQ(peer.refused_for_flood(), 3U);
}

// With a one-second user time-out and a line every 250 ms for about 2.1 s, only answered pings
// keep the connection open; other commands, a failed login and pings the limit refuses do not, and
// the connection is closed within the run.
TEST(PeerTest, OnlyHandledPingsKeepAClientConnected) {
    struct Case {
        const char* name;
        bool login;
        CommandLimit cmdflood;
        const char* line;  // sent every 250 ms
        bool dropped;
    };
    const Case cases[] = {
        {"pings before the login", false, {}, "ping", false},
        {"pings after the login", true, {}, "ping", false},
        {"other commands", true, {}, R"(message type=2 content="x" chanid=1)", true},
        {"commands before the login", false, {}, R"(login username="bot" password="x")", true},
        // The first ping fills the limit for a minute: the rest are refused.
        {"pings that the command limit refuses", true, {1, 60000}, "ping", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer::Options options;
        // The time-out is given as text, in seconds.
        options.usertimeout = "1";
        options.cmdflood = c.cmdflood;
        ScriptedPeer peer(options);
        RawClient client(peer.port());
        if (c.login) client.login();
        bool dropped = false;
        // Each wait_for_closed call both spaces the sends about 250 ms apart and reports a close
        // seen in that time; the loop stops at the first close.
        for (const auto start = Clock::now(); !dropped && Clock::now() - start < 2100ms;) {
            client.send(c.line);
            dropped = peer.wait_for_closed(1, 250ms);
        }
        EXPECT_EQ(dropped, c.dropped);
    }
}

// The default time-out of 60 s lets the client sit idle for 1.2 s; lowering it to one second is
// announced with a serverupdate line and then drops the client at once, since it has already been
// idle longer than that.
TEST(PeerTest, NewUsertimeoutIsAnnouncedAndAppliesAtOnce) {
    ScriptedPeer peer;  // usertimeout 60
    RawClient client(peer.port());
    client.login();
    std::this_thread::sleep_for(1200ms);  // no ping since the connection opened
    // A zero wait checks for a close without waiting.
    EXPECT_FALSE(peer.wait_for_closed(1, 0ms));
    peer.set_usertimeout("1");
    EXPECT_EQ(client.line(), tt::test::serverupdate_line("1"));
    // The close follows the announcement directly, with no line between them.
    EXPECT_EQ(client.line(), "<closed>");
    EXPECT_TRUE(peer.wait_for_closed(1, tt::test::scaled(1s)));
}

// Each case joins a channel, makes the peer act, reads exactly the lines it expects, then sends
// one command and reads exactly its answer, and finally checks that nothing more arrives within
// 200 ms.
TEST(PeerTest, KicksRemovalsAndMovesAsTheCaptureShows) {
    // The client's adduser line as it appears in channel 2, used by the move case.
    const std::string own_in_2 =
        tt::test::adduser_line({2, "heckbot", "bot", 2, 1, "TeamTalk5Classic"}, true);
    struct Case {
        const char* name;
        std::int64_t join;  // the client's channel first
        std::function<bool(ScriptedPeer&)> event;
        std::vector<std::string> lines;  // what the client gets from it
        std::string next;                // a command sent after it, or "" to read the close
        std::vector<std::string> answer;
    };
    const std::vector<Case> cases = {
        {"kicked out of the channel",
         1,
         [](ScriptedPeer& p) { return p.kick(3); },
         {"kicked kickerid=3 chanid=1", "left chanid=1", "removeuser userid=2 chanid=1"},
         R"(message type=2 content="still here?" chanid=1)",
         {R"(error number=2006 message="Command not authorized")"}},
        {"channel removed",
         2,
         [](ScriptedPeer& p) { return p.remove_channel(2); },
         {"removeuser userid=4 chanid=2", "kicked kickerid=0 chanid=2", "left chanid=2",
          "removeuser userid=2 chanid=2", "removechannel chanid=2"},
         R"(join chanid=2 password="")",
         {R"(error number=3005 message="Channel not found")"}},
        {"kicked off the server",
         1,
         [](ScriptedPeer& p) { return p.kick_off(3); },
         {"kicked kickerid=3", "loggedout", "<closed>"},
         "",
         {}},
        {"moved by an administrator",
         1,
         [](ScriptedPeer& p) { return p.move(2); },
         {"joined chanid=2", own_in_2},
         R"(message type=2 content="here" chanid=2)",
         {R"(messagedeliver type=2 srcuserid=2 content="here" more=0 chanid=2)", "ok"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedPeer::Options options;
        // alice (userid 4) starts in channel 2, as the channel-removed case shows: her removeuser
        // line comes first, then the client is kicked with kickerid=0.
        options.channels = {{1, "/"}, {2, "/Den/", 1}};
        options.users = {{3, "admin", "admin", 0, 2, "client"}, {4, "alice", "alice", 2}};
        ScriptedPeer peer(options);
        RawClient client(peer.port());
        client.login();
        client.send(R"(join chanid=)" + std::to_string(c.join) + R"( password="")");
        client.until("ok");
        // The event methods return true when the event applied, and false when it did not fit the
        // current state.
        EXPECT_TRUE(c.event(peer));
        std::vector<std::string> lines;
        // Exactly as many lines as expected are read, so an extra one shows up in the final check
        // instead of being swallowed here.
        for (std::size_t i = 0; i < c.lines.size(); ++i)
            lines.push_back(client.line());
        EXPECT_EQ(lines, c.lines);
        // With no follow-up command the connection has already been read to "<closed>".
        if (c.next.empty()) continue;
        client.send(c.next);
        std::vector<std::string> answer;
        for (std::size_t i = 0; i < c.answer.size(); ++i)
            answer.push_back(client.line());
        EXPECT_EQ(answer, c.answer);
        EXPECT_EQ(client.line(200ms), "<none>");  // and nothing more
    }
}

// Setting up an event the peer's users cannot make throws std::invalid_argument, while an event
// that does not fit the current state just returns false and sends the client nothing.
TEST(PeerTest, EventsThatDoNotApplyAreRefused) {
    ScriptedPeer::Options options;
    options.users = {{3, "admin", "admin", 0, 2}, {4, "alice", "alice", 0}};
    ScriptedPeer peer(options);
    // Only the throw matters here, so the result is cast away.
    EXPECT_THROW((void)peer.kick(4), std::invalid_argument);  // alice is no administrator
    RawClient client(peer.port());
    EXPECT_FALSE(peer.kick_off(3));  // not logged in yet
    client.login();
    EXPECT_FALSE(peer.kick(3));  // in no channel
    EXPECT_FALSE(peer.move(9));
    EXPECT_FALSE(peer.remove_channel(9));
    EXPECT_FALSE(peer.deliver(4, "hi"));  // a channel message, and the client in no channel
    // With the extra argument 1 the text is delivered as type=1 to userid 2, the client, so it
    // arrives although the client is in no channel.
    EXPECT_TRUE(peer.deliver(4, "hi", 1));
    EXPECT_EQ(client.line(),
              R"(messagedeliver type=1 srcuserid=4 content="hi" more=0 destuserid=2)");
    EXPECT_EQ(client.line(200ms), "<none>");
}

// Both paths are cut: a 600-byte text from alice and the echo of the client's own 600-byte message
// each arrive as 511 bytes.
TEST(PeerTest, DeliveredTextsAreCutTo511Bytes) {
    ScriptedPeer::Options options;
    options.users = {{4, "alice", "alice", 1}};
    ScriptedPeer peer(options);
    RawClient client(peer.port());
    client.login();
    client.send(R"(join chanid=1 password="")");
    client.until("ok");
    const std::string x600(600, 'x');
    const std::string x511(511, 'x');
    // The capture's 600-byte message from another user, and the echo of the client's own.
    ASSERT_TRUE(peer.deliver(4, x600));
    EXPECT_EQ(client.line(),
              "messagedeliver type=2 srcuserid=4 content=\"" + x511 + "\" more=0 chanid=1");
    client.send("message type=2 content=\"" + x600 + "\" chanid=1");
    EXPECT_EQ(client.line(),
              "messagedeliver type=2 srcuserid=2 content=\"" + x511 + "\" more=0 chanid=1");
}

// ---- the client's commands ----

const std::string NOT_AUTHORIZED = R"(error number=2006 message="Command not authorized")";

// The nickname is the username; id 0 adds no id, so the reply is read up to "ok". For example
// login_as("bot", "botpass", 10) ends in version="1.0" id=10.
std::string login_as(const std::string& username, const std::string& password, int id = 0) {
    return "login nickname=\"" + username + "\" username=\"" + username + "\" password=\"" +
           password + "\" clientname=\"probe\" protocol=\"5.6\" version=\"1.0\"" +
           (id != 0 ? " id=" + std::to_string(id) : "");
}

// A client logged in to a peer whose other user, alice (userid 3, an ordinary user in the root
// channel), stands for a second session: what she would get is in sent_to(3).
class CommandsFixture : public testing::Test {
  protected:
    static ScriptedPeer::Options options() {
        ScriptedPeer::Options o;
        o.users = {{3, "alice", "alice", 1, 1}};
        return o;
    }
    // Calling to_alice() after the login marks whatever alice got from it as seen, so each later
    // check sees only what followed.
    void log_in(const std::string& username, const std::string& password) {
        EXPECT_TRUE(client.line().starts_with("teamtalk "));
        client.send(login_as(username, password));
        client.until("ok");
        (void)to_alice();
    }
    // The lines inside the frame of the answer to `command`.
    std::vector<std::string> answer(const std::string& command, int id = 7) {
        // Each call sends a new id so that its frame cannot be confused with another command's
        // reply.
        client.send(command + " id=" + std::to_string(id));
        auto lines = client.until("end id=" + std::to_string(id));
        EXPECT_EQ(lines.front(), "begin id=" + std::to_string(id));
        // Strips "begin id=N" and "end id=N" and returns only the lines inside the frame.
        return {lines.begin() + 1, lines.end() - 1};
    }
    // What alice has been sent since the last call.
    std::vector<std::string> to_alice() {
        // sent_to returns every line ever sent to userid 3; seen_ counts those already returned.
        // With five lines and seen_ at 3 the last two are returned and seen_ becomes 5.
        const auto all = peer.sent_to(3);
        std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
        seen_ = all.size();
        return fresh;
    }

    // Members are built in declaration order: peer must exist before client asks for its port, and
    // client is destroyed first, closing its connection before the peer goes.
    ScriptedPeer peer{options()};
    RawClient client{peer.port()};

  private:
    std::size_t seen_ = 0;
};

// The cases run in order and build on each other: Den is made before it is updated, an operator is
// set and alice is moved; carol is made twice, and listing from index 2 shows the second password;
// the ban is listed before it is lifted; logout comes last.
TEST_F(CommandsFixture, EveryCommandAnswersAsTheCaptureShows) {
    log_in("admin", "admin");
    const std::string den =
        R"(addchannel channel="/Den/" chanid=2 parentid=1 name="Den" protected=0 topic="a quiet den" diskquota=0 maxusers=10 type=1 userdata=0 audiocodec=[0] audiocfg=[0,0] voicetot=0 mediafiletot=0)";
    const std::string den_tail =
        R"( diskquota=0 maxusers=10 type=1 userdata=0 audiocodec=[0] audiocfg=[0,0] voicetot=0 mediafiletot=0)";
    const std::string alice_fields =
        R"(nickname="alice" username="alice" ipaddr="127.0.0.1" chanid=2 statusmode=0 version="1.0" packetprotocol=0 usertype=1)";
    const auto port = std::to_string(peer.port());
    struct Case {
        std::string command;                // sent with an id
        std::vector<std::string> answer;    // inside the frame
        std::vector<std::string> to_alice;  // what the other session gets
    };
    // The admin's copy of a channel update carries password and oppassword, while alice's copy of
    // the topic change does not; after she is made an operator her copy carries them too. The
    // admin's serverupdate also has motdraw and the ports, and alice's does not.
    const std::vector<Case> cases = {
        {R"(join chanid=1 password="")",
         {"joined chanid=1",
          R"(adduser userid=2 nickname="admin" username="admin" ipaddr="127.0.0.1" chanid=1 statusmode=0 version="1.0" packetprotocol=0 usertype=2 sublocal=271 subpeer=271 userdata=0 clientname="probe")",
          "ok"},
         {R"(adduser userid=2 nickname="admin" username="admin" chanid=1 statusmode=0 version="1.0" packetprotocol=0 usertype=2 sublocal=383 subpeer=383 userdata=0 clientname="probe")"}},
        {R"(makechannel parentid=1 name="Den" topic="a quiet den" password="" maxusers=10 audiocodec=[0] type=1)",
         {den, "ok"},
         {den}},
        {R"(updatechannel chanid=2 topic="a new topic")",
         {R"(updatechannel chanid=2 name="Den" password="" oppassword="" protected=0 topic="a new topic" operators=[])" +
              den_tail,
          "ok"},
         {R"(updatechannel chanid=2 name="Den" protected=0 topic="a new topic" operators=[])" +
          den_tail}},
        {"op userid=3 chanid=2 opstatus=1",
         {R"(updatechannel chanid=2 name="Den" password="" oppassword="" protected=0 topic="a new topic" operators=[3])" +
              den_tail,
          "ok"},
         {R"(updatechannel chanid=2 name="Den" password="" oppassword="" protected=0 topic="a new topic" operators=[3])" +
          den_tail}},
        {"moveuser userid=3 chanid=2",
         {"removeuser userid=3 chanid=1",
          "adduser userid=3 " + alice_fields +
              R"( sublocal=383 subpeer=383 userdata=0 clientname="probe")",
          "ok"},
         {"left chanid=1", "removeuser userid=3 chanid=1", "joined chanid=2",
          "adduser userid=3 " + alice_fields +
              R"( sublocal=271 subpeer=271 userdata=0 clientname="probe")"}},
        {R"(message type=1 destuserid=3 content="hello alice")",
         {"ok"},
         {R"(messagedeliver type=1 srcuserid=2 content="hello alice" more=0 destuserid=3)"}},
        {R"(message type=4 destuserid=3 content="custom payload")",
         {"ok"},
         {R"(messagedeliver type=4 srcuserid=2 content="custom payload" more=0 destuserid=3)"}},
        {R"(message type=3 content="server news")",
         {R"(messagedeliver type=3 srcuserid=2 content="server news" more=0)", "ok"},
         {R"(messagedeliver type=3 srcuserid=2 content="server news" more=0)"}},
        {R"(changestatus statusmode=1 statusmsg="away for lunch")",
         {R"(updateuser userid=2 nickname="admin" statusmode=1 statusmsg="away for lunch" sublocal=271 subpeer=271)",
          "ok"},
         {R"(updateuser userid=2 nickname="admin" statusmode=1 statusmsg="away for lunch" sublocal=383 subpeer=383)"}},
        {"unsubscribe userid=3 sublocal=1",
         {R"(updateuser userid=3 nickname="alice" statusmode=0 statusmsg="" sublocal=382 subpeer=383)",
          "ok"},
         {R"(updateuser userid=2 nickname="admin" statusmode=1 statusmsg="away for lunch" sublocal=383 subpeer=382)"}},
        {"subscribe userid=3 sublocal=1",
         {R"(updateuser userid=3 nickname="alice" statusmode=0 statusmsg="" sublocal=383 subpeer=383)",
          "ok"},
         {R"(updateuser userid=2 nickname="admin" statusmode=1 statusmsg="away for lunch" sublocal=383 subpeer=383)"}},
        {"listaccounts index=0 count=10",
         {R"(useraccount username="bot" password="botpass" usertype=1 userrights=12842503 userdata=0 audiocodeclimit=0 cmdflood=[0,0] modifiedtime=1797307860 lastlogin=0)",
          R"(useraccount username="admin" password="admin" usertype=2 userrights=15990783 userdata=0 audiocodeclimit=0 cmdflood=[0,0] modifiedtime=1797307860 lastlogin=0)",
          "ok"},
         {}},
        {R"(newaccount username="carol" password="carolpass" usertype=1 userrights=12842503 note="a test account")",
         {"ok"},
         {}},
        {R"(newaccount username="carol" password="x" usertype=1)", {"ok"}, {}},
        {"listaccounts index=2 count=10",
         {R"(useraccount username="carol" password="x" usertype=1 userrights=12842503 userdata=0 audiocodeclimit=0 cmdflood=[0,0] modifiedtime=1797307860 lastlogin=0)",
          "ok"},
         {}},
        {R"(delaccount username="carol")", {"ok"}, {}},
        {R"(ban username="carol" type=4)", {"ok"}, {}},
        {"listbans index=0 count=10",
         {R"(userbanned type=4 ipaddr="" channel="" nickname="" username="carol" bantime=1797374640 owner="admin")",
          "ok"},
         {}},
        {R"(unban username="carol" type=4)", {"ok"}, {}},
        {"listbans index=0 count=10", {"ok"}, {}},
        {R"(updateserver servername="renamed server" motdraw="hello %%users%%")",
         {R"(serverupdate servername="renamed server" maxusers=1000 maxiplogins=0 logindelay=0 usertimeout=60 motd="hello %1%" motdraw="hello %%users%%" maxloginattempts=0 autosave=1 tcpport=)" +
              port + " udpport=" + port +
              R"( voicetxlimit=0 videotxlimit=0 mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0 logevents=134217727 version="5.23.0.5202")",
          "ok"},
         {R"(serverupdate servername="renamed server" maxusers=1000 maxiplogins=0 logindelay=0 usertimeout=60 motd="hello %1%" voicetxlimit=0 videotxlimit=0 mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0 logevents=134217727 version="5.23.0.5202")"}},
        {"saveconfig", {"ok"}, {}},
        {"kick userid=3 chanid=2",
         {"removeuser userid=3 chanid=2", "ok"},
         {"kicked kickerid=2 chanid=2", "left chanid=2", "removeuser userid=3 chanid=2"}},
        {"moveuser userid=3 chanid=2",
         {"adduser userid=3 " + alice_fields +
              R"( sublocal=383 subpeer=383 userdata=0 clientname="probe")",
          "ok"},
         {"joined chanid=2", "adduser userid=3 " + alice_fields +
                                 R"( sublocal=271 subpeer=271 userdata=0 clientname="probe")"}},
        {"removechannel chanid=2",
         {"removeuser userid=3 chanid=2", "removechannel chanid=2", "ok"},
         {"kicked kickerid=0 chanid=2", "left chanid=2", "removeuser userid=3 chanid=2",
          "removechannel chanid=2"}},
        {"logout", {"loggedout", "ok"}, {"removeuser userid=2 chanid=1", "loggedout userid=2"}},
    };
    // Ids start at 2 and go up by one per case, giving each frame its own id.
    int id = 2;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(answer(c.command, id++), c.answer);
        EXPECT_EQ(to_alice(), c.to_alice);
    }
}

// Only the prefix is checked because the uptime value at the end changes from run to run.
TEST_F(CommandsFixture, StatsCountTheUsersAndTheTimeUp) {
    log_in("admin", "admin");
    const auto stats = answer("querystats");
    ASSERT_EQ(stats.size(), 2U);
    EXPECT_TRUE(stats[0].starts_with(
        "stats totaltx=0 totalrx=0 voicetx=0 voicerx=0 videocaptx=0 videocaprx=0 mediafiletx=0 "
        "mediafilerx=0 desktoptx=0 desktoprx=0 usersserved=2 userspeak=2 filestx=0 filesrx=0 "
        "uptime="))
        << stats[0];
    EXPECT_EQ(stats[1], "ok");
}

// An ordinary user gets the same refusal for each command that needs a right, and none of them
// reaches alice.
TEST_F(CommandsFixture, AnOrdinaryUserIsRefusedWhatNeedsARight) {
    log_in("bot", "botpass");
    const char* const commands[] = {
        R"(makechannel parentid=1 name="Other" audiocodec=[0] type=1)",
        R"(makechannel parentid=1 name="Other" audiocodec=[0] type=0)",
        R"(updatechannel chanid=1 topic="mine")",
        "removechannel chanid=1",
        "op userid=2 chanid=1 opstatus=1",
        R"(op userid=2 chanid=1 opstatus=1 oppassword="x")",
        "ban userid=3",
        R"(ban username="alice" type=4)",
        R"(unban username="alice" type=4)",
        "listbans index=0 count=10",
        "listaccounts index=0 count=10",
        R"(newaccount username="carol" password="x" usertype=2)",
        R"(delaccount username="admin")",
        "querystats",
        R"(updateserver servername="mine")",
        "saveconfig",
        R"(message type=3 content="to all")",
        "moveuser userid=3 chanid=1",
        "kick userid=3",
        "kick userid=3 chanid=1",
    };
    for (const char* command : commands) {
        SCOPED_TRACE(command);
        EXPECT_EQ(answer(command), std::vector<std::string>{NOT_AUTHORIZED});
    }
    EXPECT_EQ(to_alice(), std::vector<std::string>{});  // nothing happened to the others
    // And what it may do: kick itself out of its channel.
    client.send(R"(join chanid=1 password="")");
    client.until("ok");
    EXPECT_EQ(answer("kick userid=2 chanid=1"),
              (std::vector<std::string>{"kicked kickerid=2 chanid=1", "left chanid=1",
                                        "removeuser userid=2 chanid=1", "ok"}));
}

// A missing parameter is named in param=; message type 5 is treated as an unknown command; making
// a channel with the same name twice fails the second time.
TEST_F(CommandsFixture, RefusalsNameWhatIsWrong) {
    log_in("admin", "admin");
    const std::string missing =
        R"(error number=1002 message="Command is missing a parameter" param=)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"frobnicate", R"(error number=1001 message="Command not recognized")"},
        {R"(message type=1 content="x")", missing + R"("destuserid")"},
        {R"(message type=4 content="x")", missing + R"("destuserid")"},
        {R"(message type=2 content="x")", missing + R"("chanid")"},
        {R"(message type=5 content="x")", R"(error number=1001 message="Command not recognized")"},
        {R"(message type=1 destuserid=99 content="x")",
         R"(error number=3006 message="User not found")"},
        {"leave", R"(error number=3002 message="Not in channel")"},
        {R"(join chanid=9 password="")", R"(error number=3005 message="Channel not found")"},
        {"subscribe userid=99 sublocal=1", R"(error number=3006 message="User not found")"},
        {R"(makechannel parentid=1 name="X" type=1)", missing + R"("audiocodec")"},
        {R"(makechannel parentid=1 name="X" audiocodec=[9] type=1)",
         R"(error number=1004 message="Audio codec not supported")"},
        {R"(makechannel parentid=9 name="X" audiocodec=[0] type=1)",
         R"(error number=3005 message="Channel not found")"},
        {"updatechannel chanid=9", R"(error number=3005 message="Channel not found")"},
        {"removechannel chanid=9", R"(error number=3005 message="Channel not found")"},
        {"op userid=99 chanid=1 opstatus=1", R"(error number=3006 message="User not found")"},
        {"kick userid=99", R"(error number=3006 message="User not found")"},
        {"moveuser userid=99 chanid=1", R"(error number=3006 message="User not found")"},
        {"ban type=4", missing + R"("username")"},
        {R"(unban username="nobody" type=4)", R"(error number=3007 message="Ban not found")"},
        {R"(delaccount username="nobody")", R"(error number=3010 message="Account not found")"},
        {R"(newaccount username="carol" password="x")", missing + R"("usertype")"},
    };
    for (const auto& [command, error] : cases) {
        SCOPED_TRACE(command);
        EXPECT_EQ(answer(command), std::vector<std::string>{error});
    }
    const auto made = answer(R"(makechannel parentid=1 name="Den" audiocodec=[0] type=1)");
    EXPECT_EQ(made.back(), "ok");
    EXPECT_EQ(answer(R"(makechannel parentid=1 name="Den" audiocodec=[0] type=1)"),
              std::vector<std::string>{R"(error number=3004 message="Channel already exists")"});
}

// Logout leaves the connection open: commands then get "Not logged in", and a second login works
// on the same connection.
TEST_F(CommandsFixture, LogoutKeepsTheConnectionAndBansStopTheNextLogin) {
    log_in("admin", "admin");
    EXPECT_EQ(answer(R"(ban username="bot" type=4)"), std::vector<std::string>{"ok"});
    EXPECT_EQ(answer("logout", 8), (std::vector<std::string>{"loggedout", "ok"}));
    EXPECT_EQ(to_alice(), std::vector<std::string>{"loggedout userid=2"});
    for (const char* command : {R"(join chanid=1 password="")", "leave", "querystats"}) {
        SCOPED_TRACE(command);
        EXPECT_EQ(answer(command, 9),
                  std::vector<std::string>{R"(error number=3000 message="Not logged in")"});
    }
    client.send(login_as("bot", "botpass", 10));
    EXPECT_EQ(
        client.until("end id=10"),
        (std::vector<std::string>{
            "begin id=10", R"(error number=2005 message="Banned from server")", "end id=10"}));
    client.send(login_as("admin", "admin", 42));
    const auto lines = client.until("end id=42");
    ASSERT_GE(lines.size(), 3U);
    EXPECT_TRUE(lines[1].starts_with("accepted userid=2 ")) << lines[1];
    // The ok just before "end id=42" shows the admin login succeeded.
    EXPECT_EQ(lines[lines.size() - 2], "ok");
    // A ban of a user by its id bans its address: every account but an administrator's.
    EXPECT_EQ(answer(R"(unban username="bot" type=4)"), std::vector<std::string>{"ok"});
    // Banning alice by her userid bans her address; the bot logs in from that same loopback
    // address and is refused, while the admin logs in again, and the ban is listed as type=2 with
    // her address and names.
    EXPECT_EQ(answer("ban userid=3"), std::vector<std::string>{"ok"});
    EXPECT_EQ(answer("logout"), (std::vector<std::string>{"loggedout", "ok"}));
    client.send(login_as("bot", "botpass", 11));
    EXPECT_EQ(client.until("end id=11")[1], R"(error number=2005 message="Banned from server")");
    client.send(login_as("admin", "admin", 12));
    const auto again = client.until("end id=12");
    EXPECT_EQ(again[again.size() - 2], "ok");
    EXPECT_EQ(
        answer("listbans index=0 count=10"),
        (std::vector<std::string>{
            R"(userbanned type=2 ipaddr="127.0.0.1" channel="" nickname="alice" username="alice" bantime=1797374640 owner="admin")",
            "ok"}));
}

// A channel of type=0 is removed as soon as its last user leaves; the leave answer ends with
// removechannel, and alice is told last.
TEST_F(CommandsFixture, ATemporaryChannelGoesWithItsLastUser) {
    log_in("admin", "admin");
    const std::string made =
        R"(addchannel channel="/Tmp/" chanid=2 parentid=1 name="Tmp" protected=0 diskquota=0 maxusers=5 type=0 userdata=0 audiocodec=[0] audiocfg=[0,0] voicetot=0 mediafiletot=0)";
    EXPECT_EQ(
        answer(
            R"(makechannel parentid=1 name="Tmp" topic="" password="" maxusers=5 audiocodec=[0] type=0)"),
        (std::vector<std::string>{made, "ok"}));
    EXPECT_EQ(to_alice(), std::vector<std::string>{made});
    client.send(R"(join chanid=2 password="")");
    client.until("ok");
    EXPECT_EQ(answer("leave"),
              (std::vector<std::string>{"left chanid=2", "removeuser userid=2 chanid=2",
                                        "removechannel chanid=2", "ok"}));
    EXPECT_EQ(to_alice().back(), "removechannel chanid=2");
}

TEST_F(CommandsFixture, UnsubscribedTextsFromAUserNoLongerArrive) {
    log_in("bot", "botpass");
    const std::string hello =
        R"(messagedeliver type=1 srcuserid=3 content="hello" more=0 destuserid=2)";
    // The third argument 1 makes the delivery a type=1 text to the client.
    ASSERT_TRUE(peer.deliver(3, "hello", 1));
    EXPECT_EQ(client.line(), hello);
    EXPECT_EQ(answer("unsubscribe userid=3 sublocal=1").back(), "ok");
    // Once the client has unsubscribed, deliver returns false and sends nothing; after subscribe
    // it succeeds again.
    EXPECT_FALSE(peer.deliver(3, "hello", 1));
    EXPECT_EQ(answer("subscribe userid=3 sublocal=1").back(), "ok");
    ASSERT_TRUE(peer.deliver(3, "hello", 1));
    EXPECT_EQ(client.line(), hello);
}

}  // namespace
