/*
 * Keeps a list of subscriber callbacks for each event name, keyed by the name lower-cased in
 * ASCII, and calls them in the order they subscribed. subscribe and unsubscribe lower-case the
 * name, but dispatch looks it up exactly as given, so it reaches subscribers only for an already
 * lower-case name. The same callback may be subscribed twice, and unsubscribe removes only the
 * first equal entry.
 */
#include "tt/dispatcher.hpp"

#include <algorithm>

#include "tt/errors.hpp"

namespace tt {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    Dispatcher::to_lower_ascii(lowered);
    return lowered;
}

}  // namespace

// Only A to Z change; every other byte, including non-ASCII ones, stays as it is.
void Dispatcher::to_lower_ascii(std::string& text) noexcept {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

Subscriber Dispatcher::subscribe(std::string_view event, Subscriber func) {
    // A callback added twice is called twice for each dispatch.
    subscriptions[lower_ascii(event)].push_back(func);
    return func;
}

Dispatcher::Registrar Dispatcher::subscribe(std::string_view event) {
    return {*this, std::string(event)};
}

void Dispatcher::unsubscribe(std::string_view event, const Subscriber& func) {
    const std::string key = lower_ascii(event);
    const auto found = subscriptions.find(key);
    if (found == subscriptions.end()) {
        // An event that was never subscribed throws MissingKeyError. A list emptied by
        // unsubscribing stays in the map, so a later miss on it throws NotFoundError instead.
        throw MissingKeyError("no subscribers for event \"" + key + "\"");
    }
    auto& list = found->second;
    const auto entry = std::find(list.begin(), list.end(), func);
    if (entry == list.end()) {
        throw NotFoundError("subscriber not registered for event \"" + key + "\"");
    }
    list.erase(entry);
}

void Dispatcher::dispatch(TeamTalkServer& server, std::string_view event, ParamMap& params) {
    const auto found = subscriptions.find(std::string(event));
    if (found == subscriptions.end()) return;
    // Map entries never move, but a subscriber may grow or shrink this list: walk it by
    // position and call a copy of each entry.
    const auto& list = found->second;
    for (std::size_t i = 0; i < list.size(); ++i) {  // NOLINT(modernize-loop-convert)
        const Subscriber subscriber = list[i];
        subscriber(server, params);
    }
}

}  // namespace tt
