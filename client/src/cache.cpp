// The cache of the server's state: the event handlers that keep it current and the lookups.
#include <mutex>

#include "tt/constants.hpp"
#include "tt/server.hpp"

namespace tt {

// Picks the kind from the value: an integer becomes an id, a text a name, and anything else a
// list. This constructor never yields the record or nothing kinds.
Lookup::Lookup(const ParamValue& value) noexcept {
    if (const auto* number = value.if_int()) {
        kind_ = Kind::id;
        id_ = *number;
    } else if (const auto* text = value.if_text()) {
        kind_ = Kind::name;
        name_ = *text;
    } else {
        kind_ = Kind::list;
        list_ = value.if_list();
    }
}

// Emptiness depends on the kind. The nothing kind is always empty, and id 0 counts as empty, so
// callers treat id 0 like a missing argument unless they check the kind as well.
bool Lookup::empty() const noexcept {
    switch (kind_) {
        case Kind::nothing:
            return true;
        case Kind::record:
            return record_->empty();
        case Kind::id:
            return id_ == 0;
        case Kind::name:
            return name_.empty();
        case Kind::list:
            return list_->empty();
    }
    // Reached only if the kind holds a value outside the enumeration.
    return true;
}

namespace {

// Position of the first record of `list` that `id` names. A record argument stands for the
// value under the list's id key, which is then matched by its own kind; an empty one names
// nothing.
std::optional<std::size_t> find_in(const RecordList& list, const Lookup& id) {
    switch (id.kind()) {
        case Lookup::Kind::id:
            return list.find_id(id.id());
        case Lookup::Kind::name:
            return list.find_name(id.name());
        // The nested value goes through the Lookup constructor, which never makes a record, so
        // this recursion goes at most one level deep.
        case Lookup::Kind::record: {
            const auto* value = id.record().find(list.id_key());
            if (value == nullptr || value->empty()) return std::nullopt;
            return find_in(list, Lookup(*value));
        }
        // List and nothing arguments name no record.
        default:
            return std::nullopt;
    }
}

// The event's value under `key` as a lookup argument, or nothing when the event lacks it.
std::optional<Lookup> key_of(const ParamMap& event, std::string_view key) {
    const auto* value = event.find(key);
    if (value == nullptr) return std::nullopt;
    return Lookup(*value);
}

}  // namespace

// ---- lookups ----

const ParamMap* TeamTalkServer::get_channel(Lookup id) const {
    // Returns a pointer to the first matching entry, or nullptr when nothing matches.
    const auto i = find_in(channels, id);
    return i ? &channels[*i] : nullptr;
}

std::optional<std::size_t> TeamTalkServer::get_channel(Lookup id, AsIndex) const {
    return find_in(channels, id);
}

const ParamMap* TeamTalkServer::get_user(Lookup id) const {
    const auto i = find_in(users, id);
    return i ? &users[*i] : nullptr;
}

std::optional<std::size_t> TeamTalkServer::get_user(Lookup id, AsIndex) const {
    return find_in(users, id);
}

const ParamMap* TeamTalkServer::get_file(Lookup id, Lookup channel) const {
    // Delegates to the index form and turns the position into a pointer into `files`.
    const auto i = get_file(id, channel, as_index);
    return i ? &files[*i] : nullptr;
}

std::optional<std::size_t> TeamTalkServer::get_file(Lookup id, Lookup channel, AsIndex) const {
    // A record argument is replaced by its own "fileid" value. That value is then matched as an id
    // or as a name, depending on what it holds.
    if (id.kind() == Lookup::Kind::record) {
        const auto* value = id.record().find("fileid");
        if (value == nullptr || value->empty()) return std::nullopt;
        id = Lookup(*value);
    }
    // Lists and nothing cannot name a file.
    if (id.kind() != Lookup::Kind::id && id.kind() != Lookup::Kind::name) return std::nullopt;
    // The channel argument is resolved like any channel lookup. Its "chanid" value, rather than
    // the argument itself, is what file entries are compared with.
    const auto* wanted_channel = get_channel(channel);
    if (wanted_channel == nullptr) return std::nullopt;
    const auto* chanid = wanted_channel->find("chanid");
    if (chanid == nullptr || chanid->empty()) return std::nullopt;

    // Files repeat and are matched within one channel, so they are scanned.
    const auto* const key = id.kind() == Lookup::Kind::id ? "fileid" : "filename";
    const ParamValue wanted =
        id.kind() == Lookup::Kind::id ? ParamValue(id.id()) : ParamValue(id.name());
    // Returns the first entry in list order whose key and "chanid" both match. A later entry with
    // the same key and channel is never returned.
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto* value = files[i].find(key);
        const auto* file_channel = files[i].find("chanid");
        if (value != nullptr && *value == wanted && file_channel != nullptr &&
            *file_channel == *chanid) {
            return i;
        }
    }
    return std::nullopt;
}

std::vector<const ParamMap*> TeamTalkServer::get_users_in_channel(Lookup id) const {
    std::vector<const ParamMap*> found;
    // A null `wanted` means matching users who have no "chanid" at all.
    const ParamValue* wanted = nullptr;
    const ParamValue zero = 0;
    // A non-empty argument must resolve to a cached channel that has a "chanid", otherwise the
    // result is empty.
    if (!id.empty()) {
        const auto* channel = get_channel(id);
        if (channel == nullptr) return found;
        wanted = channel->find("chanid");
        if (wanted == nullptr) return found;
    } else if (id.kind() == Lookup::Kind::id) {
        wanted = &zero;
    } else if (id.kind() != Lookup::Kind::nothing) {
        return found;  // an empty text, list or record names no channel and no user's place
    }
    // With a nothing argument, `wanted` stays null. For example, users {chanid=3}, {} and
    // {chanid=0} yield only the second.
    for (const auto& user : users) {
        const auto* chanid = user.find("chanid");
        const bool match =
            wanted == nullptr ? chanid == nullptr : chanid != nullptr && *chanid == *wanted;
        if (match) found.push_back(&user);
    }
    return found;
}

