#include "tt/commands.hpp"

#include <string>

#include "tt/constants.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

// The value under `key` of a record that a lookup found, or nullptr when it found none.
const RecordValue* field(const Record* record, std::string_view key) {
    return record != nullptr ? record->find(key) : nullptr;
}

// Adds a cached record's value as its kind is written.
LineWriter& add(LineWriter& writer, std::string_view key, const RecordValue& value) {
    if (const auto* number = value.if_int()) return writer.add(key, *number);
    if (const auto text = value.if_text()) return writer.add(key, *text);
    return writer.add(key, value.value());
}

}  // namespace

std::string& ClientCommands::start_line() noexcept {
    line_.clear();
    return line_;
}

void ClientCommands::issue(LineWriter& writer, const std::string& line, Completion& then) {
    if (!then.has_handler()) {
        const ParamValue& id = then.id();
        writer.add_id(id);
        if (const auto* number = id.if_int(); number != nullptr && *number != 0) {
            expect_reply(*number);
        }
        send(line);
        return;
    }
    const std::int64_t id = open_reply(then.take_handler());
    writer.add("id", id);
    try {
        send(line);
    } catch (...) {
        cancel_reply(id);  // the caller hears of it from the failure itself
        throw;
    }
}

// ---- channels ----

bool ClientCommands::join(Lookup channel, Text password, Completion then) {
    const auto* chanid = field(command_state().get_channel(channel), "chanid");
    if (chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "join");
    add(writer, "chanid", *chanid).add("password", password);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::leave(Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "leave");
    issue(writer, line, then);
    return true;
}

