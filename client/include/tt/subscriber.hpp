// Subscriber: a callable for one event, with an identity by which it can be unsubscribed.
#pragma once

#include <array>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <type_traits>
#include <typeindex>
#include <utility>

#include <string>
#include <string_view>

#include "tt/codec.hpp"
#include "tt/param.hpp"

namespace tt {

class TeamTalkServer;

/// One event as a dispatch hands it out: the line as received, and its parameters as a
/// ParamMap, built only when a subscriber first asks for them. A subscriber that takes the
/// line reads it as it arrived, even after one that takes the ParamMap has changed that.
class Event {
  public:
    /// A received line; its parameters are built into `params` on the first demand.
    Event(std::string_view name, const LineView& line, ParamMap& params) noexcept
        : name_(name), line_(&line), params_(&params) {}
    /// Parameters already built; the line is built from them on the first demand.
    Event(std::string_view name, ParamMap& params) noexcept
        : name_(name), params_(&params), built_(true) {}
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() = default;

    /// The lower-cased event name.
    [[nodiscard]] std::string_view name() const noexcept { return name_; }
    /// The line as received (or built from the parameters).
    [[nodiscard]] const LineView& line();
    /// The parameters, built from the line on the first call; a subscriber may change them
    /// for those after it.
    [[nodiscard]] ParamMap& params();

  private:
    std::string_view name_;
    const LineView* line_ = nullptr;
    ParamMap* params_;
    bool built_ = false;
    // A line built from parameters, for the rare subscriber of a line that has none.
    std::string own_text_;
    LineView own_line_;
};

/// A callable taking its owner (the client that dispatches: a TeamTalkServer or a Client) and
/// an event: its parameters (a ParamMap) or its line as received (a LineView, which spares
/// building the ParamMap). Two subscribers compare equal when
/// they are the same free function, the same member function bound to the same object, or
/// copies of one Subscriber made from any other callable. A lambda without captures converts
/// to a free function, so the same lambda expression compares equal to itself; a lambda with
/// captures is equal only to copies of the Subscriber made from it, so keep what subscribe()
/// gives back in order to unsubscribe it.
template <class Owner>
class BasicSubscriber {
  public:
    /// A free function that takes the parameters.
    using Function = void (*)(Owner&, ParamMap&);
    /// A free function that takes the line.
    using LineFunction = void (*)(Owner&, const LineView&);

    /// A free function; its identity is the function.
    ///@{
    BasicSubscriber(Function function) noexcept : function_(function) {}
    BasicSubscriber(LineFunction function) noexcept : line_function_(function) {}
    ///@}

    /// A lambda without captures: the free function that it converts to.
    ///@{
    template <class F>
    requires(std::convertible_to<F, Function> && !std::same_as<std::decay_t<F>, Function>)
        BasicSubscriber(F lambda)
    noexcept : function_(static_cast<Function>(lambda)) {}
    template <class F>
    requires(std::convertible_to<F, LineFunction> && !std::convertible_to<F, Function> &&
             !std::same_as<std::decay_t<F>, LineFunction>) BasicSubscriber(F lambda)
    noexcept : line_function_(static_cast<LineFunction>(lambda)) {}
    ///@}

    /// `method` bound to `object`; its identity is the pair.
    template <class T, class Takes>
    requires(std::same_as<Takes, ParamMap&> || std::same_as<Takes, const LineView&>)
        BasicSubscriber(T& object, void (T::*method)(Owner&, Takes))
        : callable_(
              std::make_shared<const Callable>([&object, method](Owner& server, Event& event) {
                  (object.*method)(server, take<Takes>(event));
              })),
          object_(&object),
          type_(typeid(T)) {
        static_assert(sizeof(method) <= sizeof(method_));
        std::memcpy(method_.data(), &method, sizeof(method));
    }

    /// Any other callable; its identity is this Subscriber and its copies. One that takes
    /// either form gets the ParamMap.
    template <class F>
    requires((std::invocable<F&, Owner&, ParamMap&> ||
              std::invocable<F&, Owner&, const LineView&>)&&!std::convertible_to<F, Function> &&
             !std::convertible_to<F, LineFunction> &&
             !std::same_as<std::remove_cvref_t<F>, BasicSubscriber>) BasicSubscriber(F callable)
        : callable_(std::make_shared<const Callable>(
              [callable = std::move(callable)](Owner& server, Event& event) mutable {
                  if constexpr (std::invocable<F&, Owner&, ParamMap&>) {
                      callable(server, event.params());
                  } else {
                      callable(server, event.line());
                  }
              })),
          object_(callable_.get()) {}

    /// Calls it with `event`, as the parameters or the line as it takes them.
    void operator()(Owner& server, Event& event) const {
        if (function_ != nullptr) {
            function_(server, event.params());
        } else if (line_function_ != nullptr) {
            line_function_(server, event.line());
        } else {
            (*callable_)(server, event);
        }
    }

    /// Calls it with parameters alone: one that takes a line gets one built from them, which
    /// reads as the wire would carry them (an all-digit text as a whole number).
    void operator()(Owner& server, ParamMap& params) const {
        Event event({}, params);
        (*this)(server, event);
    }

    /// Equal when the identities are (see above).
    friend bool operator==(const BasicSubscriber& a, const BasicSubscriber& b) noexcept {
        return a.function_ == b.function_ && a.line_function_ == b.line_function_ &&
               a.object_ == b.object_ && a.type_ == b.type_ && a.method_ == b.method_;
    }

  private:
    using Callable = std::function<void(Owner&, Event&)>;

    template <class Takes>
    static Takes take(Event& event) {
        if constexpr (std::same_as<Takes, ParamMap&>) {
            return event.params();
        } else {
            return event.line();
        }
    }

    Function function_ = nullptr;
    LineFunction line_function_ = nullptr;
    // Shared, so that copying a subscriber for a dispatch never allocates.
    std::shared_ptr<const Callable> callable_;
    const void* object_ = nullptr;
    std::type_index type_ = typeid(void);
    std::array<unsigned char, 2 * sizeof(void*)> method_{};
};

/// A subscriber of a TeamTalkServer's events.
using Subscriber = BasicSubscriber<TeamTalkServer>;

}  // namespace tt