std::string_view TeamTalkServer::get_role(Lookup user) const {
    // An empty argument asks for the role of the own record `me`. A user that is named but not
    // found gives "none".
    const ParamMap* record = &me;
    if (!user.empty()) {
        record = get_user(user);
        if (record == nullptr) return "none";
    }
    const auto* usertype = record->find("usertype");
    if (usertype == nullptr) return "none";
    if (*usertype == USERTYPE_DEFAULT) return "default";
    if (*usertype == USERTYPE_ADMIN) return "admin";
    // Any other usertype value, including a combination of the two constants, reads as "none".
    return "none";
}

// ---- event handlers; an event without the key that finds its record is ignored ----

void TeamTalkServer::_handle_accepted(TeamTalkServer&, ParamMap& params) {
    // The server echoes the account's password; the own record does not keep it.
    for (const auto& [key, value] : params) {
        if (key != "password") me.set(key, value);
    }
    // Clears the flag that `_handle_loggedout` sets for the own session.
    logged_out = false;
}

void TeamTalkServer::_handle_serverupdate(TeamTalkServer&, ParamMap& params) {
    // Only `server_params` is guarded by this lock here; the other handlers change their lists
    // without it.
    const std::lock_guard lock(server_params_lock_);
    server_params.merge(params);
}

void TeamTalkServer::_handle_joined(TeamTalkServer&, ParamMap& params) {
    me.merge(params);
}

void TeamTalkServer::_handle_left(TeamTalkServer&, ParamMap&) {
    // Leaving drops only the own channel id; the rest of `me` stays.
    me.erase("chanid");
}

void TeamTalkServer::_handle_addchannel(TeamTalkServer&, ParamMap& params) {
    const auto chanid = key_of(params, "chanid");
    if (!chanid) return;
    // A channel that is already known is merged in place, so a repeated add never creates a
    // duplicate entry.
    if (const auto i = get_channel(*chanid, as_index)) {
        channels.merge_into(*i, params);
    } else {
        channels.append(params);
    }
}

void TeamTalkServer::_handle_updatechannel(TeamTalkServer&, ParamMap& params) {
    const auto chanid = key_of(params, "chanid");
    if (!chanid) return;
    // An update for an unknown channel is dropped, not appended.
    if (const auto i = get_channel(*chanid, as_index)) channels.merge_into(*i, params);
}

void TeamTalkServer::_handle_removechannel(TeamTalkServer&, ParamMap& params) {
    const auto chanid = key_of(params, "chanid");
    if (!chanid) return;
    if (const auto i = get_channel(*chanid, as_index)) channels.remove(*i);
}

void TeamTalkServer::_handle_loggedin(TeamTalkServer&, ParamMap& params) {
    const auto userid = key_of(params, "userid");
    if (!userid) return;
    // As with channels, a user who logs in again is merged into the existing entry.
    if (const auto i = get_user(*userid, as_index)) {
        users.merge_into(*i, params);
    } else {
        users.append(params);
    }
}

void TeamTalkServer::_handle_loggedout(TeamTalkServer&, ParamMap& params) {
    const auto* userid = params.find("userid");
    const auto* own_userid = me.find("userid");
    // Before `accepted` there is no own id to compare with: a named user is someone else.
    const bool own =
        userid == nullptr || userid->empty() || (own_userid != nullptr && *own_userid == *userid);
    if (own) {
        logged_out = true;
        // The flag is set before `disconnect()` runs.
        disconnect();
        return;
    }
    // `userid` is non-null here, because a null one makes `own` true.
    if (const auto i = get_user(*userid, as_index)) users.remove(*i);
}

void TeamTalkServer::_handle_adduser(TeamTalkServer&, ParamMap& params) {
    const auto userid = key_of(params, "userid");
    if (!userid) return;
    // Only merges into a user that is already cached; unlike `_handle_loggedin`, an unknown id is
    // not appended.
    if (const auto i = get_user(*userid, as_index)) users.merge_into(*i, params);
}

void TeamTalkServer::_handle_removeuser(TeamTalkServer&, ParamMap& params) {
    const auto userid = key_of(params, "userid");
    if (!userid) return;
    // The user stays in the list; only its channel id is erased, which takes it out of
    // `get_users_in_channel` results for that channel.
    if (const auto i = get_user(*userid, as_index)) users.erase_key(*i, "chanid");
}

void TeamTalkServer::_handle_updateuser(TeamTalkServer&, ParamMap& params) {
    const auto userid = key_of(params, "userid");
    if (!userid) return;
    if (const auto i = get_user(*userid, as_index)) users.merge_into(*i, params);
}

void TeamTalkServer::_handle_addfile(TeamTalkServer&, ParamMap& params) {
    // Appended without any duplicate check, so `get_file` finds the earliest of any repeats.
    files.append(params);
}

void TeamTalkServer::_handle_removefile(TeamTalkServer&, ParamMap& params) {
    const auto filename = key_of(params, "filename");
    const auto chanid = key_of(params, "chanid");
    // Both keys are required. If the filename value was parsed as a number, the lookup has the id
    // kind, and `get_file` then compares it with "fileid".
    if (!filename || !chanid) return;
    if (const auto i = get_file(*filename, *chanid, as_index)) files.remove(*i);
}

}  // namespace tt
