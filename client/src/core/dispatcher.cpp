/*
 * Keeps an ordered list of subscribers for each event name and calls them for an event. subscribe
 * and unsubscribe fold the name to ASCII lower case before using it as the key. has and dispatch
 * look the name up as given, so their callers pass it already lowered. Removal matches by equality
 * and drops only the first match. A name whose list has been emptied stays in the map, and has
 * reports it as having no subscriber.
 */
#include "core/dispatcher.hpp"

#include <algorithm>

#include "tt/errors.hpp"

namespace tt::detail {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    to_lower_ascii(lowered);
    return lowered;
}

}  // namespace

// Only 'A' to 'Z' change, so "JoinED" becomes "joined". Bytes outside ASCII, such as UTF-8
// sequences, pass through unchanged.
void to_lower_ascii(std::string& text) noexcept {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

Subscriber Dispatcher::subscribe(std::string_view event, Subscriber func) {
    // operator[] creates the list on first use. Registering the same subscriber twice appends it
    // twice, so it is called twice in each dispatch.
    subscriptions_[lower_ascii(event)].push_back(func);
    return func;
}

void Dispatcher::unsubscribe(std::string_view event, const Subscriber& func) {
    const std::string key = lower_ascii(event);
    const auto found = subscriptions_.find(key);
    if (found == subscriptions_.end()) {
        throw MissingKeyError("no subscribers for event \"" + key + "\"");
    }
    auto& list = found->second;
    const auto entry = std::find(list.begin(), list.end(), func);
    if (entry == list.end()) {
        throw NotFoundError("subscriber not registered for event \"" + key + "\"");
    }
    list.erase(entry);
}

bool Dispatcher::has(std::string_view event) const {
    const auto found = subscriptions_.find(event);
    return found != subscriptions_.end() && !found->second.empty();
}

void Dispatcher::dispatch(Session& session, Event& event) {
    const auto found = subscriptions_.find(event.name());
    if (found == subscriptions_.end()) return;
    // Map entries never move, but a subscriber may grow or shrink this list: walk it by
    // position and call a copy of each entry.
    const auto& list = found->second;
    for (std::size_t i = 0; i < list.size(); ++i) {  // NOLINT(modernize-loop-convert)
        const Subscriber subscriber = list[i];
        subscriber(session, event);
    }
}

}  // namespace tt::detail
