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

#include "tt/param.hpp"

namespace tt {

class TeamTalkServer;

/// A callable taking the server and an event's parameters. Two subscribers compare equal when
/// they are the same free function, the same member function bound to the same object, or
/// copies of one Subscriber made from any other callable. A lambda without captures converts
/// to a free function, so the same lambda expression compares equal to itself; a lambda with
/// captures is equal only to copies of the Subscriber made from it, so keep what subscribe()
/// gives back in order to unsubscribe it.
class Subscriber {
  public:
    using Function = void (*)(TeamTalkServer&, ParamMap&);

    /// A free function; its identity is the function.
    Subscriber(Function function) noexcept : function_(function) {}

    /// A lambda without captures: the free function that it converts to.
    template <class F>
    requires(std::convertible_to<F, Function> && !std::same_as<std::decay_t<F>, Function>)
        Subscriber(F lambda)
    noexcept : function_(static_cast<Function>(lambda)) {}

    /// `method` bound to `object`; its identity is the pair.
    template <class T>
    Subscriber(T& object, void (T::*method)(TeamTalkServer&, ParamMap&))
        : callable_(std::make_shared<const Callable>(
              [&object, method](TeamTalkServer& server, ParamMap& params) {
                  (object.*method)(server, params);
              })),
          object_(&object),
          type_(typeid(T)) {
        static_assert(sizeof(method) <= sizeof(method_));
        std::memcpy(method_.data(), &method, sizeof(method));
    }

    /// Any other callable; its identity is this Subscriber and its copies.
    template <class F>
    requires(std::invocable<F&, TeamTalkServer&, ParamMap&> && !std::convertible_to<F, Function> &&
             !std::same_as<std::remove_cvref_t<F>, Subscriber>) Subscriber(F callable)
        : callable_(std::make_shared<const Callable>(std::move(callable))),
          object_(callable_.get()) {}

    void operator()(TeamTalkServer& server, ParamMap& params) const {
        if (function_ != nullptr) {
            function_(server, params);
        } else {
            (*callable_)(server, params);
        }
    }

    friend bool operator==(const Subscriber& a, const Subscriber& b) noexcept {
        return a.function_ == b.function_ && a.object_ == b.object_ && a.type_ == b.type_ &&
               a.method_ == b.method_;
    }

  private:
    using Callable = std::function<void(TeamTalkServer&, ParamMap&)>;

    Function function_ = nullptr;
    // Shared, so that copying a subscriber for a dispatch never allocates.
    std::shared_ptr<const Callable> callable_;
    const void* object_ = nullptr;
    std::type_index type_ = typeid(void);
    std::array<unsigned char, 2 * sizeof(void*)> method_{};
};

}  // namespace tt
