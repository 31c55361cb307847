/*
 * Keeps the cached server state up to date as events arrive: the own account (`me`), the server's
 * properties, and the channel, user and file lists. Each on_* handler takes its event either as a
 * ParamMap or as a received line, then hands it to a RecordList call or to merge_within. When a
 * list reports what it could not keep, tell() passes that on. Each kind of loss is reported
 * through `report` at most once per Cache, tracked by the told_ bits. on_begin and on_end track
 * which command's reply is under way, and forget_login empties the lists after the own logout.
 */
#include "state/cache.hpp"

#include <string>

#include "tt/codec.hpp"

namespace tt::detail {

// ---- what the cache leaves out ----

void Cache::tell_out(Diagnostic kind, std::string_view text) const {
    if (report) report(kind, text);
}

// Tests and sets in one step, so each Full kind is told at most once: with told_ = 1 and full =
// FULL_USERS (2), the test gives 0, told_ becomes 3 and the answer is true; the next call with 2
// answers false.
bool Cache::first_time(unsigned full) {
    if ((told_ & full) != 0) return false;
    told_ |= full;
    return true;
}

void Cache::tell(const RecordList& list, RecordList::Kept kept) {
    // Nothing was left out, so no bit is spent.
    if (kept.record && kept.keys) return;
    // The list is told apart by its address; any list that is neither `channels` nor `users`
    // counts as the files.
    const bool of_channels = &list == &channels;
    const bool of_users = &list == &users;
    // Once told, a record or key left out costs no text.
    const bool records = !kept.record && first_time(of_channels ? FULL_CHANNELS
                                                    : of_users  ? FULL_USERS
                                                                : FULL_FILES);
    // The && stops first_time from running when the keys were all kept, so a record overflow does
    // not also use up the key bit, and the other way round.
    const bool keys = !kept.keys && first_time(of_channels ? FULL_CHANNEL_KEYS
                                               : of_users  ? FULL_USER_KEYS
                                                           : FULL_FILE_KEYS);
    if (!records && !keys) return;
    const std::string kind = of_channels ? "channels" : of_users ? "users" : "files";
    if (records) {
        const auto most = of_channels ? cache_limits.channels
                          : of_users  ? cache_limits.users
                                      : cache_limits.files;
        // If cache_limits.users were 500, this would read "the cache keeps at most 500 users: more
        // are not cached".
        tell_out(Diagnostic::cache_full, "the cache keeps at most " + std::to_string(most) + " " +
                                             kind + ": more are not cached");
    }
    if (keys) {
        tell_out(Diagnostic::cache_full,
                 "the cache keeps at most " + std::to_string(cache_limits.keys) +
                     " keys of one of its " + kind + " and " + std::to_string(MAX_KEY_NAMES) +
                     " different keys of all: more are not cached");
    }
}

namespace {

// Each key of an event and its value read by the protocol's rule, a text key's as a text.
template <class Each>
void each_value(const ParamMap& params, const Each& each) {
    // A number under a text key is turned back into its decimal text, so a text that came bare as
    // 123 is cached as the text "123".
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
    // Decoding with the key applies the same text-key rule straight from the raw field bytes, with
    // no ParamMap built.
    for (const auto& field : line.fields()) {
        each(field.key, LineView::decode(field.key, field.raw));
    }
}

}  // namespace

template <class Event>
void Cache::merge_within(ParamMap& map, const Event& event, unsigned full, std::string_view what,
                         std::string_view skip) {
    // Stays true unless some new key is refused.
    bool all = true;
    each_value(event, [&](std::string_view key, const ParamValue& value) {
        // The skipped key is neither stored nor counted against the limit.
        if (key == skip) return;
        // A key already present is always updated, even in a full map; only a new key beyond
        // cache_limits.keys is dropped. With a limit of 3 and map {a, b, c}, an event with b and d
        // updates b and drops d.
        if (map.size() >= cache_limits.keys && map.find(key) == nullptr) {
            all = false;
            return;
        }
        map.set(key, value);
    });
    // A loss is reported only once per `full` bit, however many events overflow later.
    if (!all && first_time(full)) {
        tell_out(Diagnostic::cache_full, "the cache keeps at most " +
                                             std::to_string(cache_limits.keys) + " keys of " +
                                             std::string(what) + ": more are not cached");
    }
}

// ---- events ----

void Cache::on_accepted(const ParamMap& params) {
    // The server echoes the account's password; the own record does not keep it.
    merge_within(me, params, FULL_OWN_KEYS, "the own account", "password");
    // An accepted login ends the logged-out state set by an earlier own logout.
    logged_out = false;
}

void Cache::on_accepted(const LineView& line) {
    merge_within(me, line, FULL_OWN_KEYS, "the own account", "password");
    logged_out = false;
}

void Cache::on_serverupdate(const ParamMap& params) {
    merge_within(server_params, params, FULL_SERVER_KEYS, "the server's properties");
}

void Cache::on_serverupdate(const LineView& line) {
    merge_within(server_params, line, FULL_SERVER_KEYS, "the server's properties");
}

void Cache::on_joined(const ParamMap& params) {
    merge_within(me, params, FULL_OWN_KEYS, "the own account");
}

void Cache::on_joined(const LineView& line) {
    merge_within(me, line, FULL_OWN_KEYS, "the own account");
}

void Cache::on_left(const ParamMap& params) {
    const auto* chanid = params.find("chanid");
    const auto* own = me.find("chanid");
    // Only when both the event and the own record carry a chanid, and the two are equal, is the
    // own chanid removed; a `left` of another channel changes nothing.
    if (chanid != nullptr && own != nullptr && *chanid == *own) me.erase("chanid");
}

void Cache::on_addchannel(const ParamMap& params) {
    tell(channels, channels.add_or_merge(params, cache_limits.channels, cache_limits.keys));
}

void Cache::on_addchannel(const LineView& line) {
    tell(channels, channels.add_or_merge(line, cache_limits.channels, cache_limits.keys));
}

void Cache::on_updatechannel(const ParamMap& params) {
    tell(channels, channels.merge_found(params, cache_limits.keys));
}

void Cache::on_updatechannel(const LineView& line) {
    tell(channels, channels.merge_found(line, cache_limits.keys));
}

void Cache::on_removechannel(const ParamMap& params) {
    channels.remove_found(params);
    const auto* chanid = params.find("chanid");
    const auto* own = me.find("chanid");
    // Same rule as on_left: the own chanid goes only when it names the removed channel.
    if (chanid != nullptr && own != nullptr && *chanid == *own) me.erase("chanid");
}

void Cache::on_loggedin(const ParamMap& params) {
    tell(users, users.add_or_merge(params, cache_limits.users, cache_limits.keys));
}

void Cache::on_loggedin(const LineView& line) {
    tell(users, users.add_or_merge(line, cache_limits.users, cache_limits.keys));
}

bool Cache::on_loggedout(const ParamMap& params) {
    const auto* userid = params.find("userid");
    const auto* own_userid = me.find("userid");
    // Before `accepted` there is no own id to compare with: a named user is someone else.
    const bool own =
        userid == nullptr || userid->empty() || (own_userid != nullptr && *own_userid == *userid);
    if (own) {
        // The own logout only sets the flag; emptying the lists is left to forget_login.
        logged_out = true;
        return true;
    }
    // Another user's logout drops that user's record.
    users.remove_found(params);
    return false;
}

void Cache::forget_login() {
    // Each list becomes a fresh RecordList with the same id and name keys, which drops all its
    // records.
    channels = RecordList(channels.id_key(), channels.name_key());
    users = RecordList(users.id_key(), users.name_key());
    files = RecordList(files.id_key(), files.name_key());
    me.clear();
    // No command reply is framed any more.
    current_id = 0;
}

void Cache::on_adduser(const ParamMap& params) {
    tell(users, users.merge_found(params, cache_limits.keys));
}

void Cache::on_adduser(const LineView& line) {
    tell(users, users.merge_found(line, cache_limits.keys));
}

void Cache::on_removeuser(const ParamMap& params) {
    // The user record stays; only its chanid goes.
    users.erase_key_found(params, "chanid");
}

void Cache::on_updateuser(const ParamMap& params) {
    updateuser(params);
}

void Cache::on_updateuser(const LineView& line) {
    updateuser(line);
}

template <class Event>
void Cache::updateuser(const Event& event) {
    tell(users, users.merge_found(event, cache_limits.keys));
    // An update of the own account may bring a new command limit.
    const auto userid = event.get_int("userid");
    // If the own record has no userid, its empty optional never equals a found userid, so nothing
    // is copied.
    if (!userid || me.get_int("userid") != userid || !event.contains("cmdflood")) return;
    // Only cmdflood is copied to the own record, through a one-key map, so that merge_within's key
    // limit and text rule apply to it as well.
    ParamMap limit;
    limit.set("cmdflood", event.at("cmdflood"));
    merge_within(me, limit, FULL_OWN_KEYS, "the own account");
}

void Cache::on_addfile(const ParamMap& params) {
    // Files are appended rather than merged by an id; a file is found again by its name and
    // channel (file_slot).
    tell(files, files.append(params, cache_limits.files, cache_limits.keys));
}

void Cache::on_removefile(const ParamMap& params) {
    const auto* filename = params.find("filename");
    const auto* chanid = params.find("chanid");
    // A file is identified only by both its name and its channel.
    if (filename == nullptr || chanid == nullptr) return;
    if (const auto slot = file_slot(*filename, *chanid); slot != RecordList::NONE) {
        files.remove_slot(slot);
    }
}

void Cache::on_begin(const ParamValue& id) {
    current_id = id;
    // Id 1 is the login's reply, and logging_in stays true until its `end`.
    if (id == ParamValue(1)) logging_in = true;
}

void Cache::on_end(const ParamValue& id) {
    // current_id is cleared whichever id ends, but logging_in is cleared only by the end of id 1.
    current_id = 0;
    if (id == ParamValue(1)) logging_in = false;
}

}  // namespace tt::detail
