/*
 * Answers queries about the client's picture of the server: its channels, users and files, each
 * held in a RecordList, plus the own user's record `me` and `server_params`. Channels and users
 * are found through their lists' indexes, while files are found by scanning and matching within
 * one channel. Roles, the command limit and the user timeout are read from raw record values and
 * checked, so a missing or malformed value yields nothing or "none". User and Channel views are
 * built over a found record together with this state.
 */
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
    // Works in slots, not positions: a slot indexes `records_` directly, and a position skips the
    // slots that removals have emptied.
    const auto slot = file_slot(id, channel);
    return slot != RecordList::NONE ? &files.records_[slot] : nullptr;
}

std::optional<std::size_t> ServerState::get_file(Lookup id, Lookup channel, AsIndex) const {
    const auto slot = file_slot(id, channel);
    if (slot == RecordList::NONE) return std::nullopt;
    return files.position_of(slot);
}

// A record lookup is reduced to its "fileid" value. After that, only an id or a name goes on. The
// channel must be found and carry a non-empty chanid, or the answer is NONE.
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
    // Removed files leave empty slots until the list packs, so `held` skips them. The first held
    // file with both the wanted value and the channel's chanid wins.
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
    // There are three cases. A non-empty lookup matches users whose chanid equals the found
    // channel's. An empty lookup of kind id matches users whose chanid is 0. A lookup of kind
    // nothing leaves `wanted` unset and matches users with no chanid at all.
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
        // When `wanted` is unset, only a missing chanid counts; otherwise the chanid must be
        // present and equal.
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
    // An empty lookup asks about the own user. Only an integer usertype equal to USERTYPE_DEFAULT
    // or USERTYPE_ADMIN gives a role; anything else gives "none".
    if (user.empty()) return role(me.find("usertype"));
    const auto* record = get_user(user);
    return record == nullptr ? "none" : role(record->find("usertype"));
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

std::optional<CommandLimit> ServerState::command_limit() const {
    const auto* value = me.find("cmdflood");
    const auto* list = value != nullptr ? value->if_list() : nullptr;
    // "cmdflood" must be a two-item list of positive integers, commands then milliseconds. For
    // example, [10, 1000] gives CommandLimit{10, 1000}, while [10, 0] or a three-item list gives
    // nothing.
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

// An integer is taken as whole seconds. A text must parse fully as a finite number: "2.5" gives
// 2.5, "2.5s" gives nothing because `stop` falls short of `end`, and "inf" parses but fails
// `isfinite`.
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
