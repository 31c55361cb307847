// ScriptedPeer: a TeamTalk 5 server stand-in for tests, on 127.0.0.1 and a port of its own.
// It speaks like the real server (parameter order, escapes, ok lines, framed replies), records
// every line it receives, and misbehaves on request.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "time_scale.hpp"
#include "tls_files.hpp"

namespace tt::test {

class PeerTls;
struct RawLine;

using namespace std::chrono_literals;

/// Account types, and the rights that the server gives each type by default.
inline constexpr std::int64_t USERTYPE_DEFAULT = 1;
inline constexpr std::int64_t USERTYPE_ADMIN = 2;
inline constexpr std::int64_t DEFAULT_USER_RIGHTS = 12842503;
inline constexpr std::int64_t ADMIN_RIGHTS = 15990783;
/// The rights that the peer checks for an ordinary user (an administrator has every right);
/// RIGHT_ADMIN: what only administrators may do (the accounts, the statistics).
inline constexpr std::int64_t RIGHT_MODIFY_CHANNELS = 0x8;
inline constexpr std::int64_t RIGHT_BROADCAST = 0x10;
inline constexpr std::int64_t RIGHT_KICK_USERS = 0x20;
inline constexpr std::int64_t RIGHT_BAN_USERS = 0x40;
inline constexpr std::int64_t RIGHT_MOVE_USERS = 0x80;
inline constexpr std::int64_t RIGHT_UPDATE_SERVERPROPERTIES = 0x800;
inline constexpr std::int64_t RIGHT_UPLOAD_FILES = 0x200;
inline constexpr std::int64_t RIGHT_DOWNLOAD_FILES = 0x400;
inline constexpr std::int64_t RIGHT_ADMIN = -1;
/// Ban types: bits that combine.
inline constexpr std::int64_t BAN_CHANNEL = 0x1;
inline constexpr std::int64_t BAN_IPADDR = 0x2;
inline constexpr std::int64_t BAN_USERNAME = 0x4;
/// What a user subscribes from another (sublocal) by default, and from itself: bit 0 is the
/// other's user texts (type 1), bit 1 channel texts, bit 2 broadcasts, bit 3 custom messages.
inline constexpr std::int64_t SUBSCRIBE_OTHERS = 383;
inline constexpr std::int64_t SUBSCRIBE_SELF = 271;
/// The audio codec of the root channel, as the server shows it.
inline constexpr std::string_view ROOT_CODEC = "[3,48000,1,2048,10,1,0,32000,1,0,1920,1]";

struct PeerChannel {
    std::int64_t chanid;
    std::string path;  ///< as on the wire, "/" for the root
    std::int64_t parentid = 0;
    std::optional<std::string> name{};  ///< shown in addchannel only where set
    std::string topic{};
    std::string password{};
    std::string oppassword{};
    std::int64_t maxusers = 1000;
    std::int64_t type = 1;  ///< bit 0: permanent; a temporary channel goes with its last user
    std::string audiocodec{ROOT_CODEC};
    std::vector<std::int64_t> operators{};
};

/// A file of a channel. Its bytes are kept, or, with Options::keep_file_bytes false, only
/// its size (a download then gets `size` bytes of file_pattern()).
struct PeerFile {
    std::string name;  ///< wire form, without quotes
    std::int64_t size = 0;
    std::int64_t chanid = 1;
    std::string owner = "admin";
    std::string bytes{};
    std::int64_t fileid = 0;  ///< 0: the peer numbers it
};
/// The byte at `offset` of a file whose bytes the peer does not keep.
inline char file_pattern(std::int64_t offset) {
    return static_cast<char>('a' + offset % 26);
}
struct PeerUser {
    std::int64_t userid;
    std::string nickname;  ///< wire form, without the quotes around it
    std::string username;
    std::int64_t chanid = 0;  ///< 0: in no channel
    std::int64_t usertype = 1;
    std::string clientname = "probe";
    std::int64_t statusmode = 0;
    std::string statusmsg{};  ///< wire form
};

/// An account that may log in: an ordinary user (USERTYPE_DEFAULT) or an administrator
/// (USERTYPE_ADMIN), with the rights of its type unless `userrights` says otherwise.
struct PeerAccount {
    std::string username;
    std::string password;
    std::int64_t usertype = USERTYPE_DEFAULT;
    std::optional<std::int64_t> userrights{};
    std::string note{};
    std::string initchan{};
    [[nodiscard]] std::int64_t rights() const {
        if (userrights) return *userrights;
        return usertype == USERTYPE_ADMIN ? ADMIN_RIGHTS : DEFAULT_USER_RIGHTS;
    }
};

/// The accounts of a peer that is given none: "bot" (password "botpass"), an ordinary user,
/// and the administrator "admin" (password "admin").
std::vector<PeerAccount> default_accounts();

/// A ban, as listbans shows it; `channel` is the path of a channel's ban, empty for the server.
struct PeerBan {
    std::int64_t type = 0;
    std::string ipaddr{};
    std::string channel{};
    std::string nickname{};
    std::string username{};
    std::string owner{};
    bool operator==(const PeerBan&) const = default;
};

/// An account's command limit, as `cmdflood=[commands,milliseconds]`: at most `commands`
/// commands in any `milliseconds`. Either of them 0 means no limit, as in the default [0,0].
struct CommandLimit {
    int commands = 0;
    int milliseconds = 0;
};

/// The most bytes of plain text that the server delivers in one text, message content
/// included: it cuts longer ones.
inline constexpr std::size_t MAX_TEXT_BYTES = 511;

/// A text in wire form (escapes kept, without its quotes) as the server delivers it: cut to
/// MAX_TEXT_BYTES bytes of plain text (an escape pair is one byte) at a UTF-8 character
/// boundary, and still in wire form.
std::string cut_text(std::string_view wire);

// Lines as the real server writes them, without CR LF.
std::string welcome_line(std::int64_t userid, std::string_view usertimeout);
std::string accepted_line(const PeerUser& user, std::string_view password,
                          CommandLimit cmdflood = {},
                          std::int64_t userrights = DEFAULT_USER_RIGHTS);
std::string serverupdate_line(std::string_view usertimeout);
std::string addchannel_line(const PeerChannel& channel);
/// As everyone sees a change of the channel; the passwords only to the `privileged`:
/// administrators and the channel's operators.
std::string updatechannel_line(const PeerChannel& channel, bool privileged);
/// `own`: the line that the user gets about itself, which carries its address.
std::string loggedin_line(const PeerUser& user, bool own);
std::string adduser_line(const PeerUser& user, bool own);

/// The socket buffer size in bytes that TT_PEER_SOCKET_BUFFER asks for; 0, where it is unset or
/// 0, stands for the system's sizes. Throws std::invalid_argument for any other value.
int socket_buffer_from_environment();

/// The server side of one client connection at a time. Everything it sends, scripted lines
/// and its own answers alike, goes out in order from its own thread, through a queue that is
/// written whenever the socket takes more: a client that does not read never keeps the peer
/// from reading what it sends.
///
/// The client may send every client command (see commands() in peer_commands.cpp): login
/// and logout (the connection stays open), join, leave, changenick, changestatus, message
/// (types 1 to 4), makechannel, updatechannel, removechannel, op, kick, moveuser, subscribe,
/// unsubscribe, ban, unban, listbans, listaccounts, newaccount, delaccount, querystats,
/// updateserver and saveconfig, answered as tests/support/commands.transcript shows, inside
/// begin/end where the command has an id. Which account logs in decides what it may do and
/// see: Options::accounts.
class ScriptedPeer {
  public:
    struct Options {
        std::string usertimeout = "60";  ///< written bare, as the real server does
        bool welcome = true;             ///< false: say nothing after accepting
        std::string welcome_end = "\r\n";
        PeerUser own{2, "probe", "bot"};  ///< nickname, username, clientname: set at login
        /// The accounts that may log in; a user name that names none logs in with `password`
        /// as a user of own.usertype. An administrator may do everything; an ordinary user is
        /// refused with error 2006 where its rights lack what a command needs, and the
        /// accounts, bans and statistics are for administrators only. The client's
        /// newaccount, delaccount, ban and unban change them as on a server: a ban on a user
        /// name refuses that account's login with error 2005, one on an address (type 2, as a
        /// ban by user id makes) the logins of every account that is no administrator's.
        std::vector<PeerAccount> accounts = default_accounts();
        std::string password = "botpass";  ///< any other is refused with error 2002
        std::vector<PeerChannel> channels = {{1, "/"}};
        /// The other users, logged in before the client. One of usertype 2 is an administrator,
        /// who can kick the client. They stand for other sessions: what the server would send
        /// each because of the client's commands is kept (see sent_to()).
        std::vector<PeerUser> users;
        bool answer_pings = true;
        /// The account's command limit, sent in `accepted`. As on the server, from the login on
        /// a command (pings included) that would be more than `commands` within `milliseconds`
        /// is refused with error 2014 and lost; refused commands do not count toward the limit.
        CommandLimit cmdflood;
        /// How much too early a command may come and still pass the command limit: how late
        /// the peer, on a loaded machine, may read a line that came in time. Zero is the
        /// server's own exact rule.
        std::chrono::milliseconds flood_slack{0};
        /// Close a client that has sent no ping for `usertimeout` seconds, as the server does:
        /// only a ping that the command limit lets through keeps a client, logged in or not,
        /// connected.
        bool drop_silent = true;
        /// Above zero: every byte goes out in a write of its own, this long after the last.
        std::chrono::microseconds byte_delay{0};
        /// Above zero: SO_RCVBUF and SO_SNDBUF of the peer's sockets, so that a test can show
        /// that it does not depend on how much the system buffers. Running the tests with
        /// TT_PEER_SOCKET_BUFFER=4096 in the environment sets it for every peer.
        int socket_buffer = socket_buffer_from_environment();
        /// Set: an encrypted server with this certificate and key. Everything above happens
        /// inside a TLS session (TLS 1.2 at least) that starts as soon as the connection is
        /// open; a failed handshake ends that connection only (see tls_failures()).
        std::optional<CertificateFiles> tls;
        /// Channel files. Uploads and downloads go as on a server whose file storage is set
        /// up: regsendfile, regrecvfile and deletefile on the client's connection, and a
        /// second connection to the same port, made while the client is connected, for each
        /// transfer's bytes (plain TCP only).
        std::vector<PeerFile> files;
        bool file_sharing = true;  ///< false: error 3013, as without a files-root
        std::int64_t disk_quota = std::int64_t{1} << 40;  ///< bytes of all files; 2008 beyond
        bool keep_file_bytes = true;
        /// How many registrations fail with 3009 before they succeed again.
        int registration_failures = 0;
        /// A download sends this many bytes, then closes its data connection.
        std::optional<std::int64_t> download_cut_after;
        /// A download sends this many bytes, then nothing more (the connection stays open).
        std::optional<std::int64_t> download_stall_after;
    };

