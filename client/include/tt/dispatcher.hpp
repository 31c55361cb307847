// Dispatcher: the subscribers of each event, and the hand-out of one event to them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tt/param.hpp"
#include "tt/subscriber.hpp"

namespace tt {

class TeamTalkServer;

/// The subscription table: subscribers per event name, compared in ASCII lower case, each list
/// in order of registration. It belongs to the thread of the event loop.
class Dispatcher {
  public:
    /// Registers `func` for `event` and gives it back.
    Subscriber subscribe(std::string_view event, Subscriber func);

    /// Registers what it is given for `event` at that moment, and gives it back.
    class Registrar {
      public:
        Subscriber operator()(Subscriber func) const {
            return dispatcher_->subscribe(event_, std::move(func));
        }

      private:
        friend class Dispatcher;
        Registrar(Dispatcher& dispatcher, std::string event)
            : dispatcher_(&dispatcher), event_(std::move(event)) {}
        Dispatcher* dispatcher_;
        std::string event_;
    };
    /// Gives back a registrar for `event`.
    Registrar subscribe(std::string_view event);

    /// Removes the first registration of `func` for `event`. Throws MissingKeyError when
    /// `event` has no list, NotFoundError when the list holds no equal subscriber.
    void unsubscribe(std::string_view event, const Subscriber& func);

    /// Calls the subscribers of `event` (already in lower case) in list order, each with
    /// `server` and `params`. A subscriber added to the list meanwhile is called in the same
    /// dispatch; a failure of one ends the dispatch and reaches the caller.
    void dispatch(TeamTalkServer& server, std::string_view event, ParamMap& params);
    /// The same with an event whose parameters are built only if a subscriber asks for them.
    void dispatch(TeamTalkServer& server, Event& event);

    /// Event names compare in ASCII lower case, the same way when registering and dispatching.
    static void to_lower_ascii(std::string& text) noexcept;

    /// Hashes event names held as strings and looked up as views alike.
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const noexcept {
            return std::hash<std::string_view>{}(name);
        }
    };

    /// Subscribers per lower-cased event name.
    std::unordered_map<std::string, std::vector<Subscriber>, NameHash, std::equal_to<>>
        subscriptions;
};

}  // namespace tt
