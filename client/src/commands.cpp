// The client commands: each resolves its targets through the cache and sends one line.
#include "tt/codec.hpp"
#include "tt/constants.hpp"
#include "tt/server.hpp"

namespace tt {

namespace {

// The value under `key` of a record that a lookup found, or nullptr when it found none.
const ParamValue* field(const ParamMap* record, std::string_view key) {
    return record != nullptr ? record->find(key) : nullptr;
}

// Appends the command's reference number when one is given.
void add_id(ParamMap& params, const ParamValue& id) {
    if (!id.empty()) params.set("id", id);
}

}  // namespace

bool TeamTalkServer::join(Lookup channel, std::string_view password, const ParamValue& id) {
    const auto* chanid = field(get_channel(channel), "chanid");
    if (chanid == nullptr) return false;
    ParamMap params{{"chanid", *chanid}, {"password", password}};
    add_id(params, id);
    send(build_tt_message("join", params));
    return true;
}

bool TeamTalkServer::leave(const ParamValue& id) {
    ParamMap params;
    add_id(params, id);
    send(build_tt_message("leave", params));
    return true;
}

bool TeamTalkServer::kick(Lookup target, Lookup channel, const ParamValue& id) {
    const auto* userid = field(get_user(target), "userid");
    if (userid == nullptr) return false;
    ParamMap params{{"userid", *userid}};
    if (!channel.empty()) {
        const auto* chanid = field(get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
        params.set("chanid", *chanid);
    }
    add_id(params, id);
    send(build_tt_message("kick", params));
    return true;
}

bool TeamTalkServer::move(Lookup user, Lookup destination, const ParamValue& id) {
    const auto* userid = field(get_user(user), "userid");
    const auto* chanid = field(get_channel(destination), "chanid");
    if (userid == nullptr || chanid == nullptr) return false;
    ParamMap params{{"userid", *userid}, {"chanid", *chanid}};
    add_id(params, id);
    send(build_tt_message("moveuser", params));
    return true;
}

bool TeamTalkServer::change_nickname(std::string_view nickname, const ParamValue& id) {
    ParamMap params{{"nickname", nickname}};
    add_id(params, id);
    send(build_tt_message("changenick", params));
    return true;
}

bool TeamTalkServer::user_message(Lookup to, std::string_view content, const ParamValue& id) {
    const auto* userid = field(get_user(to), "userid");
    if (userid == nullptr) return false;
    ParamMap params{{"type", USER_MSG}, {"content", content}, {"destuserid", *userid}};
    add_id(params, id);
    send(build_tt_message("message", params));
    return true;
}

bool TeamTalkServer::channel_message(std::string_view content, Lookup to, const ParamValue& id) {
    const auto* chanid = to.empty() ? me.find("chanid") : field(get_channel(to), "chanid");
    if (chanid == nullptr) return false;
    ParamMap params{{"type", CHANNEL_MSG}, {"content", content}, {"chanid", *chanid}};
    add_id(params, id);
    send(build_tt_message("message", params));
    return true;
}

bool TeamTalkServer::broadcast_message(std::string_view content, const ParamValue& id) {
    ParamMap params{{"type", BROADCAST_MSG}, {"content", content}};
    add_id(params, id);
    send(build_tt_message("message", params));
    return true;
}

}  // namespace tt
