// The scripted peer's answers to the client's commands, as tests/support/commands.transcript
// shows them: a table from command name to handler, the parameters and the right that each
// needs, and what each command changes and tells the client and the users of Options::users.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "peer.hpp"
#include "peer_wire.hpp"

namespace tt::test {
namespace {

// An error that the peer can answer with. fail turns its number and message into one error line.
struct PeerError {
    int number;
    std::string_view message;
};

// Error codes and texts as the real server sends them.
constexpr PeerError ERR_UNKNOWN_COMMAND{1001, "Command not recognized"};
constexpr PeerError ERR_MISSING_PARAMETER{1002, "Command is missing a parameter"};
constexpr PeerError ERR_UNKNOWN_AUDIOCODEC{1004, "Audio codec not supported"};
constexpr PeerError ERR_INCORRECT_CHANNEL_PASSWORD{2001, "Incorrect channel password"};
constexpr PeerError ERR_INVALID_ACCOUNT{2002, "Invalid user account"};
constexpr PeerError ERR_SERVER_BANNED{2005, "Banned from server"};
constexpr PeerError ERR_NOT_AUTHORIZED{2006, "Command not authorized"};
constexpr PeerError ERR_CHANNEL_BANNED{2015, "Banned from channel"};
constexpr PeerError ERR_NOT_LOGGEDIN{3000, "Not logged in"};
constexpr PeerError ERR_ALREADY_LOGGEDIN{3001, "Already logged in"};
constexpr PeerError ERR_NOT_IN_CHANNEL{3002, "Not in channel"};
constexpr PeerError ERR_CHANNEL_EXISTS{3004, "Channel already exists"};
constexpr PeerError ERR_CHANNEL_NOT_FOUND{3005, "Channel not found"};
constexpr PeerError ERR_USER_NOT_FOUND{3006, "User not found"};
constexpr PeerError ERR_BAN_NOT_FOUND{3007, "Ban not found"};
constexpr PeerError ERR_ACCOUNT_NOT_FOUND{3010, "Account not found"};
constexpr PeerError ERR_MAX_DISKUSAGE_EXCEEDED{2008, "Maximum disk usage exceeded"};
constexpr PeerError ERR_MAX_TRANSFERS{2016, "Maximum number of file transfers exceeded"};
constexpr PeerError ERR_FILETRANSFER_NOT_FOUND{3008, "File transfer not found"};
constexpr PeerError ERR_OPEN_FILE_FAILED{3009, "Server failed to create file"};
constexpr PeerError ERR_FILE_NOT_FOUND{3011, "File not found"};
constexpr PeerError ERR_FILE_ALREADY_EXISTS{3012, "File already exists"};
constexpr PeerError ERR_FILESHARING_OFF{3013, "File sharing is disabled"};
// How many registrations one user may have pending.
constexpr std::size_t MAX_PENDING_TRANSFERS = 100;

// The times that the peer gives where the server gives a date.
constexpr std::string_view MODIFIED_TIME = "1797307860";
constexpr std::string_view BAN_TIME = "1797374640";
// The only address the peer ever reports. A ban made by userid records it, and banned() treats
// every non-admin user as connecting from it.
constexpr std::string_view LOOPBACK = "127.0.0.1";
// A motdraw variable, and how motd shows it.
constexpr std::string_view USERS_VARIABLE = "%%users%%";
constexpr std::string_view USERS_SHOWN = "%1%";

// Appends one error line, with the message quoted by in_quotes. Each handler that calls it returns
// straight after, so for a failed command out holds the error as its last line.
void fail(std::vector<std::string>& out, const PeerError& error) {
    out.push_back("error number=" + std::to_string(error.number) +
                  " message=" + in_quotes(error.message));
}

// Extends the line that fail has just appended, so the param field sits on the same line after
// number and message. For example, a changenick without nickname gives the 1002 line ending in
// param= and the quoted name.
void missing(std::vector<std::string>& out, std::string_view param) {
    fail(out, ERR_MISSING_PARAMETER);
    out.back() += " param=" + in_quotes(param);
}

// A chanid of 0 means no channel, so it is left out. event_line("loggedout", 5) gives "loggedout
// userid=5", and ("removeuser", 5, 2) gives "removeuser userid=5 chanid=2".
std::string event_line(std::string_view event, std::int64_t userid, std::int64_t chanid = 0) {
    std::string line = std::string(event) + " userid=" + std::to_string(userid);
    if (chanid != 0) line += " chanid=" + std::to_string(chanid);
    return line;
}

// A number parameter, or nothing where it is absent or no number.
std::optional<std::int64_t> number_of(const RawLine& in, std::string_view key) {
    const auto raw = in.raw(key);
    // An empty value counts as absent, so "chanid=" behaves like no chanid at all.
    if (!raw || raw->empty()) return std::nullopt;
    std::int64_t n = 0;
    const auto [end, error] = std::from_chars(raw->data(), raw->data() + raw->size(), n);
    // The whole value must parse: "12" gives 12, while "12x", "+5" and "-" give nothing. A value
    // outside the int64 range also gives nothing, because from_chars reports an error for it.
    if (error != std::errc() || end != raw->data() + raw->size()) return std::nullopt;
    return n;
}

// The `count` items from `index` on (all of them from there without a count).
template <typename T>
std::vector<T> page(const std::vector<T>& items, const RawLine& in) {
    // A negative index is clamped to 0. An index past the end leaves the page empty.
    const auto index = static_cast<std::size_t>(std::max<std::int64_t>(0, in.number("index")));
    const auto count = number_of(in, "count");
    std::vector<T> out;
    for (std::size_t i = index; i < items.size(); ++i) {
        // A negative count acts as 0 and returns nothing. With 5 items, index=1 count=2 gives
        // items 1 and 2, and index=3 with no count gives items 3 and 4.
        if (count && out.size() >= static_cast<std::size_t>(std::max<std::int64_t>(0, *count)))
            break;
        out.push_back(items[i]);
    }
    return out;
}

// One listbans answer line. Every ban shows the same fixed bantime, whenever it was made.
std::string ban_line(const PeerBan& ban) {
    return "userbanned type=" + std::to_string(ban.type) + " ipaddr=" + in_quotes(ban.ipaddr) +
           " channel=" + in_quotes(ban.channel) + " nickname=" + in_quotes(ban.nickname) +
           " username=" + in_quotes(ban.username) + " bantime=" + std::string(BAN_TIME) +
           " owner=" + in_quotes(ban.owner);
}

}  // namespace

// Built on the first call and shared from then on. Each rule names the handler, the parameters
// that must be present and the right the client needs. answer checks them in that order before it
// calls the handler, and a right of 0 skips the rights check.
const std::unordered_map<std::string_view, ScriptedPeer::CommandRule>& ScriptedPeer::commands() {
    using S = ScriptedPeer;
    static const std::unordered_map<std::string_view, CommandRule> table = {
        {"ping", {&S::cmd_ping, {}}},
        {"quit", {&S::cmd_quit, {}}},
        {"login", {&S::cmd_login, {}}},
        {"logout", {&S::cmd_logout, {}}},
        {"join", {&S::cmd_join, {}}},
        {"leave", {&S::cmd_leave, {}}},
        {"changenick", {&S::cmd_changenick, {"nickname"}}},
        {"changestatus", {&S::cmd_changestatus, {"statusmode"}}},
        {"message", {&S::cmd_message, {"type"}}},
        // A temporary channel too: the server makes one for a user only as it joins it.
        {"makechannel",
         {&S::cmd_makechannel, {"parentid", "name", "audiocodec"}, RIGHT_MODIFY_CHANNELS}},
        {"updatechannel", {&S::cmd_updatechannel, {"chanid"}}},
        {"removechannel", {&S::cmd_removechannel, {"chanid"}, RIGHT_MODIFY_CHANNELS}},
        {"op", {&S::cmd_op, {"userid", "chanid"}}},
        {"kick", {&S::cmd_kick, {"userid"}}},
        {"moveuser", {&S::cmd_moveuser, {"userid", "chanid"}, RIGHT_MOVE_USERS}},
        {"subscribe", {&S::cmd_subscribe, {"userid", "sublocal"}}},
        {"unsubscribe", {&S::cmd_unsubscribe, {"userid", "sublocal"}}},
        {"ban", {&S::cmd_ban, {}, RIGHT_BAN_USERS}},
        {"unban", {&S::cmd_unban, {}, RIGHT_BAN_USERS}},
        {"listbans", {&S::cmd_listbans, {}, RIGHT_BAN_USERS}},
        {"listaccounts", {&S::cmd_listaccounts, {}, RIGHT_ADMIN}},
        {"newaccount", {&S::cmd_newaccount, {"username", "password", "usertype"}, RIGHT_ADMIN}},
        {"delaccount", {&S::cmd_delaccount, {"username"}, RIGHT_ADMIN}},
        {"querystats", {&S::cmd_querystats, {}, RIGHT_ADMIN}},
        {"updateserver", {&S::cmd_updateserver, {}, RIGHT_UPDATE_SERVERPROPERTIES}},
        {"saveconfig", {&S::cmd_saveconfig, {}, RIGHT_ADMIN}},
        {"regsendfile", {&S::cmd_regsendfile, {"chanid", "filename", "filesize"}}},
        {"regrecvfile", {&S::cmd_regrecvfile, {"chanid", "filename"}}},
        {"deletefile", {&S::cmd_deletefile, {"filename", "chanid"}}},
    };
    return table;
}

void ScriptedPeer::answer(std::string_view line) {
    const RawLine in(line);
    std::vector<std::string> out;
    const auto& table = commands();
    const auto rule = table.find(in.event);
    // Only these three may come before login. Every other command in the table gets
    // ERR_NOT_LOGGEDIN first.
    const bool before_login = in.event == "login" || in.event == "ping" || in.event == "quit";
    // These names have no table entry, so they are tested before the lookup. They also skip the
    // login, parameter and rights checks.
    if (in.event == "sendfile" || in.event == "recvfile" || in.event == "filedeliver") {
        // The commands of a data connection (peer_files.cpp), on the client's connection.
        cmd_datacommand(in, out);
    } else if (rule == table.end()) {
        // The unknown-command check comes before the login check. A logged-out client sending an
        // unknown name therefore gets 1001, not 3000.
        fail(out, ERR_UNKNOWN_COMMAND);
    } else if (!logged_in_ && !before_login) {
        fail(out, ERR_NOT_LOGGEDIN);
    } else if (const auto absent =
                   std::find_if(rule->second.required.begin(), rule->second.required.end(),
                                [&in](auto key) { return !in.has(key); });
               absent != rule->second.required.end()) {
        // Parameters are checked in the table's order, and only the first absent one is reported.
        // A makechannel with neither parentid nor name reports parentid.
        missing(out, *absent);
    } else if (rule->second.right != 0 && !may(rule->second.right)) {
        // Rights are checked after parameters, so a client lacking both gets the missing-parameter
        // error.
        fail(out, ERR_NOT_AUTHORIZED);
    } else {
        (this->*rule->second.handler)(in, out);
        // Neither a ping left unanswered nor quit gets any answer.
        if ((in.event == "ping" && out.empty()) || in.event == "quit") return;
    }
    // Every other outcome, errors included, goes to reply together with the command's raw id.
    reply(in.raw("id"), out);
}

// An admin passes every check. For anyone else RIGHT_ADMIN always fails, and any other right needs
// its bit in own_rights_. Only the client's own rights are consulted here.
bool ScriptedPeer::may(std::int64_t right) const {
    if (options_.own.usertype == USERTYPE_ADMIN) return true;
    return right != RIGHT_ADMIN && (own_rights_ & right) != 0;
}

// The result is the viewer's subscription bits to user, then user's bits to the viewer.
// subscriptions_ is keyed (subscriber, subscribed) and holds only pairs that subscribe or
// unsubscribe have stored. Any other pair counts as SUBSCRIBE_OTHERS, and a user paired with
// itself is SUBSCRIBE_SELF both ways.
std::pair<std::int64_t, std::int64_t> ScriptedPeer::sub(std::int64_t viewer,
                                                        std::int64_t user) const {
    if (viewer == user) return {SUBSCRIBE_SELF, SUBSCRIBE_SELF};
    const auto of = [this](std::int64_t a, std::int64_t b) {
        const auto it = subscriptions_.find({a, b});
        return it == subscriptions_.end() ? SUBSCRIBE_OTHERS : it->second;
    };
    return {of(viewer, user), of(user, viewer)};
}

std::string ScriptedPeer::user_line(std::string_view event, const PeerUser& user,
                                    const PeerUser& viewer) const {
    // The IP address goes only to the user itself and to admins.
    const bool with_ip = user.userid == viewer.userid || viewer.usertype == USERTYPE_ADMIN;
    return std::string(event) + " " +
           user_fields(user, with_ip, sub(viewer.userid, user.userid), event == "adduser");
}

// Carries only the fields that changenick, changestatus and subscribe alter. sublocal and subpeer
// are seen from the viewer's side.
std::string ScriptedPeer::updateuser_line(const PeerUser& user, const PeerUser& viewer) const {
    const auto [local, peer] = sub(viewer.userid, user.userid);
    return "updateuser userid=" + std::to_string(user.userid) +
           " nickname=" + in_quotes(user.nickname) +
           " statusmode=" + std::to_string(user.statusmode) +
           " statusmsg=" + in_quotes(user.statusmsg) + " sublocal=" + std::to_string(local) +
           " subpeer=" + std::to_string(peer);
}

std::string ScriptedPeer::server_line(const PeerUser& viewer) const {
    std::string motd = motdraw_;
    // Each %%users%% in the raw motd becomes %1%. The search resumes after the inserted text, so a
    // replacement is never rescanned. "a %%users%% b %%users%%" becomes "a %1% b %1%".
    for (auto at = motd.find(USERS_VARIABLE); at != std::string::npos;
         at = motd.find(USERS_VARIABLE, at + USERS_SHOWN.size())) {
        motd.replace(at, USERS_VARIABLE.size(), USERS_SHOWN);
    }
    std::string line = "serverupdate servername=" + in_quotes(servername_) +
                       " maxusers=" + std::to_string(maxusers_) +
                       " maxiplogins=0 logindelay=0 usertimeout=" + options_.usertimeout +
                       " motd=" + in_quotes(motd);
    // Only admins see motdraw and the ports, and tcpport and udpport both report port_.
    if (viewer.usertype == USERTYPE_ADMIN) {
        const auto port = std::to_string(port_);
        line += " motdraw=" + in_quotes(motdraw_) +
                " maxloginattempts=0 autosave=1 tcpport=" + port + " udpport=" + port;
    }
    // The traffic limits, logevents and version are fixed and the same for every viewer.
    return line +
           " voicetxlimit=0 videotxlimit=0 mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0"
           " logevents=134217727 version=\"5.23.0.5202\"";
}

// True for admins and for users listed among the channel's operators. The result decides what
// updatechannel_line shows a viewer. It also lets an operator update the channel, or kick from it,
// without the matching right.
bool ScriptedPeer::privileged(const PeerUser& viewer, const PeerChannel& channel) const {
    return viewer.usertype == USERTYPE_ADMIN ||
           std::find(channel.operators.begin(), channel.operators.end(), viewer.userid) !=
               channel.operators.end();
}

// Fans one event out. line_for is asked once per recipient and can return nothing to skip that
// one. The client is asked first, and only while logged in; its line goes into out. Each user of
// Options::users follows in list order, and its line is queued in sent_to_ under mutex_.
void ScriptedPeer::tell(const std::function<std::optional<std::string>(const PeerUser&)>& line_for,
                        std::vector<std::string>& out) {
    if (logged_in_) {
        if (auto line = line_for(options_.own)) out.push_back(std::move(*line));
    }
    for (const auto& user : options_.users) {
        if (auto line = line_for(user)) {
            const std::lock_guard lock(mutex_);
            sent_to_[user.userid].push_back(std::move(*line));
        }
    }
}

void ScriptedPeer::to_user(const PeerUser& user, const std::vector<std::string>& lines,
                           std::vector<std::string>& out) {
    // Routing is by userid. Lines for the client join the reply, and lines for anyone else are
    // queued in sent_to_.
    if (user.userid == options_.own.userid) {
        out.insert(out.end(), lines.begin(), lines.end());
        return;
    }
    const std::lock_guard lock(mutex_);
    auto& sent = sent_to_[user.userid];
    sent.insert(sent.end(), lines.begin(), lines.end());
}

PeerUser* ScriptedPeer::find_user(std::int64_t userid) {
    // The client is found only while logged in. The returned pointer points into options_, so
    // erasing from Options::users (as cmd_kick does) leaves it dangling.
    if (logged_in_ && options_.own.userid == userid) return &options_.own;
    const auto user = std::find_if(options_.users.begin(), options_.users.end(),
                                   [userid](const PeerUser& u) { return u.userid == userid; });
    return user == options_.users.end() ? nullptr : &*user;
}

// The pointer points into options_.channels. Any push_back or erase there makes it invalid, which
// is why cmd_join and cmd_moveuser copy the channel before leaving.
PeerChannel* ScriptedPeer::find_channel(std::int64_t chanid) {
    const auto channel =
        std::find_if(options_.channels.begin(), options_.channels.end(),
                     [chanid](const PeerChannel& c) { return c.chanid == chanid; });
    return channel == options_.channels.end() ? nullptr : &*channel;
}

void ScriptedPeer::leave_channel(PeerUser& user, std::vector<std::string>& out,
                                 const std::optional<std::vector<std::string>>& own) {
    const auto old = user.chanid;
    // A user in no channel is left alone: nobody hears anything and no channel is dropped.
    if (old == 0) return;
    // Cleared before drop_if_empty runs, so the leaver no longer counts as inside the old channel.
    user.chanid = 0;
    const auto note = event_line("removeuser", user.userid, old);
    const auto userid = user.userid;
    tell(
        [&](const PeerUser& viewer) -> std::optional<std::string> {
            // The leaver is skipped here. It hears removeuser only through own, after its own
            // lines, and with nullopt (logout, kick off the server) it hears nothing.
            if (viewer.userid == userid) return std::nullopt;
            return note;
        },
        out);
    if (own) {
        auto lines = *own;
        lines.push_back(note);
        to_user(user, lines, out);
    }
    // Runs last, so removechannel for a temporary channel follows every removeuser.
    drop_if_empty(old, out);
}

void ScriptedPeer::join_channel(PeerUser& user, const PeerChannel& channel,
                                std::vector<std::string>& out) {
    // Set before the adduser lines are built, so they show the new chanid. The joiner hears joined
    // first and then its own adduser.
    user.chanid = channel.chanid;
    to_user(user, {"joined chanid=" + std::to_string(channel.chanid)}, out);
    tell([&](const PeerUser& viewer) { return user_line("adduser", user, viewer); }, out);
    // The joining user hears of the channel's files, last uploaded first.
    std::vector<std::string> files;
    {
        // files_ is guarded by files_mutex_. The lines are built under the lock and delivered
        // after it is released, so to_user never takes mutex_ while files_mutex_ is held.
        const std::lock_guard lock(files_mutex_);
        for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
            if (file->chanid == channel.chanid) files.push_back(addfile_line(*file));
        }
    }
    if (!files.empty()) to_user(user, files, out);
}

