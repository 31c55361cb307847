// Subscriber: a callable for one event, with an identity by which it can be unsubscribed.
#pragma once

#include <array>
#include <concepts>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <utility>

#include "tt/codec.hpp"
#include "tt/param.hpp"

namespace tt {

/// @addtogroup events
/// @{

class Session;

/// A callable for one event, given the session that dispatches it and the event: its
/// parameters (a ParamMap), its line as received (a LineView, which spares building the
/// ParamMap), or the Event itself. The same subscriber serves a Client and a TeamTalkServer
/// (which hands out its client's session), and a typed one (Session::subscribe<T>()) the
/// typed event.
///
/// Two subscribers compare equal when they are the same free function, the same member
/// function bound to the same object, or copies of one Subscriber made from any other
/// callable. A lambda without captures converts to a free function, so the same lambda
/// expression compares equal to itself; a lambda with captures is equal only to copies of the
/// Subscriber made from it, so keep what subscribe() gives back in order to unsubscribe it.
class Subscriber {
  public:
    /// A free function that takes the parameters.
    using Function = void (*)(Session&, ParamMap&);
    /// A free function that takes the line.
    using LineFunction = void (*)(Session&, const LineView&);

    /// A free function; its identity is the function.
    ///@{
    Subscriber(Function function) noexcept : function_(function) {}
    Subscriber(LineFunction function) noexcept : line_function_(function) {}
    ///@}

    /// A lambda without captures: the free function that it converts to.
    ///@{
    template <class F>
    requires(std::convertible_to<F, Function> && !std::same_as<std::decay_t<F>, Function>)
        Subscriber(F lambda)
    noexcept : function_(static_cast<Function>(lambda)) {}
    template <class F>
    requires(std::convertible_to<F, LineFunction> && !std::convertible_to<F, Function> &&
             !std::same_as<std::decay_t<F>, LineFunction>) Subscriber(F lambda)
    noexcept : line_function_(static_cast<LineFunction>(lambda)) {}
    ///@}

    /// `method` bound to `object`; its identity is the pair.
    template <class T, class Takes>
    requires(std::same_as<Takes, ParamMap&> || std::same_as<Takes, const LineView&> ||
             std::same_as<Takes, Event&>) Subscriber(T& object, void (T::*method)(Session&, Takes))
        : callable_(std::make_shared<const Callable>(
              [&object, method](Session& s, Event& e) { (object.*method)(s, take<Takes>(e)); })),
          object_(&object),
          type_(typeid(T)) {
        static_assert(sizeof(method) <= sizeof(method_));
        std::memcpy(method_.data(), &method, sizeof(method));
    }

    /// Any other callable; its identity is this Subscriber and its copies. One that takes
    /// more than one form gets the ParamMap.
    template <class F>
    requires((std::invocable<F&, Session&, ParamMap&> ||
              std::invocable<F&, Session&, const LineView&> ||
              std::invocable<F&, Session&, Event&>)&&!std::convertible_to<F, Function> &&
             !std::convertible_to<F, LineFunction> &&
             !std::same_as<std::remove_cvref_t<F>, Subscriber>) Subscriber(F callable)
        : callable_(std::make_shared<const Callable>(
              [callable = std::move(callable)](Session& session, Event& event) mutable {
                  if constexpr (std::invocable<F&, Session&, ParamMap&>) {
                      callable(session, event.params());
                  } else if constexpr (std::invocable<F&, Session&, const LineView&>) {
                      callable(session, event.line());
                  } else {
                      callable(session, event);
                  }
              })),
          object_(callable_.get()) {}

    /// Calls it with `event`, as the parameters, the line or the event, as it takes them.
    void operator()(Session& session, Event& event) const {
        if (function_ != nullptr) {
            function_(session, event.params());
        } else if (line_function_ != nullptr) {
            line_function_(session, event.line());
        } else {
            (*callable_)(session, event);
        }
    }

    /// Calls it with parameters alone: one that takes a line gets one built from them, which
    /// reads as the wire would carry them (an all-digit text as a whole number).
    void operator()(Session& session, std::string_view event, ParamMap& params) const {
        Event built(event, params);
        (*this)(session, built);
    }

    /// Equal when the identities are (see above).
    friend bool operator==(const Subscriber& a, const Subscriber& b) noexcept {
        return a.function_ == b.function_ && a.line_function_ == b.line_function_ &&
               a.object_ == b.object_ && a.type_ == b.type_ && a.method_ == b.method_;
    }

  private:
    using Callable = std::function<void(Session&, Event&)>;

    template <class Takes>
    static Takes take(Event& event) {
        if constexpr (std::same_as<Takes, ParamMap&>) {
            return event.params();
        } else if constexpr (std::same_as<Takes, const LineView&>) {
            return event.line();
        } else {
            return event;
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

/// Registers what it is given for one event, at that moment, and gives it back: what
/// subscribe(event) answers when it is given no subscriber.
class Registrar {
  public:
    /// A registrar for `event` of `session`.
    Registrar(Session& session, std::string event) noexcept
        : session_(&session), event_(std::move(event)) {}
    /// Registers `func` and gives it back.
    Subscriber operator()(Subscriber func) const;

  private:
    Session* session_;
    std::string event_;
};

/// @}

}  // namespace tt
