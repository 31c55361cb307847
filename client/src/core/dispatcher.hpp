// Dispatcher: the subscribers of each event, and the hand-out of one event to them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tt/subscriber.hpp"

namespace tt::detail {

/// The subscription table of a session: subscribers per event name, compared in ASCII lower
/// case, each list in order of registration. It belongs to the thread of the event loop.
class Dispatcher {
  public:
    /// Registers `func` for `event` and gives it back.
    Subscriber subscribe(std::string_view event, Subscriber func);

    /// Removes the first registration of `func` for `event`. Throws MissingKeyError when
    /// `event` has no list, NotFoundError when the list holds no equal subscriber.
    void unsubscribe(std::string_view event, const Subscriber& func);

    /// Calls the subscribers of `event` (already in lower case) in list order, each with
    /// `session` and the event. A subscriber added to the list meanwhile is called in the same
    /// dispatch; a failure of one ends the dispatch and reaches the caller.
    void dispatch(Session& session, Event& event);

    /// True when `event` (in lower case) has a subscriber.
    [[nodiscard]] bool has(std::string_view event) const;

  private:
    // Hashes event names held as strings and looked up as views alike.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };

    std::unordered_map<std::string, std::vector<Subscriber>, NameHash, std::equal_to<>>
        subscriptions_;
};

/// Event names compare in ASCII lower case, the same way when registering and dispatching.
void to_lower_ascii(std::string& text) noexcept;

}  // namespace tt::detail