void ScriptedPeer::drop_if_empty(std::int64_t chanid, std::vector<std::string>& out) {
    const auto* channel = find_channel(chanid);
    // An unknown id is ignored. A channel whose type has the lowest bit set is kept even when
    // empty.
    if (channel == nullptr || (channel->type & 1) != 0) return;
    // The client counts as a member only while logged in.
    const bool used = (logged_in_ && options_.own.chanid == chanid) ||
                      std::any_of(options_.users.begin(), options_.users.end(),
                                  [chanid](const PeerUser& u) { return u.chanid == chanid; });
    if (used) return;
    std::erase_if(options_.channels, [chanid](const PeerChannel& c) { return c.chanid == chanid; });
    // Every recipient hears the removal, whatever channel it is in.
    tell([chanid](const PeerUser&) { return "removechannel chanid=" + std::to_string(chanid); },
         out);
}

void ScriptedPeer::channel_updated(const PeerChannel& channel, std::vector<std::string>& out) {
    tell(
        [&](const PeerUser& viewer) {
            // Each viewer gets its own line, with or without the privileged view.
            return updatechannel_line(channel, privileged(viewer, channel));
        },
        out);
    // Shared tail of updatechannel and op. ok follows the client's own updatechannel line.
    out.push_back("ok");
}