bool ClientCommands::make_channel(Lookup parent, const NewChannel& channel, Completion then) {
    const auto* parentid = field(command_state().get_channel(parent), "chanid");
    if (parentid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "makechannel");
    add(writer, "parentid", *parentid)
        .add("name", channel.name)
        .add("topic", channel.topic)
        .add("password", channel.password);
    if (!channel.op_password.view().empty()) writer.add("oppassword", channel.op_password);
    if (channel.max_users) writer.add("maxusers", *channel.max_users);
    // The server takes no channel without an audio codec: [0] is none.
    writer.add("audiocodec", List{std::int64_t{0}}).add("type", channel.type);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::update_channel(Lookup channel, const ChannelChanges& changes,
                                    Completion then) {
    const auto* chanid = field(command_state().get_channel(channel), "chanid");
    if (chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "updatechannel");
    add(writer, "chanid", *chanid);
    if (changes.name) writer.add("name", *changes.name);
    if (changes.topic) writer.add("topic", *changes.topic);
    if (changes.password) writer.add("password", *changes.password);
    if (changes.op_password) writer.add("oppassword", *changes.op_password);
    if (changes.max_users) writer.add("maxusers", *changes.max_users);
    if (changes.type) writer.add("type", *changes.type);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::remove_channel(Lookup channel, Completion then) {
    const auto* chanid = field(command_state().get_channel(channel), "chanid");
    if (chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "removechannel");
    add(writer, "chanid", *chanid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::op(Lookup user, Lookup channel, bool make, Text op_password, Completion then) {
    const auto* userid = field(command_state().get_user(user), "userid");
    const auto* chanid = field(command_state().get_channel(channel), "chanid");
    if (userid == nullptr || chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "op");
    add(add(writer, "userid", *userid), "chanid", *chanid).add("opstatus", make ? 1 : 0);
    if (!op_password.view().empty()) writer.add("oppassword", op_password);
    issue(writer, line, then);
    return true;
}

// ---- users ----

bool ClientCommands::kick(Lookup target, Lookup channel, Completion then) {
    const auto* userid = field(command_state().get_user(target), "userid");
    if (userid == nullptr) return false;
    const RecordValue* chanid = nullptr;
    if (!channel.empty()) {
        chanid = field(command_state().get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
    }
    std::string& line = start_line();
    LineWriter writer(line, "kick");
    add(writer, "userid", *userid);
    if (chanid != nullptr) add(writer, "chanid", *chanid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::move(Lookup user, Lookup destination, Completion then) {
    const auto* userid = field(command_state().get_user(user), "userid");
    const auto* chanid = field(command_state().get_channel(destination), "chanid");
    if (userid == nullptr || chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "moveuser");
    add(add(writer, "userid", *userid), "chanid", *chanid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::change_nickname(Text nickname, Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "changenick");
    writer.add("nickname", nickname);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::change_status(std::int64_t mode, Text message, Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "changestatus");
    writer.add("statusmode", mode).add("statusmsg", message);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::subscribe_user(Lookup user, std::int64_t what, Completion then) {
    return subscription("subscribe", user, what, then);
}

bool ClientCommands::unsubscribe_user(Lookup user, std::int64_t what, Completion then) {
    return subscription("unsubscribe", user, what, then);
}

bool ClientCommands::subscription(std::string_view command, Lookup user, std::int64_t what,
                                  Completion& then) {
    const auto* userid = field(command_state().get_user(user), "userid");
    if (userid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, command);
    add(writer, "userid", *userid).add("sublocal", what);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::logout(Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "logout");
    logging_out();
    issue(writer, line, then);
    return true;
}

// ---- texts ----

bool ClientCommands::user_message(Lookup to, Text content, Completion then) {
    return message_to_user(USER_MSG, to, content, then);
}

bool ClientCommands::message_to_user(std::int64_t type, Lookup to, Text content, Completion& then) {
    const auto* userid = field(command_state().get_user(to), "userid");
    if (userid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "message");
    add(writer.add("type", type).add("content", content), "destuserid", *userid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::channel_message(Text content, Lookup to, Completion then) {
    // The own channel is in `me`; another one in the cache.
    const ParamValue* own =
        to.empty() ? command_state().me.find("chanid", own_channel_at_) : nullptr;
    const RecordValue* other =
        to.empty() ? nullptr : field(command_state().get_channel(to), "chanid");
    if (own == nullptr && other == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "message");
    writer.add("type", CHANNEL_MSG).add("content", content);
    if (own != nullptr) {
        writer.add("chanid", *own);
    } else {
        add(writer, "chanid", *other);
    }
    issue(writer, line, then);
    return true;
}

bool ClientCommands::broadcast_message(Text content, Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "message");
    writer.add("type", BROADCAST_MSG).add("content", content);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::custom_message(Lookup to, Text content, Completion then) {
    return message_to_user(CUSTOM_MSG, to, content, then);
}

// ---- bans ----

bool ClientCommands::ban(Lookup user, Lookup channel, Completion then) {
    const auto* userid = field(command_state().get_user(user), "userid");
    if (userid == nullptr) return false;
    return ban_by("ban", userid, {}, {}, BANTYPE_IPADDR, channel, then);
}

bool ClientCommands::ban_username(Text username, Lookup channel, Completion then) {
    return ban_by("ban", nullptr, "username", username, BANTYPE_USERNAME, channel, then);
}

bool ClientCommands::ban_address(Text address, Lookup channel, Completion then) {
    return ban_by("ban", nullptr, "ipaddr", address, BANTYPE_IPADDR, channel, then);
}

bool ClientCommands::unban_username(Text username, Lookup channel, Completion then) {
    return ban_by("unban", nullptr, "username", username, BANTYPE_USERNAME, channel, then);
}

bool ClientCommands::unban_address(Text address, Lookup channel, Completion then) {
    return ban_by("unban", nullptr, "ipaddr", address, BANTYPE_IPADDR, channel, then);
}

// A ban of a user (`userid`) or of a name or address (`key`, `value`), from the server or,
// when `channel` names one, from that channel.
bool ClientCommands::ban_by(std::string_view command, const RecordValue* userid,
                            std::string_view key, Text value, std::int64_t type, Lookup channel,
                            Completion& then) {
    const RecordValue* chanid = nullptr;
    if (!channel.empty()) {
        chanid = field(command_state().get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
        type |= BANTYPE_CHANNEL;
    }
    std::string& line = start_line();
    LineWriter writer(line, command);
    if (userid != nullptr) {
        add(writer, "userid", *userid);
    } else {
        writer.add(key, value);
    }
    writer.add("type", type);
    if (chanid != nullptr) add(writer, "chanid", *chanid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::list_bans(std::int64_t index, std::int64_t count, Completion then,
                               Lookup channel) {
    const RecordValue* chanid = nullptr;
    if (!channel.empty()) {
        chanid = field(command_state().get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
    }
    std::string& line = start_line();
    LineWriter writer(line, "listbans");
    if (chanid != nullptr) add(writer, "chanid", *chanid);
    writer.add("index", index).add("count", count);
    issue(writer, line, then);
    return true;
}

// ---- accounts ----

bool ClientCommands::list_accounts(std::int64_t index, std::int64_t count, Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "listaccounts");
    writer.add("index", index).add("count", count);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::new_account(const NewAccount& account, Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "newaccount");
    writer.add("username", account.username)
        .add("password", account.password)
        .add("usertype", account.type)
        .add("userrights", account.rights);
    if (!account.note.view().empty()) writer.add("note", account.note);
    if (!account.initial_channel.view().empty()) writer.add("initchan", account.initial_channel);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::delete_account(Text username, Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "delaccount");
    writer.add("username", username);
    issue(writer, line, then);
    return true;
}

// ---- the server ----

bool ClientCommands::query_stats(Completion then) {
    return send_command("querystats", {}, std::move(then));
}

bool ClientCommands::update_server(const ServerChanges& changes, Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, "updateserver");
    if (changes.name) writer.add("servername", *changes.name);
    if (changes.motd) writer.add("motdraw", *changes.motd);
    if (changes.user_timeout) writer.add("usertimeout", *changes.user_timeout);
    if (changes.max_users) writer.add("maxusers", *changes.max_users);
    if (changes.max_ip_logins) writer.add("maxiplogins", *changes.max_ip_logins);
    if (changes.login_delay) writer.add("logindelay", *changes.login_delay);
    if (changes.max_login_attempts) writer.add("maxloginattempts", *changes.max_login_attempts);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::save_config(Completion then) {
    return send_command("saveconfig", {}, std::move(then));
}

bool ClientCommands::send_command(std::string_view command, const ParamMap& params,
                                  Completion then) {
    std::string& line = start_line();
    LineWriter writer(line, command);
    for (const auto& [key, value] : params) {
        writer.add(key, value);
    }
    issue(writer, line, then);
    return true;
}

}  // namespace tt
