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

class Client;

/// The subscription table of a client (`Owner`: a TeamTalkServer or a Client): subscribers per
/// event name, compared in ASCII lower case, each list in order of registration. It belongs to
/// the thread of the event loop.
template <class Owner>
class BasicDispatcher {
  public:
    /// What it keeps for each event: a function of the owner and the event.
    using Subscriber = BasicSubscriber<Owner>;

    /// Registers `func` for `event` and gives it back.
    Subscriber subscribe(std::string_view event, Subscriber func);

    /// Registers what it is given for `event` at that moment, and gives it back.
    class Registrar {
      public:
        /// Registers `func` and gives it back.
        Subscriber operator()(Subscriber func) const {
            return dispatcher_->subscribe(event_, std::move(func));
        }

      private:
        friend class BasicDispatcher;
        Registrar(BasicDispatcher& dispatcher, std::string event)
            : dispatcher_(&dispatcher), event_(std::move(event)) {}
        BasicDispatcher* dispatcher_;
        std::string event_;
    };
    /// Gives back a registrar for `event`.
    Registrar subscribe(std::string_view event);

    /// Removes the first registration of `func` for `event`. Throws MissingKeyError when
    /// `event` has no list, NotFoundError when the list holds no equal subscriber.
    void unsubscribe(std::string_view event, const Subscriber& func);

    /// Calls the subscribers of `event` (already in lower case) in list order, each with
    /// `owner` and the event. A subscriber added to the list meanwhile is called in the same
    /// dispatch; a failure of one ends the dispatch and reaches the caller.
    void dispatch(Owner& owner, Event& event);
    /// The same with parameters already built.
    void dispatch(Owner& owner, std::string_view event, ParamMap& params);

    /// How many subscribers `event` has.
    [[nodiscard]] std::size_t count(std::string_view event) const;
    /// The subscribers of `event` in order, or nullptr when it never had any.
    [[nodiscard]] const std::vector<Subscriber>* list(std::string_view event) const;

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

extern template class BasicDispatcher<TeamTalkServer>;
extern template class BasicDispatcher<Client>;

/// The subscription table of a TeamTalkServer.
using Dispatcher = BasicDispatcher<TeamTalkServer>;

}  // namespace tt