bool ScriptedPeer::optional_channel(const RawLine& in, const PeerChannel*& channel) {
    // A chanid that is absent, unparsable or 0 means server-wide: the result is true and channel
    // is null. A nonzero id that matches nothing gives false, so chanid=7 with no channel 7 fails,
    // while chanid=x passes with null.
    const auto chanid = number_of(in, "chanid").value_or(0);
    channel = chanid != 0 ? find_channel(chanid) : nullptr;
    return chanid == 0 || channel != nullptr;
}

bool ScriptedPeer::banned(const PeerBan& ban, const PeerUser& user, bool admin) const {
    // A username ban needs an exact username. An address ban matches only when recorded for
    // LOOPBACK, and never matches an admin. The ban's channel is not looked at here; callers
    // filter on BAN_CHANNEL.
    return ((ban.type & BAN_USERNAME) != 0 && ban.username == user.username) ||
           ((ban.type & BAN_IPADDR) != 0 && ban.ipaddr == LOOPBACK && !admin);
}

void ScriptedPeer::cmd_ping(const RawLine&, std::vector<std::string>& out) {
    // With answer_pings_ off, out stays empty and answer sends nothing at all.
    if (answer_pings_) out.push_back("pong");
}

void ScriptedPeer::cmd_quit(const RawLine&, std::vector<std::string>&) {
    // Only queues the close. answer returns without any reply.
    queue({Action::close, {}});
}

