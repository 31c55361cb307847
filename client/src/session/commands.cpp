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

bool ClientCommands::join(Lookup channel, std::string_view password, const ParamValue& id) {
    const auto* chanid = field(get_channel(channel), "chanid");
    if (chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "join");
    add(writer, "chanid", *chanid).add("password", password).add_id(id);
    send(line);
    return true;
}

bool ClientCommands::leave(const ParamValue& id) {
    std::string& line = start_line();
    LineWriter(line, "leave").add_id(id);
    send(line);
    return true;
}

bool ClientCommands::kick(Lookup target, Lookup channel, const ParamValue& id) {
    const auto* userid = field(get_user(target), "userid");
    if (userid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "kick");
    add(writer, "userid", *userid);
    if (!channel.empty()) {
        const auto* chanid = field(get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
        add(writer, "chanid", *chanid);
    }
    writer.add_id(id);
    send(line);
    return true;
}

bool ClientCommands::move(Lookup user, Lookup destination, const ParamValue& id) {
    const auto* userid = field(get_user(user), "userid");
    const auto* chanid = field(get_channel(destination), "chanid");
    if (userid == nullptr || chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "moveuser");
    add(add(writer, "userid", *userid), "chanid", *chanid).add_id(id);
    send(line);
    return true;
}

bool ClientCommands::change_nickname(std::string_view nickname, const ParamValue& id) {
    std::string& line = start_line();
    LineWriter(line, "changenick").add("nickname", nickname).add_id(id);
    send(line);
    return true;
}

bool ClientCommands::user_message(Lookup to, std::string_view content, const ParamValue& id) {
    const auto* userid = field(get_user(to), "userid");
    if (userid == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "message");
    add(writer.add("type", USER_MSG).add("content", content), "destuserid", *userid).add_id(id);
    send(line);
    return true;
}

bool ClientCommands::channel_message(std::string_view content, Lookup to, const ParamValue& id) {
    // The own channel is in `me`; another one in the cache.
    const ParamValue* own = to.empty() ? me.find("chanid", own_channel_at_) : nullptr;
    const RecordValue* other = to.empty() ? nullptr : field(get_channel(to), "chanid");
    if (own == nullptr && other == nullptr) return false;
    std::string& line = start_line();
    LineWriter writer(line, "message");
    writer.add("type", CHANNEL_MSG).add("content", content);
    if (own != nullptr) {
        writer.add("chanid", *own);
    } else {
        add(writer, "chanid", *other);
    }
    writer.add_id(id);
    send(line);
    return true;
}

bool ClientCommands::broadcast_message(std::string_view content, const ParamValue& id) {
    std::string& line = start_line();
    LineWriter(line, "message").add("type", BROADCAST_MSG).add("content", content).add_id(id);
    send(line);
    return true;
}

}  // namespace tt
