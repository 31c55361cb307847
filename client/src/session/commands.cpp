#include "tt/commands.hpp"

#include <string>

#include "tt/constants.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

// The value under `key` of a record that a lookup found, or nullptr when it found none.
const ParamValue* field(const ParamMap* record, std::string_view key) {
    return record != nullptr ? record->find(key) : nullptr;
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
    LineWriter(line, "join").add("chanid", *chanid).add("password", password).add_id(id);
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
    writer.add("userid", *userid);
    if (!channel.empty()) {
        const auto* chanid = field(get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
        writer.add("chanid", *chanid);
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
    LineWriter(line, "moveuser").add("userid", *userid).add("chanid", *chanid).add_id(id);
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
    LineWriter(line, "message")
        .add("type", USER_MSG)
        .add("content", content)
        .add("destuserid", *userid)
        .add_id(id);
    send(line);
    return true;
}

bool ClientCommands::channel_message(std::string_view content, Lookup to, const ParamValue& id) {
    const auto* chanid = to.empty() ? me.find("chanid") : field(get_channel(to), "chanid");
    if (chanid == nullptr) return false;
    std::string& line = start_line();
    LineWriter(line, "message")
        .add("type", CHANNEL_MSG)
        .add("content", content)
        .add("chanid", *chanid)
        .add_id(id);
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