void ScriptedPeer::cmd_login(const RawLine& in, std::vector<std::string>& out) {
    // A second login is refused and leaves the current session untouched.
    if (logged_in_) return fail(out, ERR_ALREADY_LOGGEDIN);
    const auto username = in.text("username");
    const auto password = in.text("password");
    const auto account =
        std::find_if(options_.accounts.begin(), options_.accounts.end(),
                     [&username](const PeerAccount& a) { return a.username == username; });
    const bool named = account != options_.accounts.end();
    // A username that has an account must give that account's password. Any other username must
    // give options_.password, and then logs in with own_usertype_ and the default rights.
    if (password != (named ? account->password : options_.password))
        return fail(out, ERR_INVALID_ACCOUNT);
    auto& own = options_.own;
    const auto usertype = named ? account->usertype : own_usertype_;
    // Bans are tested on a copy with the new username, before own changes, so a refused login
    // leaves the client as it was.
    PeerUser candidate = own;
    candidate.username = username;
    const bool server_banned = std::any_of(bans_.begin(), bans_.end(), [&](const PeerBan& b) {
        // Only bans without the BAN_CHANNEL bit refuse a login.
        return (b.type & BAN_CHANNEL) == 0 && banned(b, candidate, usertype == USERTYPE_ADMIN);
    });
    if (server_banned) return fail(out, ERR_SERVER_BANNED);
    logged_in_ = true;
    own.nickname = cut_text(in.text("nickname"));
    own.username = username;
    own.clientname = in.text("clientname");
    own.usertype = usertype;
    own.chanid = 0;
    own_rights_ = named ? account->rights() : DEFAULT_USER_RIGHTS;
    ++users_served_;
    recent_.clear();  // the account's limit counts from here
    // The reply runs: accepted, server, every channel, every other user's loggedin, the client's
    // own loggedin, adduser for each user already in a channel, then ok.
    out.push_back(accepted_line(own, password, options_.cmdflood, own_rights_));
    out.push_back(server_line(own));
    for (const auto& channel : options_.channels)
        out.push_back(addchannel_line(channel));
    for (const auto& user : options_.users)
        out.push_back(user_line("loggedin", user, own));
    out.push_back(user_line("loggedin", own, own));
    for (const auto& user : options_.users) {
        if (user.chanid != 0) out.push_back(user_line("adduser", user, own));
    }
    out.push_back("ok");
    // Other users hear of the client only after the ok, each seeing it from its own side.
    for (const auto& user : options_.users)
        to_user(user, {user_line("loggedin", own, user)}, out);
}

void ScriptedPeer::cmd_logout(const RawLine&, std::vector<std::string>& out) {
    auto& own = options_.own;
    // The client itself gets no left line here.
    leave_channel(own, out, std::nullopt);
    const auto userid = own.userid;
    // Cleared before tell, so the client gets loggedout only from the insert below, not from tell.
    logged_in_ = false;
    tell([userid](const PeerUser&) { return event_line("loggedout", userid); }, out);
    out.insert(out.end(), {"loggedout", "ok"});
}

