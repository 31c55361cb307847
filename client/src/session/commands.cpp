/*
 * Builds the text line of each client command and hands it to send(). A command looks up its
 * cached user or channel records with get_user or get_channel, clears the one reused buffer line_,
 * and writes its fields into it with a LineWriter. It then ends in issue(), which adds the reply
 * id and registers the expected reply or callback before sending. Each public command wraps its
 * plain id in a Then that holds only that id and passes it to its _with variant. A _with variant
 * returns false without sending anything when a lookup finds no record.
 */
#include "tt/commands.hpp"

#include <string>

#include "tt/constants.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

// The value under `key` of a record that a lookup found, or nullptr when it found none.
const RecordValue* field(const Record* record, std::string_view key) {
    // Lets a failed lookup and a missing key both come out as nullptr, so a command needs only one
    // check.
    return record != nullptr ? record->find(key) : nullptr;
}

// Adds a cached record's value as its kind is written.
LineWriter& add(LineWriter& writer, std::string_view key, const RecordValue& value) {
    // Integers are tried first, then text, and each is written as its own kind; any other value
    // falls back to value().
    if (const auto* number = value.if_int()) return writer.add(key, *number);
    if (const auto text = value.if_text()) return writer.add(key, *text);
    return writer.add(key, value.value());
}

}  // namespace

// Every command builds its line in this one member buffer, so clearing it discards the previous
// line's text, which must already have been sent.
std::string& ClientCommands::start_line() noexcept {
    line_.clear();
    return line_;
}

void ClientCommands::issue(LineWriter& writer, const std::string& line, const ParamValue& id) {
    // The id goes into the line whatever its kind, but only a nonzero integer registers an
    // expected reply; 0 or a non-integer id sends without expecting one.
    writer.add_id(id);
    if (const auto* number = id.if_int(); number != nullptr && *number != 0) expect_reply(*number);
    send(line);
}

void ClientCommands::issue(LineWriter& writer, const std::string& line, OnReply on_reply) {
    // Without a callback the line goes out with no id field at all.
    if (!on_reply) {
        send(line);
        return;
    }
    // open_reply hands out the id under which the callback waits; it is written into the line
    // before the line is sent.
    const std::int64_t id = open_reply(std::move(on_reply));
    writer.add("id", id);
    // If sending throws, the callback is withdrawn so that it does not stay registered, and the
    // exception still reaches the caller.
    try {
        send(line);
    } catch (...) {
        cancel_reply(id);  // the caller hears of it from the failure itself
        throw;
    }
}

void ClientCommands::issue(LineWriter& writer, const std::string& line, Then then) {
    // A Then holds either a callback or an id; with no callback, id is dereferenced, and the
    // public commands always set it to their id argument.
    if (then.on_reply != nullptr) {
        issue(writer, line, std::move(*then.on_reply));
    } else {
        issue(writer, line, *then.id);
    }
}

// ---- the commands: each public pair shares one body ----

bool ClientCommands::join(Lookup channel, Text password, const ParamValue& id) {
    return join_with(channel, password, {&id, nullptr});
}
bool ClientCommands::join_with(Lookup channel, Text password, Then then) {
    // An unknown channel, or a record without chanid, sends nothing and returns false.
    const auto* chanid = field(get_channel(channel), "chanid");
    if (chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "join");
    add(writer, "chanid", *chanid).add("password", password);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::leave(const ParamValue& id) {
    return leave_with({&id, nullptr});
}
bool ClientCommands::leave_with(Then then) {
    std::string& line = start_line();
    LineWriter writer(line, "leave");
    issue(writer, line, then);
    return true;
}

bool ClientCommands::kick(Lookup target, Lookup channel, const ParamValue& id) {
    return kick_with(target, channel, {&id, nullptr});
}
bool ClientCommands::kick_with(Lookup target, Lookup channel, Then then) {
    const auto* userid = field(get_user(target), "userid");
    if (userid == nullptr) return false;
    const RecordValue* chanid = nullptr;
    // An empty channel lookup kicks without a chanid field; a nonempty one that finds no channel
    // fails the whole command instead of leaving chanid out.
    if (!channel.empty()) {
        chanid = field(get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
    }
    std::string& line = start_line();
    LineWriter writer(line, "kick");
    add(writer, "userid", *userid);
    if (chanid != nullptr) add(writer, "chanid", *chanid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::move(Lookup user, Lookup destination, const ParamValue& id) {
    return move_with(user, destination, {&id, nullptr});
}
bool ClientCommands::move_with(Lookup user, Lookup destination, Then then) {
    const auto* userid = field(get_user(user), "userid");
    const auto* chanid = field(get_channel(destination), "chanid");
    // Both lookups run before the check, so the move fails when either the user or the destination
    // is unknown.
    if (userid == nullptr || chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "moveuser");
    add(add(writer, "userid", *userid), "chanid", *chanid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::change_nickname(Text nickname, const ParamValue& id) {
    return change_nickname_with(nickname, {&id, nullptr});
}
bool ClientCommands::change_nickname_with(Text nickname, Then then) {
    std::string& line = start_line();
    LineWriter writer(line, "changenick");
    writer.add("nickname", nickname);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::user_message(Lookup to, Text content, const ParamValue& id) {
    return user_message_with(to, content, {&id, nullptr});
}
bool ClientCommands::user_message_with(Lookup to, Text content, Then then) {
    const auto* userid = field(get_user(to), "userid");
    if (userid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "message");
    // The fields go in the order type, content, destuserid, and the id is added last by issue().
    add(writer.add("type", USER_MSG).add("content", content), "destuserid", *userid);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::channel_message(Text content, Lookup to, const ParamValue& id) {
    return channel_message_with(content, to, {&id, nullptr});
}
bool ClientCommands::channel_message_with(Text content, Lookup to, Then then) {
    // The own channel is in `me`; another one in the cache.
    const ParamValue* own = to.empty() ? me.find("chanid", own_channel_at_) : nullptr;
    // With an empty `to`, chanid comes from `me` at own_channel_at_; otherwise it comes from the
    // channel cache. At most one of own and other is set, so an unknown channel returns false.
    const RecordValue* other = to.empty() ? nullptr : field(get_channel(to), "chanid");
    if (own == nullptr && other == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "message");
    writer.add("type", CHANNEL_MSG).add("content", content);
    // own is a ParamValue and is written directly; other is a cached RecordValue and is written
    // through add() by its kind.
    if (own != nullptr) {
        writer.add("chanid", *own);
    } else {
        add(writer, "chanid", *other);
    }
    issue(writer, line, then);
    return true;
}

bool ClientCommands::broadcast_message(Text content, const ParamValue& id) {
    return broadcast_message_with(content, {&id, nullptr});
}
bool ClientCommands::broadcast_message_with(Text content, Then then) {
    std::string& line = start_line();
    LineWriter writer(line, "message");
    writer.add("type", BROADCAST_MSG).add("content", content);
    issue(writer, line, then);
    return true;
}

bool ClientCommands::send_command(std::string_view command, const ParamMap& params,
                                  const ParamValue& id) {
    return send_command_with(command, params, {&id, nullptr});
}
bool ClientCommands::send_command_with(std::string_view command, const ParamMap& params,
                                       Then then) {
    std::string& line = start_line();
    LineWriter writer(line, command);
    // Parameters follow the command name in the map's iteration order, and issue() appends the id
    // after them.
    for (const auto& [key, value] : params) {
        writer.add(key, value);
    }
    issue(writer, line, then);
    return true;
}

}  // namespace tt
