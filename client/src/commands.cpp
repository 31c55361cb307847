// The client commands: each resolves its targets through the cache and sends one line.
#include "tt/constants.hpp"
#include "tt/server.hpp"
#include "wire.hpp"

namespace tt {

namespace {

// The value under `key` of a record that a lookup found, or nullptr when it found none.
const ParamValue* field(const ParamMap* record, std::string_view key) {
    return record != nullptr ? record->find(key) : nullptr;
}

// One command line, written parameter by parameter with the codec's value writers: the same
// line that build_tt_message makes of the same map, without building the map first. Commands
// run once per answered message, so this saves copying every value twice.
class CommandLine {
  public:
    /// `room`: about how many bytes the parameters take, so that the line grows only once.
    explicit CommandLine(std::string_view command, std::size_t room = 48) {
        line_.reserve(command.size() + room);
        line_ = command;
    }

    CommandLine& add(std::string_view key, const ParamValue& value) {
        start(key);
        detail::append_value(line_, value);
        return *this;
    }
    CommandLine& add(std::string_view key, std::string_view text) {
        start(key);
        detail::append_text(line_, text);
        return *this;
    }
    CommandLine& add(std::string_view key, std::int64_t number) {
        start(key);
        detail::append_number(line_, number);
        return *this;
    }
    /// The command's reference number, last, when one is given.
    CommandLine& add_id(const ParamValue& id) { return id.empty() ? *this : add("id", id); }

    [[nodiscard]] const std::string& str() const noexcept { return line_; }

  private:
    void start(std::string_view key) {
        line_ += ' ';
        line_ += key;
        line_ += '=';
    }

    std::string line_;
};

}  // namespace

bool TeamTalkServer::join(Lookup channel, std::string_view password, const ParamValue& id) {
    const auto* chanid = field(get_channel(channel), "chanid");
    if (chanid == nullptr) return false;
    send(CommandLine("join").add("chanid", *chanid).add("password", password).add_id(id).str());
    return true;
}

bool TeamTalkServer::leave(const ParamValue& id) {
    send(CommandLine("leave").add_id(id).str());
    return true;
}

bool TeamTalkServer::kick(Lookup target, Lookup channel, const ParamValue& id) {
    const auto* userid = field(get_user(target), "userid");
    if (userid == nullptr) return false;
    CommandLine line("kick");
    line.add("userid", *userid);
    if (!channel.empty()) {
        const auto* chanid = field(get_channel(channel), "chanid");
        if (chanid == nullptr) return false;
        line.add("chanid", *chanid);
    }
    send(line.add_id(id).str());
    return true;
}

bool TeamTalkServer::move(Lookup user, Lookup destination, const ParamValue& id) {
    const auto* userid = field(get_user(user), "userid");
    const auto* chanid = field(get_channel(destination), "chanid");
    if (userid == nullptr || chanid == nullptr) return false;
    send(CommandLine("moveuser").add("userid", *userid).add("chanid", *chanid).add_id(id).str());
    return true;
}

bool TeamTalkServer::change_nickname(std::string_view nickname, const ParamValue& id) {
    send(CommandLine("changenick").add("nickname", nickname).add_id(id).str());
    return true;
}

bool TeamTalkServer::user_message(Lookup to, std::string_view content, const ParamValue& id) {
    const auto* userid = field(get_user(to), "userid");
    if (userid == nullptr) return false;
    send(CommandLine("message", content.size() + 48)
             .add("type", USER_MSG)
             .add("content", content)
             .add("destuserid", *userid)
             .add_id(id)
             .str());
    return true;
}

bool TeamTalkServer::channel_message(std::string_view content, Lookup to, const ParamValue& id) {
    const auto* chanid = to.empty() ? me.find("chanid") : field(get_channel(to), "chanid");
    if (chanid == nullptr) return false;
    send(CommandLine("message", content.size() + 48)
             .add("type", CHANNEL_MSG)
             .add("content", content)
             .add("chanid", *chanid)
             .add_id(id)
             .str());
    return true;
}

bool TeamTalkServer::broadcast_message(std::string_view content, const ParamValue& id) {
    send(CommandLine("message", content.size() + 32)
             .add("type", BROADCAST_MSG)
             .add("content", content)
             .add_id(id)
             .str());
    return true;
}

}  // namespace tt