void ScriptedPeer::cmd_join(const RawLine& in, std::vector<std::string>& out) {
    const auto* channel = find_channel(in.number("chanid"));
    if (channel == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
    auto& own = options_.own;
    const bool admin = own.usertype == USERTYPE_ADMIN;
    // Admins skip the channel password, and a channel with an empty password asks for none.
    if (!admin && !channel->password.empty() && in.text("password") != channel->password)
        return fail(out, ERR_INCORRECT_CHANNEL_PASSWORD);
    const bool channel_banned = std::any_of(bans_.begin(), bans_.end(), [&](const PeerBan& b) {
        // Only channel bans recorded for this channel's path count here.
        return (b.type & BAN_CHANNEL) != 0 && b.channel == channel->path && banned(b, own, admin);
    });
    if (channel_banned) return fail(out, ERR_CHANNEL_BANNED);
    const PeerChannel joined = *channel;  // leaving may drop a temporary channel
    // Joining another channel leaves the current one first: the client hears left and
    // removeuser before joined and adduser.
    leave_channel(own, out, std::vector<std::string>{"left chanid=" + std::to_string(own.chanid)});
    join_channel(own, joined, out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_leave(const RawLine&, std::vector<std::string>& out) {
    auto& own = options_.own;
    if (own.chanid == 0) return fail(out, ERR_NOT_IN_CHANNEL);
    // The argument is built before the call, so the left line carries the chanid that
    // leave_channel then clears.
    leave_channel(own, out, std::vector<std::string>{"left chanid=" + std::to_string(own.chanid)});
    out.push_back("ok");
}

void ScriptedPeer::cmd_changenick(const RawLine& in, std::vector<std::string>& out) {
    // Every recipient, the client included, gets an updateuser line with the new nickname.
    options_.own.nickname = cut_text(in.text("nickname"));
    tell([this](const PeerUser& viewer) { return updateuser_line(options_.own, viewer); }, out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_changestatus(const RawLine& in, std::vector<std::string>& out) {
    const auto mode = number_of(in, "statusmode");
    // The table only checks that statusmode exists. A value that is not a number also answers as
    // missing.
    if (!mode) return missing(out, "statusmode");
    options_.own.statusmode = *mode;
    options_.own.statusmsg = cut_text(in.text("statusmsg"));
    tell([this](const PeerUser& viewer) { return updateuser_line(options_.own, viewer); }, out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_message(const RawLine& in, std::vector<std::string>& out) {
    const auto& own = options_.own;
    const auto type = in.number("type");
    const auto head = messagedeliver_line(type, own.userid, in.text("content"));
    // Whether `viewer` takes texts of this type from the client.
    const auto subscribed = [this, type, &own](const PeerUser& viewer) {
        return viewer.userid == own.userid ||
               (sub(viewer.userid, own.userid).first & (std::int64_t{1} << (type - 1))) != 0;
    };
    // Types 1 and 4 go to one user, 2 to a channel and 3 to everyone. Any other type fails before
    // subscribed would shift by it.
    if (type == 1 || type == 4) {
        if (!in.has("destuserid")) return missing(out, "destuserid");
        const auto dest = in.number("destuserid");
        if (find_user(dest) == nullptr) return fail(out, ERR_USER_NOT_FOUND);
        tell(
            [&](const PeerUser& viewer) -> std::optional<std::string> {
                // Only the addressee can hear, and only if subscribed. An unsubscribed addressee
                // still leaves the client an ok.
                if (viewer.userid != dest || !subscribed(viewer)) return std::nullopt;
                return head + " destuserid=" + std::to_string(dest);
            },
            out);
    } else if (type == 2) {
        if (!in.has("chanid")) return missing(out, "chanid");
        const auto chanid = in.number("chanid");
        if (find_channel(chanid) == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
        // A non-admin may only write to the channel it is in.
        if (own.chanid != chanid && own.usertype != USERTYPE_ADMIN)
            return fail(out, ERR_NOT_AUTHORIZED);
        // A channel message comes back to its own sender too.
        tell(
            [&](const PeerUser& viewer) -> std::optional<std::string> {
                if (viewer.chanid != chanid || !subscribed(viewer)) return std::nullopt;
                return head + " chanid=" + std::to_string(chanid);
            },
            out);
    } else if (type == 3) {
        // The broadcast right is checked here because only type 3 needs it.
        if (!may(RIGHT_BROADCAST)) return fail(out, ERR_NOT_AUTHORIZED);
        tell(
            [&](const PeerUser& viewer) -> std::optional<std::string> {
                if (!subscribed(viewer)) return std::nullopt;
                return head;
            },
            out);
    } else {
        return fail(out, ERR_UNKNOWN_COMMAND);  // no such type of message
    }
    out.push_back("ok");
}

void ScriptedPeer::cmd_makechannel(const RawLine& in, std::vector<std::string>& out) {
    const auto codec = in.raw("audiocodec").value_or("");
    // The raw value must start "[d," or "[d]" with d from 0 to 3, and end in ']'. "[1,2]" passes;
    // "[4]" and "1" fail. It is checked before the parent, so a bad codec wins over a bad
    // parentid.
    const bool known_codec = codec.size() >= 3 && codec.front() == '[' && codec.back() == ']' &&
                             codec[1] >= '0' && codec[1] <= '3' &&
                             (codec[2] == ',' || codec[2] == ']');
    if (!known_codec) return fail(out, ERR_UNKNOWN_AUDIOCODEC);
    const auto* parent = find_channel(in.number("parentid"));
    if (parent == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
    const auto name = in.text("name");
    // Paths end in '/', so parent "/a/" and name "b" give "/a/b/". Duplicates are found by full
    // path, not by name.
    const auto path = parent->path + name + "/";
    const bool taken = std::any_of(options_.channels.begin(), options_.channels.end(),
                                   [&path](const PeerChannel& c) { return c.path == path; });
    if (taken) return fail(out, ERR_CHANNEL_EXISTS);
    std::int64_t chanid = 0;
    for (const auto& c : options_.channels)
        chanid = std::max(chanid, c.chanid);
    PeerChannel channel{chanid + 1, path, parent->chanid, name};
    channel.topic = in.text("topic");
    channel.password = in.text("password");
    channel.oppassword = in.text("oppassword");
    channel.maxusers = number_of(in, "maxusers").value_or(1000);
    // type defaults to 0. Without the lowest bit, drop_if_empty removes the channel once its last
    // user leaves.
    channel.type = number_of(in, "type").value_or(0);
    channel.audiocodec = std::string(codec);
    options_.channels.push_back(channel);
    // Every recipient hears the new channel, whatever channel it is in.
    tell([&channel](const PeerUser&) { return addchannel_line(channel); }, out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_updatechannel(const RawLine& in, std::vector<std::string>& out) {
    auto* channel = find_channel(in.number("chanid"));
    if (channel == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
    // The modify right suffices, and so does being admin or operator of this channel.
    if (!may(RIGHT_MODIFY_CHANNELS) && !privileged(options_.own, *channel))
        return fail(out, ERR_NOT_AUTHORIZED);
    for (const auto& [key, field] :
         {std::pair{"topic", &PeerChannel::topic}, std::pair{"password", &PeerChannel::password},
          std::pair{"oppassword", &PeerChannel::oppassword}}) {
        // Only keys that are present overwrite the text fields. maxusers and type below keep their
        // old values when absent or unparsable.
        if (in.has(key)) (*channel).*field = in.text(key);
    }
    channel->maxusers = number_of(in, "maxusers").value_or(channel->maxusers);
    channel->type = number_of(in, "type").value_or(channel->type);
    // A name on a channel without a parent (parentid 0) is ignored. If the parent is not found,
    // the path is built under "/".
    if (in.has("name") && channel->parentid != 0) {
        const auto* parent = find_channel(channel->parentid);
        channel->name = in.text("name");
        channel->path = (parent != nullptr ? parent->path : "/") + *channel->name + "/";
    }
    channel_updated(*channel, out);
}

void ScriptedPeer::cmd_removechannel(const RawLine& in, std::vector<std::string>& out) {
    const auto chanid = in.number("chanid");
    if (find_channel(chanid) == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
    // Everyone in the channel hears kicked with kickerid 0 and left before removeuser, as in
    // leave_channel.
    const auto kicked =
        std::vector<std::string>{"kicked kickerid=0 chanid=" + std::to_string(chanid),
                                 "left chanid=" + std::to_string(chanid)};
    for (auto& user : options_.users) {
        if (user.chanid == chanid) leave_channel(user, out, kicked);
    }
    // Users of Options::users leave first, then the client.
    if (logged_in_ && options_.own.chanid == chanid) leave_channel(options_.own, out, kicked);
    if (find_channel(chanid) != nullptr) {  // a temporary one has gone with its last user
        std::erase_if(options_.channels,
                      [chanid](const PeerChannel& c) { return c.chanid == chanid; });
        tell([chanid](const PeerUser&) { return "removechannel chanid=" + std::to_string(chanid); },
             out);
    }
    out.push_back("ok");
}

void ScriptedPeer::cmd_op(const RawLine& in, std::vector<std::string>& out) {
    auto* channel = find_channel(in.number("chanid"));
    if (channel == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
    const auto* target = find_user(in.number("userid"));
    if (target == nullptr) return fail(out, ERR_USER_NOT_FOUND);
    // The operator password counts only when the channel has one, so an empty oppassword is never
    // matched.
    const bool knows_password =
        !channel->oppassword.empty() && in.text("oppassword") == channel->oppassword;
    if (!may(RIGHT_MODIFY_CHANNELS) && !knows_password) return fail(out, ERR_NOT_AUTHORIZED);
    auto& operators = channel->operators;
    const auto userid = target->userid;
    // Erased first so the id is never listed twice. An opstatus that is absent or unparsable
    // counts as 1 and grants; 0 revokes.
    std::erase(operators, userid);
    if (number_of(in, "opstatus").value_or(1) != 0) operators.push_back(userid);
    channel_updated(*channel, out);
}

void ScriptedPeer::cmd_kick(const RawLine& in, std::vector<std::string>& out) {
    auto& own = options_.own;
    auto* target = find_user(in.number("userid"));
    const auto chanid = number_of(in, "chanid").value_or(0);
    const auto* channel = chanid != 0 ? find_channel(chanid) : nullptr;
    if (chanid != 0 && channel == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
    // With a chanid, the target must be in that channel.
    if (target == nullptr || (chanid != 0 && target->chanid != chanid))
        return fail(out, ERR_USER_NOT_FOUND);
    const bool operator_here = channel != nullptr && privileged(own, *channel);
    // Kicking oneself needs no right. Otherwise the kick right is needed, or operator status in
    // the named channel, so a server-wide kick always needs the right.
    if (target != &own && !may(RIGHT_KICK_USERS) && !operator_here)
        return fail(out, ERR_NOT_AUTHORIZED);
    const auto kicker = std::to_string(own.userid);
    // A channel kick only removes the target from the channel, and the target stays logged in.
    if (chanid != 0) {
        const auto id = std::to_string(chanid);
        leave_channel(*target, out,
                      std::vector<std::string>{"kicked kickerid=" + kicker + " chanid=" + id,
                                               "left chanid=" + id});
        out.push_back("ok");
        return;
    }
    // Off the server.
    const auto userid = target->userid;
    leave_channel(*target, out, std::nullopt);
    // A self-kick off the server logs the client out just as logout does.
    if (target == &own) {
        logged_in_ = false;
        tell([userid](const PeerUser&) { return event_line("loggedout", userid); }, out);
        out.insert(out.end(), {"loggedout", "ok"});
        return;
    }
    // The target hears kicked and loggedout before it is erased. userid was copied above because
    // target dangles after the erase.
    to_user(*target, {"kicked kickerid=" + kicker, "loggedout"}, out);
    std::erase_if(options_.users, [userid](const PeerUser& u) { return u.userid == userid; });
    tell([userid](const PeerUser&) { return event_line("loggedout", userid); }, out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_moveuser(const RawLine& in, std::vector<std::string>& out) {
    auto* target = find_user(in.number("userid"));
    if (target == nullptr) return fail(out, ERR_USER_NOT_FOUND);
    const auto* channel = find_channel(in.number("chanid"));
    if (channel == nullptr) return fail(out, ERR_CHANNEL_NOT_FOUND);
    const PeerChannel to = *channel;  // leaving may drop a temporary channel
    // Skips leave_channel for a user in no channel. The move ignores channel passwords and bans.
    if (target->chanid != 0) {
        leave_channel(*target, out,
                      std::vector<std::string>{"left chanid=" + std::to_string(target->chanid)});
    }
    join_channel(*target, to, out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_subscribe(const RawLine& in, std::vector<std::string>& out) {
    // Also serves unsubscribe. subscribe ORs sublocal into the stored bits, and unsubscribe clears
    // them: with stored bits 5, unsubscribe 4 leaves 1, and subscribe 2 gives 7.
    const bool on = in.event == "subscribe";
    const auto* target = find_user(in.number("userid"));
    if (target == nullptr) return fail(out, ERR_USER_NOT_FOUND);
    const auto bits = number_of(in, "sublocal");
    if (!bits) return missing(out, "sublocal");
    const auto& own = options_.own;
    // Starts from the current value, which is the SUBSCRIBE_OTHERS default when nothing is stored
    // yet.
    const auto now = sub(own.userid, target->userid).first;
    subscriptions_[{own.userid, target->userid}] = on ? (now | *bits) : (now & ~*bits);
    // The target hears the client's line from its own side, where subpeer shows the change.
    if (target != &own) to_user(*target, {updateuser_line(own, *target)}, out);
    // The client gets the target's line, with sublocal showing the new bits.
    out.push_back(updateuser_line(*target, own));
    out.push_back("ok");
}

void ScriptedPeer::cmd_unsubscribe(const RawLine& in, std::vector<std::string>& out) {
    cmd_subscribe(in, out);
}

void ScriptedPeer::cmd_ban(const RawLine& in, std::vector<std::string>& out) {
    const PeerChannel* channel = nullptr;
    if (!optional_channel(in, channel)) return fail(out, ERR_CHANNEL_NOT_FOUND);
    PeerBan ban;
    if (in.has("userid")) {
        const auto* target = find_user(in.number("userid"));
        if (target == nullptr) return fail(out, ERR_USER_NOT_FOUND);
        // A ban by userid always records an address ban on LOOPBACK with the target's names.
        // banned() matches that for every non-admin.
        ban = {BAN_IPADDR, std::string(LOOPBACK), "", target->nickname, target->username};
    } else {
        const auto type = number_of(in, "type");
        if (!type) return missing(out, "type");
        // A type with the username bit needs username, one with the address bit needs ipaddr, and
        // a type with neither bit reports username missing.
        if ((*type & BAN_USERNAME) != 0 && !in.has("username")) return missing(out, "username");
        if ((*type & BAN_IPADDR) != 0 && !in.has("ipaddr")) return missing(out, "ipaddr");
        if ((*type & (BAN_USERNAME | BAN_IPADDR)) == 0) return missing(out, "username");
        ban = {*type, in.text("ipaddr"), "", "", in.text("username")};
    }
    if (channel != nullptr) {
        ban.type |= BAN_CHANNEL;
        ban.channel = channel->path;
    }
    ban.owner = options_.own.username;
    // A ban equal in every field, owner included, is stored only once.
    if (std::find(bans_.begin(), bans_.end(), ban) == bans_.end()) bans_.push_back(ban);
    out.push_back("ok");
}

void ScriptedPeer::cmd_unban(const RawLine& in, std::vector<std::string>& out) {
    // At least one of username and ipaddr must be given.
    if (!in.has("username") && !in.has("ipaddr")) return missing(out, "username");
    const auto type = number_of(in, "type");
    // An unknown or absent chanid means server bans, whose channel path is empty.
    const auto* channel = find_channel(number_of(in, "chanid").value_or(0));
    const std::string path = channel != nullptr ? channel->path : "";
    // Removes every match. A given type must equal the stored type exactly, and a channel ban's
    // stored type includes BAN_CHANNEL.
    const auto removed = std::erase_if(bans_, [&](const PeerBan& b) {
        return (!type || b.type == *type) && b.channel == path &&
               ((in.has("username") && b.username == in.text("username")) ||
                (in.has("ipaddr") && b.ipaddr == in.text("ipaddr")));
    });
    if (removed == 0) return fail(out, ERR_BAN_NOT_FOUND);
    out.push_back("ok");
}

void ScriptedPeer::cmd_listbans(const RawLine& in, std::vector<std::string>& out) {
    const PeerChannel* channel = nullptr;
    if (!optional_channel(in, channel)) return fail(out, ERR_CHANNEL_NOT_FOUND);
    const std::string path = channel != nullptr ? channel->path : "";
    std::vector<PeerBan> bans;
    std::copy_if(bans_.begin(), bans_.end(), std::back_inserter(bans),
                 [&path](const PeerBan& b) { return b.channel == path; });
    for (const auto& ban : page(bans, in))
        out.push_back(ban_line(ban));
    out.push_back("ok");
}

void ScriptedPeer::cmd_listaccounts(const RawLine& in, std::vector<std::string>& out) {
    const auto& limit = options_.cmdflood;
    // Each account shows the same cmdflood limit from Options and the same fixed modifiedtime.
    for (const auto& a : page(options_.accounts, in)) {
        out.push_back("useraccount username=" + in_quotes(a.username) + " password=" +
                      in_quotes(a.password) + " usertype=" + std::to_string(a.usertype) +
                      " userrights=" + std::to_string(a.rights()) +
                      " userdata=0 audiocodeclimit=0 cmdflood=[" + std::to_string(limit.commands) +
                      "," + std::to_string(limit.milliseconds) +
                      "] modifiedtime=" + std::string(MODIFIED_TIME) + " lastlogin=0");
    }
    out.push_back("ok");
}

void ScriptedPeer::cmd_newaccount(const RawLine& in, std::vector<std::string>& out) {
    const auto usertype = number_of(in, "usertype");
    // An absent or unparsable usertype is nullopt, which equals neither type. It is reported
    // missing, like any type other than default or admin.
    if (usertype != USERTYPE_DEFAULT && usertype != USERTYPE_ADMIN) return missing(out, "usertype");
    PeerAccount account{in.text("username"),         in.text("password"), *usertype,
                        number_of(in, "userrights"), in.text("note"),     in.text("initchan")};
    // A name that exists already: the account is replaced, as on the server.
    auto& accounts = options_.accounts;
    const auto same = std::find_if(accounts.begin(), accounts.end(), [&](const PeerAccount& a) {
        return a.username == account.username;
    });
    if (same != accounts.end()) {
        *same = std::move(account);
    } else {
        accounts.push_back(std::move(account));
    }
    out.push_back("ok");
}

void ScriptedPeer::cmd_delaccount(const RawLine& in, std::vector<std::string>& out) {
    const auto username = in.text("username");
    // Every account with that name is removed; 3010 only if none matched.
    if (std::erase_if(options_.accounts,
                      [&username](const PeerAccount& a) { return a.username == username; }) == 0) {
        return fail(out, ERR_ACCOUNT_NOT_FOUND);
    }
    out.push_back("ok");
}

void ScriptedPeer::cmd_querystats(const RawLine&, std::vector<std::string>& out) {
    const auto uptime =
        std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started_).count();
    // The users of Options::users count as served before the client.
    const auto served =
        std::to_string(users_served_ + static_cast<std::int64_t>(options_.users.size()));
    // userspeak counts the client on top of Options::users.
    out.push_back(
        "stats totaltx=0 totalrx=0 voicetx=0 voicerx=0 videocaptx=0 videocaprx=0 mediafiletx=0"
        " mediafilerx=0 desktoptx=0 desktoprx=0 usersserved=" +
        served + " userspeak=" + std::to_string(options_.users.size() + 1) +
        " filestx=0 filesrx=0 uptime=" + std::to_string(uptime));
    out.push_back("ok");
}

// ---- channel files ----

std::string ScriptedPeer::addfile_line(const PeerFile& file) {
    // Every file shows the same fixed uploadtime.
    return "addfile filename=" + in_quotes(file.name) + " filesize=" + std::to_string(file.size) +
           " fileid=" + std::to_string(file.fileid) + " owner=" + in_quotes(file.owner) +
           " chanid=" + std::to_string(file.chanid) + " uploadtime=1797544265";
}

const PeerChannel* ScriptedPeer::file_channel(const RawLine& in, std::vector<std::string>& out) {
    // Shared check for the file commands: sharing first, then channel, then membership. On failure
    // it has already appended the error and returns null, so callers only return.
    if (!options_.file_sharing) {
        fail(out, ERR_FILESHARING_OFF);
        return nullptr;
    }
    const auto* channel = find_channel(number_of(in, "chanid").value_or(0));
    if (channel == nullptr) {
        fail(out, ERR_CHANNEL_NOT_FOUND);
        return nullptr;
    }
    // Only administrators reach the files of a channel that they are not in.
    if (options_.own.chanid != channel->chanid && !may(RIGHT_ADMIN)) {
        fail(out, ERR_NOT_AUTHORIZED);
        return nullptr;
    }
    return channel;
}

void ScriptedPeer::cmd_regsendfile(const RawLine& in, std::vector<std::string>& out) {
    const auto* channel = file_channel(in, out);
    if (channel == nullptr) return;
    if (!may(RIGHT_UPLOAD_FILES)) return fail(out, ERR_NOT_AUTHORIZED);
    const auto filename = in.text("filename");
    const auto filesize = number_of(in, "filesize").value_or(0);
    const std::lock_guard lock(files_mutex_);
    // used sums the files of every channel, not just this one. The loop stops early on a file of
    // the same name in this channel.
    std::int64_t used = 0;
    for (const auto& file : files_) {
        used += file.size;
        if (file.chanid == channel->chanid && file.name == filename) {
            return fail(out, ERR_FILE_ALREADY_EXISTS);
        }
    }
    // With files of 300 and 500 and a quota of 1000, a new 200 passes (1000 is not over), while
    // 201 fails.
    if (used + filesize > options_.disk_quota) return fail(out, ERR_MAX_DISKUSAGE_EXCEEDED);
    accept_transfer(true, channel->chanid, filename, filesize, in, out);
}

void ScriptedPeer::cmd_regrecvfile(const RawLine& in, std::vector<std::string>& out) {
    const auto* channel = file_channel(in, out);
    if (channel == nullptr) return;
    if (!may(RIGHT_DOWNLOAD_FILES)) return fail(out, ERR_NOT_AUTHORIZED);
    const auto filename = in.text("filename");
    const std::lock_guard lock(files_mutex_);
    // Of two files of one name, the later one.
    const auto file = std::find_if(files_.rbegin(), files_.rend(), [&](const PeerFile& f) {
        return f.chanid == channel->chanid && f.name == filename;
    });
    if (file == files_.rend()) return fail(out, ERR_FILE_NOT_FOUND);
    accept_transfer(false, channel->chanid, filename, file->size, in, out);
}

void ScriptedPeer::accept_transfer(bool upload, std::int64_t chanid, const std::string& filename,
                                   std::int64_t filesize, const RawLine& in,
                                   std::vector<std::string>& out) {
    // The limit counts every registration kept in transfers_.
    if (transfers_.size() >= MAX_PENDING_TRANSFERS) return fail(out, ERR_MAX_TRANSFERS);
    // Each pending failure fails one registration with 3009 before an id is taken, so ids stay
    // consecutive across failures.
    if (registration_failures_ > 0) {
        --registration_failures_;
        return fail(out, ERR_OPEN_FILE_FAILED);
    }
    const auto id = next_transfer_++;
    // The record keeps direction, channel, name, size, the filetxkey and the client's username
    // under the new id.
    transfers_[id] = {
        upload, chanid, filename, filesize, in.text("filetxkey"), options_.own.username};
    out.push_back("fileaccepted transferid=" + std::to_string(id));
    out.push_back("ok");
}

void ScriptedPeer::cmd_deletefile(const RawLine& in, std::vector<std::string>& out) {
    const auto* channel = file_channel(in, out);
    if (channel == nullptr) return;
    const auto filename = in.text("filename");
    bool found = false;
    bool allowed = false;
    {
        const std::lock_guard lock(files_mutex_);
        for (const auto& file : files_) {
            if (file.chanid != channel->chanid || file.name != filename) continue;
            found = true;
            const bool op = std::find(channel->operators.begin(), channel->operators.end(),
                                      options_.own.userid) != channel->operators.end();
            // The owner, an operator of the channel or an admin may delete. With several files of
            // that name, the last one checked decides.
            allowed = file.owner == options_.own.username || op || may(RIGHT_ADMIN);
        }
        // When allowed, every file of that name in the channel goes.
        if (found && allowed) {
            std::erase_if(files_, [&](const PeerFile& f) {
                return f.chanid == channel->chanid && f.name == filename;
            });
        }
    }
    if (!found) return fail(out, ERR_FILE_NOT_FOUND);
    if (!allowed) return fail(out, ERR_NOT_AUTHORIZED);
    const auto line =
        "removefile filename=" + in_quotes(filename) + " chanid=" + std::to_string(channel->chanid);
    const auto chanid = channel->chanid;
    tell(
        [&](const PeerUser& viewer) -> std::optional<std::string> {
            // Members of the channel and admins hear the removal.
            if (viewer.chanid == chanid || viewer.usertype == USERTYPE_ADMIN) return line;
            return std::nullopt;
        },
        out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_datacommand(const RawLine& in, std::vector<std::string>& out) {
    // On a logged-in connection: the server knows no transfer here.
    fail(out, in.event == "filedeliver" ? ERR_FILETRANSFER_NOT_FOUND : ERR_ALREADY_LOGGEDIN);
}

void ScriptedPeer::cmd_updateserver(const RawLine& in, std::vector<std::string>& out) {
    // Only keys that are present change the name and motd. maxusers keeps its value when absent or
    // unparsable.
    if (in.has("servername")) servername_ = in.text("servername");
    if (in.has("motdraw")) motdraw_ = in.text("motdraw");
    maxusers_ = number_of(in, "maxusers").value_or(maxusers_);
    if (const auto usertimeout = number_of(in, "usertimeout")) {
        options_.usertimeout = std::to_string(*usertimeout);
        // A new usertimeout also goes to set_silence.
        set_silence(options_.usertimeout);
    }
    // Each recipient gets server_line from its own view, so admins also get motdraw and the ports.
    tell([this](const PeerUser& viewer) { return server_line(viewer); }, out);
    out.push_back("ok");
}

void ScriptedPeer::cmd_saveconfig(const RawLine&, std::vector<std::string>& out) {
    // Nothing is stored. ok comes only after answer's admin check.
    out.push_back("ok");
}

}  // namespace tt::test
