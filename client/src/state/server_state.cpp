#include "tt/server_state.hpp"

#include <charconv>
#include <cmath>
#include <system_error>

#include "tt/constants.hpp"

namespace tt {

// ---- lookups ----

const Record* ServerState::get_channel(Lookup id) const {
    return channels.find_record(id);
}

std::optional<std::size_t> ServerState::get_channel(Lookup id, AsIndex) const {
    return channels.find(id);
}

const Record* ServerState::get_user(Lookup id) const {
    return users.find_record(id);
}

std::optional<std::size_t> ServerState::get_user(Lookup id, AsIndex) const {
    return users.find(id);
}

const Record* ServerState::get_file(Lookup id, Lookup channel) const {
    const auto slot = file_slot(id, channel);
    return slot != RecordList::NONE ? &files.records_[slot] : nullptr;
}

std::optional<std::size_t> ServerState::get_file(Lookup id, Lookup channel, AsIndex) const {
    const auto slot = file_slot(id, channel);
    if (slot == RecordList::NONE) return std::nullopt;
    return files.position_of(slot);
}

std::uint32_t ServerState::file_slot(Lookup id, Lookup channel) const {
    if (id.kind() == Lookup::Kind::record) {
        id = id.under("fileid");
        if (id.empty()) return RecordList::NONE;
    }
    if (id.kind() != Lookup::Kind::id && id.kind() != Lookup::Kind::name) return RecordList::NONE;
    const auto* wanted_channel = get_channel(channel);
    if (wanted_channel == nullptr) return RecordList::NONE;
    const auto* chanid = wanted_channel->find("chanid");
    if (chanid == nullptr || chanid->empty()) return RecordList::NONE;

    // Files repeat and are matched within one channel, so they are scanned.
    const auto* const key = id.kind() == Lookup::Kind::id ? "fileid" : "filename";
    const ParamValue wanted =
        id.kind() == Lookup::Kind::id ? ParamValue(id.id()) : ParamValue(id.name());
    for (std::size_t slot = 0; slot < files.records_.size(); ++slot) {
        if (!files.held(slot)) continue;
        const auto* value = files.records_[slot].find(key);
        const auto* file_channel = files.records_[slot].find("chanid");
        if (value != nullptr && *value == wanted && file_channel != nullptr &&
            *file_channel == *chanid) {
            return static_cast<std::uint32_t>(slot);
        }
    }
    return RecordList::NONE;
}

std::vector<const Record*> ServerState::get_users_in_channel(Lookup id) const {
    std::vector<const Record*> found;
    std::optional<ParamValue> wanted;  // none: the users in no channel
    if (!id.empty()) {
        const auto* channel = get_channel(id);
        if (channel == nullptr) return found;
        const auto* chanid = channel->find("chanid");
        if (chanid == nullptr) return found;
        wanted = chanid->value();
    } else if (id.kind() == Lookup::Kind::id) {
        wanted = ParamValue(0);
    } else if (id.kind() != Lookup::Kind::nothing) {
        return found;  // an empty text, list or record names no channel and no user's place
    }
    for (const auto& user : users) {
        const auto* chanid = user.find("chanid");
        const bool match = !wanted ? chanid == nullptr : chanid != nullptr && *chanid == *wanted;
        if (match) found.push_back(&user);
    }
    return found;
}

std::string_view ServerState::get_role(Lookup user) const {
    const auto role = [](const auto* usertype) -> std::string_view {
        if (usertype == nullptr || !usertype->is_int()) return "none";
        if (usertype->as_int() == USERTYPE_DEFAULT) return "default";
        if (usertype->as_int() == USERTYPE_ADMIN) return "admin";
        return "none";
    };
    if (user.empty()) return role(me.find("usertype"));
    const auto* record = get_user(user);
    return record == nullptr ? "none" : role(record->find("usertype"));
}

// ---- what the cache leaves out ----

void ServerState::tell_out(Diagnostic kind, std::string_view text) const {
    if (report) report(kind, text);
}

bool ServerState::first_time(unsigned full) {
    if ((told_ & full) != 0) return false;
    told_ |= full;
    return true;
}

void ServerState::tell(const RecordList& list, RecordList::Kept kept) {
    if (kept.record && kept.keys) return;
    const bool of_channels = &list == &channels;
    const bool of_users = &list == &users;
    // Once told, a record or key left out costs no text.
    const bool records = !kept.record && first_time(of_channels ? FULL_CHANNELS
                                                    : of_users  ? FULL_USERS
                                                                : FULL_FILES);
    const bool keys = !kept.keys && first_time(of_channels ? FULL_CHANNEL_KEYS
                                               : of_users  ? FULL_USER_KEYS
                                                           : FULL_FILE_KEYS);
    if (!records && !keys) return;
    const std::string kind = of_channels ? "channels" : of_users ? "users" : "files";
    if (records) {
        const auto most = of_channels ? cache_limits.channels
                          : of_users  ? cache_limits.users
                                      : cache_limits.files;
        tell_out(Diagnostic::cache_full, "the cache keeps at most " + std::to_string(most) + " " +
                                             kind + ": more are not cached");
    }
    if (keys) {
        tell_out(Diagnostic::cache_full,
                 "the cache keeps at most " + std::to_string(cache_limits.keys) +
                     " keys of one of its " + kind + " and " + std::to_string(KeyTable::CAPACITY) +
                     " different keys of all: more are not cached");
    }
}

namespace {

// Each key of an event and its value read by the protocol's rule, a text key's as a text.
template <class Each>
void each_value(const ParamMap& params, const Each& each) {
    for (const auto& [key, value] : params) {
        if (const auto* number = value.if_int(); number != nullptr && is_text_key(key)) {
            each(key, ParamValue(std::to_string(*number)));
        } else {
            each(key, value);
        }
    }
}

template <class Each>
void each_value(const LineView& line, const Each& each) {
    for (const auto& field : line.fields()) each(field.key, LineView::decode(field.key, field.raw));
}

}  // namespace

template <class Event>
void ServerState::merge_within(ParamMap& map, const Event& event, unsigned full,
                               std::string_view what, std::string_view skip) {
    bool all = true;
    each_value(event, [&](std::string_view key, const ParamValue& value) {
        if (key == skip) return;
        if (map.size() >= cache_limits.keys && map.find(key) == nullptr) {
            all = false;
            return;
        }
        map.set(key, value);
    });
    if (!all && first_time(full)) {
        tell_out(Diagnostic::cache_full, "the cache keeps at most " +
                                             std::to_string(cache_limits.keys) + " keys of " +
                                             std::string(what) + ": more are not cached");
    }
}

std::optional<User> ServerState::user(Lookup id) const {
    const auto* record = get_user(id);
    if (record == nullptr) return std::nullopt;
    return User(*record, *this);
}

std::optional<Channel> ServerState::channel(Lookup id) const {
    const auto* record = get_channel(id);
    if (record == nullptr) return std::nullopt;
    return Channel(*record, *this);
}

// ---- events ----

void ServerState::on_accepted(const ParamMap& params) {
    // The server echoes the account's password; the own record does not keep it.
    merge_within(me, params, FULL_OWN_KEYS, "the own account", "password");
    logged_out = false;
}

void ServerState::on_accepted(const LineView& line) {
    merge_within(me, line, FULL_OWN_KEYS, "the own account", "password");
    logged_out = false;
}

void ServerState::on_serverupdate(const ParamMap& params) {
    merge_within(server_params, params, FULL_SERVER_KEYS, "the server's properties");
}

void ServerState::on_serverupdate(const LineView& line) {
    merge_within(server_params, line, FULL_SERVER_KEYS, "the server's properties");
}

void ServerState::on_joined(const ParamMap& params) {
    merge_within(me, params, FULL_OWN_KEYS, "the own account");
}

void ServerState::on_joined(const LineView& line) {
    merge_within(me, line, FULL_OWN_KEYS, "the own account");
}

void ServerState::on_left(const ParamMap& params) {
    const auto* chanid = params.find("chanid");
    const auto* own = me.find("chanid");
    if (chanid != nullptr && own != nullptr && *chanid == *own) me.erase("chanid");
}

void ServerState::on_addchannel(const ParamMap& params) {
    tell(channels, channels.add_or_merge(params, cache_limits.channels, cache_limits.keys));
}

void ServerState::on_addchannel(const LineView& line) {
    tell(channels, channels.add_or_merge(line, cache_limits.channels, cache_limits.keys));
}

void ServerState::on_updatechannel(const ParamMap& params) {
    tell(channels, channels.merge_found(params, cache_limits.keys));
}

void ServerState::on_updatechannel(const LineView& line) {
    tell(channels, channels.merge_found(line, cache_limits.keys));
}

void ServerState::on_removechannel(const ParamMap& params) {
    channels.remove_found(params);
    const auto* chanid = params.find("chanid");
    const auto* own = me.find("chanid");
    if (chanid != nullptr && own != nullptr && *chanid == *own) me.erase("chanid");
}

void ServerState::on_loggedin(const ParamMap& params) {
    tell(users, users.add_or_merge(params, cache_limits.users, cache_limits.keys));
}

void ServerState::on_loggedin(const LineView& line) {
    tell(users, users.add_or_merge(line, cache_limits.users, cache_limits.keys));
}

bool ServerState::on_loggedout(const ParamMap& params) {
    const auto* userid = params.find("userid");
    const auto* own_userid = me.find("userid");
    // Before `accepted` there is no own id to compare with: a named user is someone else.
    const bool own =
        userid == nullptr || userid->empty() || (own_userid != nullptr && *own_userid == *userid);
    if (own) {
        logged_out = true;
        return true;
    }
    users.remove_found(params);
    return false;
}

void ServerState::forget_login() {
    channels = RecordList(channels.id_key(), channels.name_key());
    users = RecordList(users.id_key(), users.name_key());
    files = RecordList(files.id_key(), files.name_key());
    me.clear();
    current_id = 0;
}

void ServerState::on_adduser(const ParamMap& params) {
    tell(users, users.merge_found(params, cache_limits.keys));
}

void ServerState::on_adduser(const LineView& line) {
    tell(users, users.merge_found(line, cache_limits.keys));
}

void ServerState::on_removeuser(const ParamMap& params) {
    users.erase_key_found(params, "chanid");
}

void ServerState::on_updateuser(const ParamMap& params) {
    updateuser(params);
}

void ServerState::on_updateuser(const LineView& line) {
    updateuser(line);
}

template <class Event>
void ServerState::updateuser(const Event& event) {
    tell(users, users.merge_found(event, cache_limits.keys));
    // An update of the own account may bring a new command limit.
    const auto userid = event.get_int("userid");
    if (!userid || me.get_int("userid") != userid || !event.contains("cmdflood")) return;
    ParamMap limit;
    limit.set("cmdflood", event.at("cmdflood"));
    merge_within(me, limit, FULL_OWN_KEYS, "the own account");
}

void ServerState::on_addfile(const ParamMap& params) {
    tell(files, files.append(params, cache_limits.files, cache_limits.keys));
}

void ServerState::on_removefile(const ParamMap& params) {
    const auto* filename = params.find("filename");
    const auto* chanid = params.find("chanid");
    if (filename == nullptr || chanid == nullptr) return;
    if (const auto slot = file_slot(*filename, *chanid); slot != RecordList::NONE) {
        files.remove_slot(slot);
    }
}

void ServerState::on_begin(const ParamValue& id) {
    current_id = id;
    if (id == ParamValue(1)) logging_in = true;
}

void ServerState::on_end(const ParamValue& id) {
    current_id = 0;
    if (id == ParamValue(1)) logging_in = false;
}

std::optional<CommandLimit> ServerState::command_limit() const {
    const auto* value = me.find("cmdflood");
    const auto* list = value != nullptr ? value->if_list() : nullptr;
    if (list == nullptr || list->size() != 2) return std::nullopt;
    const auto* commands = std::get_if<std::int64_t>(&list->front());
    const auto* milliseconds = std::get_if<std::int64_t>(&list->back());
    if (commands == nullptr || milliseconds == nullptr || *commands <= 0 || *milliseconds <= 0) {
        return std::nullopt;
    }
    return CommandLimit{*commands, *milliseconds};
}

std::optional<double> ServerState::usertimeout() const {
    const auto* value = server_params.find("usertimeout");
    if (value == nullptr) return std::nullopt;
    return seconds_of(*value);
}

std::optional<double> ServerState::seconds_of(const ParamValue& value) noexcept {
    if (const auto* number = value.if_int()) return static_cast<double>(*number);
    if (const auto* text = value.if_text()) {
        double seconds = 0;
        const char* end = text->data() + text->size();
        const auto [stop, ec] = std::from_chars(text->data(), end, seconds);
        if (ec == std::errc{} && stop == end && std::isfinite(seconds)) return seconds;
    }
    return std::nullopt;
}

}  // namespace tt
