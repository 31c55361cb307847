// Reply: what the server answered to one command.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tt/param.hpp"

namespace tt {

/// A refusal: the `error` line that the server sent for a command.
struct ServerError {
    /// The error's number, as the server sent it.
    std::int64_t number = 0;
    /// The server's message, in wire form.
    std::string message;
    /// The parameter that the server names as the cause, where it names one.
    std::optional<std::string> param;
};

/// One event that came inside a command's reply.
struct ReplyEvent {
    std::string name;  ///< lower-cased
    /// The event's parameters.
    ParamMap params;
};

/// The outcome of one command that was sent with a completion handler, and the events that
/// came inside its reply (between the server's `begin` and `end` for its id), in order.
struct Reply {
    /// How the command ended.
    enum class Status {
        done,     ///< the reply ended without an error
        refused,  ///< the reply held an error: see `error`
        lost,     ///< the connection ended before the reply did: see `lost_reason`
    };
    /// How the command ended.
    Status status = Status::done;
    /// The server's error, when refused.
    std::optional<ServerError> error;
    /// Why the connection ended, when lost.
    std::string lost_reason;
    /// The events inside the reply, in order.
    std::vector<ReplyEvent> events;

    /// Tests of `status`.
    ///@{
    [[nodiscard]] bool done() const noexcept { return status == Status::done; }
    [[nodiscard]] bool refused() const noexcept { return status == Status::refused; }
    [[nodiscard]] bool lost() const noexcept { return status == Status::lost; }
    ///@}
};

/// A completion handler: called once, on the thread of the event loop, with the reply.
using OnReply = std::function<void(const Reply&)>;

}  // namespace tt
