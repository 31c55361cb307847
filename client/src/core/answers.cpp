/*
 * Turns the events of a server reply into typed records: accounts from each "useraccount" event,
 * bans from each "userbanned" event, and statistics from the first "stats" event. Each record's
 * from reads its fields out of one event's ParamMap through two helpers. A number for which
 * get_int gives no value reads as 0, and a missing or list-valued text reads as empty, so no event
 * ever fails to convert.
 */
#include "tt/answers.hpp"

namespace tt {
namespace {

std::int64_t number_of(const ParamMap& params, std::string_view key) {
    return params.get_int(key).value_or(0);
}

// A text; one that the server wrote bare (all digits) came as a number and reads as written.
std::string text_of(const ParamMap& params, std::string_view key) {
    const auto* value = params.find(key);
    // A list has no single text, so it reads as empty, just like an absent key.
    if (value == nullptr || value->is_list()) return {};
    return value->str();
}

// What `from` makes of each event of the reply named `event`.
template <class T>
std::vector<T> all_of(const Reply& reply, std::string_view event) {
    std::vector<T> found;
    // One record per matching event, kept in the order the reply holds them; no match gives an
    // empty vector.
    for (const auto& each : reply.events) {
        if (each.name == event) found.push_back(T::from(each.params));
    }
    return found;
}

}  // namespace

Account Account::from(const ParamMap& params) {
    return {.username = text_of(params, "username"),
            .type = number_of(params, "usertype"),
            .rights = number_of(params, "userrights"),
            .note = text_of(params, "note"),
            .initial_channel = text_of(params, "initchan"),
            .last_login = number_of(params, "lastlogin")};
}

Ban Ban::from(const ParamMap& params) {
    return {.type = number_of(params, "type"),
            .address = text_of(params, "ipaddr"),
            .channel = text_of(params, "channel"),
            .nickname = text_of(params, "nickname"),
            .username = text_of(params, "username"),
            .time = number_of(params, "bantime"),
            .owner = text_of(params, "owner")};
}

ServerStats ServerStats::from(const ParamMap& params) {
    ServerStats stats;
    // counters pairs each parameter name with a member pointer, so every listed counter is set, to
    // 0 when the event lacks it.
    for (const auto& [name, counter] : counters) {
        stats.*counter = number_of(params, name);
    }
    return stats;
}

std::vector<Account> accounts(const Reply& reply) {
    return all_of<Account>(reply, "useraccount");
}

std::vector<Ban> bans(const Reply& reply) {
    return all_of<Ban>(reply, "userbanned");
}

std::optional<ServerStats> server_stats(const Reply& reply) {
    // Only the first "stats" event counts; a reply with none gives nullopt rather than a record of
    // zeros.
    for (const auto& each : reply.events) {
        if (each.name == "stats") return ServerStats::from(each.params);
    }
    return std::nullopt;
}

}  // namespace tt