    ScriptedPeer();
    explicit ScriptedPeer(Options options);
    ~ScriptedPeer();
    ScriptedPeer(const ScriptedPeer&) = delete;
    ScriptedPeer& operator=(const ScriptedPeer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

    /// Sends `bytes` as they are, after everything queued before; before a client connects,
    /// they wait for one. What is still queued when the connection ends is dropped.
    void send(std::string bytes);
    void send_line(std::string_view line) { send(std::string(line) + "\r\n"); }
    /// Closes the connection once what was queued before has been written (FIN).
    void close_client();
    /// As close_client(), but an encrypted connection ends without the TLS goodbye: the TCP
    /// end alone, as from a server that has crashed.
    void cut_client();
    /// Resets the connection once what was queued before has been written (RST).
    void reset_client();
    void answer_pings(bool on) noexcept { answer_pings_ = on; }

    // Server events, as the real server sends them. Each takes effect before the peer reads
    // on (the client's channel, the channels, the time-out change), its lines go out after
    // what was queued before it, and the call returns once it has taken effect.

    /// An administrator changes the user time-out: a logged-in client gets serverupdate with
    /// it, and silence is measured against it from then on (new connections are welcomed
    /// with it too).
    void set_usertimeout(std::string usertimeout);
    /// Administrator `kickerid` (of Options::users) kicks the client out of its channel:
    /// kicked, left, removeuser. False where the client is not logged in or in no channel;
    /// throws std::invalid_argument where `kickerid` is no administrator.
    [[nodiscard]] bool kick(std::int64_t kickerid);
    /// Administrator `kickerid` kicks the client off the server: kicked, loggedout, then the
    /// server closes the connection. False where the client is not logged in.
    [[nodiscard]] bool kick_off(std::int64_t kickerid);
    /// The channel is removed: the other users in it leave it (removeuser), the client, if in
    /// it, is kicked out by no one (kickerid=0) as by kick(), then removechannel. A join of it
    /// is refused from then on. False where there is no such channel.
    [[nodiscard]] bool remove_channel(std::int64_t chanid);
    /// An administrator moves the client to another channel: joined and adduser, as for a
    /// join (a guess: no capture shows a move). False where the client is not logged in,
    /// the channel is unknown or the client is in it already.
    [[nodiscard]] bool move(std::int64_t chanid);
    /// User `srcuserid` sends `content` (wire form, without quotes), cut as the server cuts
    /// texts: a channel message (type 2) to the client's channel, a private one (type 1) to
    /// the client. False where the client is not logged in, for type 2 in no channel, or has
    /// unsubscribed such texts from the user (see the subscribe and unsubscribe commands).
    [[nodiscard]] bool deliver(std::int64_t srcuserid, std::string_view content, int type = 2);
    /// Commands refused so far, over all connections, for exceeding Options::cmdflood.
    [[nodiscard]] std::size_t refused_for_flood() const;
    /// Stops reading from the client, so that its writes fill the socket buffers and block.
    /// Writing goes on.
    void stop_reading();
    /// Runs for every received line that the command limit lets through, on the peer's
    /// thread, before the usual answer; true skips the usual answer.
    void on_line(std::function<bool(ScriptedPeer&, std::string_view)> script);

    /// The lines that the server would have sent user `userid` of Options::users because of
    /// the client's commands, in order (the test's own server events left out).
    [[nodiscard]] std::vector<std::string> sent_to(std::int64_t userid) const;

    /// Every line received so far, without its line end (LF or CR LF).
    [[nodiscard]] std::vector<std::string> lines() const;
    /// Every byte received so far.
    [[nodiscard]] std::string received() const;
    // The waits end as soon as what they await has happened, and by default give up after
    // 5 s times TT_TEST_TIME_SCALE (see time_scale.hpp).

    /// Waits until some received line satisfies `match`.
    bool wait_for_line(const std::function<bool(std::string_view)>& match,
                       std::chrono::milliseconds timeout = scaled(5s));
    bool wait_for_line(std::string_view exact, std::chrono::milliseconds timeout = scaled(5s));
    /// Waits until `count` received lines equal `exact`.
    bool wait_for_count(std::string_view exact, std::size_t count,
                        std::chrono::milliseconds timeout = scaled(5s));
    [[nodiscard]] std::size_t count(std::string_view exact) const;
    /// Waits until `n` connections have ended, by either side.
    bool wait_for_closed(std::size_t n = 1, std::chrono::milliseconds timeout = scaled(5s));
    [[nodiscard]] std::size_t accepted() const;
    /// With Options::tls: why each failed handshake failed.
    [[nodiscard]] std::vector<std::string> tls_failures() const;
    /// With Options::tls: the server name that the latest client named (SNI), empty for none;
    /// nothing until a handshake has finished.
    [[nodiscard]] std::optional<std::string> tls_server_name() const;
    /// The channel files now.
    [[nodiscard]] std::vector<PeerFile> files() const;
    /// The lines that each data connection sent, one entry per connection, in order.
    [[nodiscard]] std::vector<std::vector<std::string>> data_lines() const;

  private:
    struct PeerTransfer {
        bool upload = true;
        std::int64_t chanid = 0;
        std::string filename;
        std::int64_t filesize = 0;
        std::string key;
        std::string owner;
    };
    using Clock = std::chrono::steady_clock;
    // What a server event makes the peer send, and whether the connection ends after it.
    struct Effect {
        bool made = false;
        std::vector<std::string> lines;
        bool close = false;
    };
    // A server event waiting for its turn in the queue; `made` is set once it has been made
    // (false where the connection ended before its turn).
    struct Event {
        std::function<Effect()> make;
        std::optional<bool> made;  // guarded by mutex_
    };
    enum class Action { bytes, close, cut, reset, event };
    struct Command {
        Action action;
        std::string bytes;
        std::shared_ptr<Event> event = nullptr;
    };

    void run();
    void queue(Command command);    // from the peer's thread
    void enqueue(Command command);  // from any thread: wakes the peer's thread
    void accept_client();
    void read_client(std::vector<char>& chunk);
    // recv() and send() on the client's socket, or through its TLS session.
    ssize_t receive_some(std::vector<char>& chunk);
    ssize_t send_some(std::string_view bytes);
    // Records and handles each whole line of what arrived.
    void take(std::string_view bytes);
    [[nodiscard]] bool has_output() const;
    // Writes from the queue until the socket takes no more, a trickled byte is not yet due,
    // or the queue is empty.
    void write_some();
    // Ends the connection: with RST for `reset`, else with FIN after the TLS goodbye, which
    // `goodbye` false leaves out.
    void end_client(bool reset, bool goodbye = true);
    void handle(std::string_view line);
    // Whether the command limit refuses a command that arrives now; one that it lets through
    // counts toward it.
    bool over_command_limit(Clock::time_point now);
    // The client's commands (peer_commands.cpp). A handler puts into `out` what the client
    // gets: the events that the command causes for it, then ok or an error.
    void answer(std::string_view line);
    using Handler = void (ScriptedPeer::*)(const RawLine& in, std::vector<std::string>& out);
    struct CommandRule {
        Handler handler;
        std::vector<std::string_view> required;  // refused with 1002 where one is missing
        std::int64_t right = 0;                  // 0: any logged-in user
    };
    static const std::unordered_map<std::string_view, CommandRule>& commands();
    void cmd_ping(const RawLine& in, std::vector<std::string>& out);
    void cmd_quit(const RawLine& in, std::vector<std::string>& out);
    void cmd_login(const RawLine& in, std::vector<std::string>& out);
    void cmd_logout(const RawLine& in, std::vector<std::string>& out);
    void cmd_join(const RawLine& in, std::vector<std::string>& out);
    void cmd_leave(const RawLine& in, std::vector<std::string>& out);
    void cmd_changenick(const RawLine& in, std::vector<std::string>& out);
    void cmd_changestatus(const RawLine& in, std::vector<std::string>& out);
    void cmd_message(const RawLine& in, std::vector<std::string>& out);
    void cmd_makechannel(const RawLine& in, std::vector<std::string>& out);
    void cmd_updatechannel(const RawLine& in, std::vector<std::string>& out);
    void cmd_removechannel(const RawLine& in, std::vector<std::string>& out);
    void cmd_op(const RawLine& in, std::vector<std::string>& out);
    void cmd_kick(const RawLine& in, std::vector<std::string>& out);
    void cmd_moveuser(const RawLine& in, std::vector<std::string>& out);
    void cmd_subscribe(const RawLine& in, std::vector<std::string>& out);
    void cmd_unsubscribe(const RawLine& in, std::vector<std::string>& out);
    void cmd_ban(const RawLine& in, std::vector<std::string>& out);
    void cmd_unban(const RawLine& in, std::vector<std::string>& out);
    void cmd_listbans(const RawLine& in, std::vector<std::string>& out);
    void cmd_listaccounts(const RawLine& in, std::vector<std::string>& out);
    void cmd_newaccount(const RawLine& in, std::vector<std::string>& out);
    void cmd_delaccount(const RawLine& in, std::vector<std::string>& out);
    void cmd_querystats(const RawLine& in, std::vector<std::string>& out);
    void cmd_updateserver(const RawLine& in, std::vector<std::string>& out);
    void cmd_saveconfig(const RawLine& in, std::vector<std::string>& out);
    void cmd_regsendfile(const RawLine& in, std::vector<std::string>& out);
    void cmd_regrecvfile(const RawLine& in, std::vector<std::string>& out);
    // A registration that passed its checks: refused for the pending limit or a failure asked
    // for, else accepted with a new transfer id. The files' lock is held.
    void accept_transfer(bool upload, std::int64_t chanid, const std::string& filename,
                         std::int64_t filesize, const RawLine& in, std::vector<std::string>& out);
    void cmd_deletefile(const RawLine& in, std::vector<std::string>& out);
    void cmd_datacommand(const RawLine& in, std::vector<std::string>& out);
    // A file command's channel, checked as the server checks it; nullptr after an error.
    const PeerChannel* file_channel(const RawLine& in, std::vector<std::string>& out);
    // The addfile line of `file`.
    static std::string addfile_line(const PeerFile& file);
    // Serves one data connection, on a thread of its own (peer_files.cpp).
    void serve_data(int fd, std::size_t index);
    // Queues a server event from a data connection's thread, without waiting for it.
    void announce(std::function<Effect()> make);
    // Whether the client's account has `right` (RIGHT_ADMIN: is an administrator's).
    [[nodiscard]] bool may(std::int64_t right) const;
    // (sublocal, subpeer) of user `user` as user `viewer` sees them.
    [[nodiscard]] std::pair<std::int64_t, std::int64_t> sub(std::int64_t viewer,
                                                            std::int64_t user) const;
    [[nodiscard]] std::string user_line(std::string_view event, const PeerUser& user,
                                        const PeerUser& viewer) const;
    [[nodiscard]] std::string updateuser_line(const PeerUser& user, const PeerUser& viewer) const;
    [[nodiscard]] std::string server_line(const PeerUser& viewer) const;
    [[nodiscard]] bool privileged(const PeerUser& viewer, const PeerChannel& channel) const;
    // Gives each user on the server its line (none where `line_for` gives none): the client
    // in `out`, the users of Options::users in sent_to().
    void tell(const std::function<std::optional<std::string>(const PeerUser&)>& line_for,
              std::vector<std::string>& out);
    void to_user(const PeerUser& user, const std::vector<std::string>& lines,
                 std::vector<std::string>& out);
    PeerUser* find_user(std::int64_t userid);
    PeerChannel* find_channel(std::int64_t chanid);
    // The user leaves its channel: it gets `own` and removeuser (nothing without `own`), the
    // others removeuser, and a temporary channel that is left empty goes.
    void leave_channel(PeerUser& user, std::vector<std::string>& out,
                       const std::optional<std::vector<std::string>>& own);
    void join_channel(PeerUser& user, const PeerChannel& channel, std::vector<std::string>& out);
    void drop_if_empty(std::int64_t chanid, std::vector<std::string>& out);
    // Everyone gets updatechannel (the passwords only where privileged()), the client ok.
    void channel_updated(const PeerChannel& channel, std::vector<std::string>& out);
    // The channel that parameter chanid names, nullptr without one (or 0); false where it
    // names none that exists.
    bool optional_channel(const RawLine& in, const PeerChannel*& channel);
    [[nodiscard]] bool banned(const PeerBan& ban, const PeerUser& user, bool admin) const;
    // Queues `out`, framed by begin and end when the line answered carried an id.
    void reply(std::optional<std::string_view> id, const std::vector<std::string>& out);
    // Makes a server event in its turn and waits until it has been made.
    bool make(std::function<Effect()> make);
    // Makes the events in the queue, each in its place; with mutex_ held.
    void make_events_locked();
    // Throws std::invalid_argument unless `userid` is an administrator of Options::users.
    void check_admin(std::int64_t userid) const;
    // How long a client may send no ping, from Options::drop_silent and `usertimeout`.
    void set_silence(std::string_view usertimeout);

    Options options_;
    const std::unique_ptr<PeerTls> tls_;             // with Options::tls
    const std::unordered_set<std::int64_t> admins_;  // of Options::users; read by any thread
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<bool> answer_pings_;
    std::atomic<bool> reading_{true};
    std::atomic<bool> stop_{false};

    // Peer thread only.
    int client_ = -1;
    std::string inbox_;
    std::optional<Command> current_;          // taken from the queue, being written
    std::size_t written_ = 0;                 // of current_
    Clock::time_point next_byte_;             // when trickling: when the next byte may go
    Clock::time_point last_ping_;             // or when the client connected
    std::optional<Clock::duration> silence_;  // how long a client may send no ping
    std::deque<Clock::time_point> recent_;    // commands let through within the command limit
    bool logged_in_ = false;
    std::int64_t own_rights_ = DEFAULT_USER_RIGHTS;  // of the account logged in
    std::int64_t own_usertype_ = USERTYPE_DEFAULT;   // Options::own.usertype as given
    std::vector<PeerBan> bans_;
    std::map<std::pair<std::int64_t, std::int64_t>, std::int64_t> subscriptions_;
    std::string servername_ = "tt5test";
    std::string motdraw_ = "Welcome to the loopback test server";
    std::int64_t maxusers_ = 1000;
    Clock::time_point started_ = Clock::now();
    std::int64_t users_served_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Command> outbox_;
    std::vector<std::string> lines_;
    std::string received_;
    std::size_t accepted_ = 0;
    std::size_t closed_ = 0;
    std::size_t refused_for_flood_ = 0;
    std::map<std::int64_t, std::vector<std::string>> sent_to_;
    std::function<bool(ScriptedPeer&, std::string_view)> script_;
    // Channel files, shared with the data connections' threads.
    mutable std::mutex files_mutex_;
    std::vector<PeerFile> files_;
    std::map<std::int64_t, PeerTransfer> transfers_;
    std::int64_t next_transfer_ = 1;
    std::int64_t next_file_ = 1;
    std::int64_t next_data_userid_ = 100;
    int registration_failures_ = 0;
    std::vector<std::vector<std::string>> data_lines_;
    std::vector<std::thread> data_threads_;  // the peer's thread and the destructor only

    std::thread thread_;
};

}  // namespace tt::test
