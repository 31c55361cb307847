// Reply and Completion: how a command's answer comes back to the program.
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "tt/param.hpp"

namespace tt {

/// @addtogroup commands
/// @{

/// A refusal: the `error` line that the server sent for a command.
struct ServerError {
    /// The error's number, as the server sent it (CMD_ERR_*).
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

/// The outcome of one command, and the events that came inside its reply (between the
/// server's `begin` and `end` for its id), in order.
struct Reply {
    /// How the command ended. The first three came from the server or the connection; the
    /// others are refusals of the library, before anything was sent.
    enum class Status {
        done,           ///< the server answered without an error
        refused,        ///< the server answered with an error: see `error`
        lost,           ///< the connection ended before the answer: see `reason`
        not_found,      ///< a channel, user or file that the command names is not in the cache
        invalid,        ///< an argument cannot go on the wire as the one value it is
        not_logged_in,  ///< the client is not connected, or not logged in
    };
    /// How the command ended.
    Status status = Status::done;
    /// The server's error, when refused.
    std::optional<ServerError> error;
    /// Why, for every status but done and refused: what was not found, which argument, why the
    /// connection ended. One line, without a line end.
    std::string reason;
    /// The events inside the reply, in order. A login's stay out (they may be many thousands):
    /// what its reply brings is in the cache.
    std::vector<ReplyEvent> events;

    /// Tests of `status`.
    ///@{
    [[nodiscard]] bool done() const noexcept { return status == Status::done; }
    [[nodiscard]] bool refused() const noexcept { return status == Status::refused; }
    [[nodiscard]] bool lost() const noexcept { return status == Status::lost; }
    ///@}
    /// True when the command went to the server (done, refused or lost); false for a refusal of
    /// the library.
    [[nodiscard]] bool sent() const noexcept {
        return status == Status::done || status == Status::refused || status == Status::lost;
    }
    /// One line that says why the command did not succeed: the server's error ("error (2006):
    /// Command not authorized"), or `reason`; empty when done.
    [[nodiscard]] std::string failure() const;
};

/// A completion handler: called once, on the thread of the event loop, with the reply.
using OnReply = std::function<void(const Reply&)>;

class Completion;

/// A completion handler of any callable type.
template <class F>
concept CompletionHandler =
    std::invocable<F&, const Reply&> && !std::same_as<std::remove_cvref_t<F>, Completion>;

/// What a command asks of the server's answer, given as a command's last argument:
/// - nothing (the default): the line goes bare, and a refusal is reported as a diagnostic;
/// - an id of the caller's (a ParamValue, normally a whole number): it is the line's last
///   parameter, and the server frames its answer with `begin` and `end` carrying it;
/// - a completion handler: the library numbers the command itself (never 1, the login's) and
///   calls the handler exactly once with the Reply: done, refused by the server, lost with the
///   connection, or refused by the library before anything was sent (then before the command
///   returns).
class Completion {
  public:
    Completion() noexcept = default;
    /// An id of the caller's; an empty one or 0 is none.
    Completion(ParamValue id) noexcept : id_(std::move(id)) {}
    /// An id of the caller's, as a whole number; 0 is none.
    template <WholeNumber I>
    Completion(I id) noexcept : id_(id) {}
    /// A completion handler. (Copies and moves of a Completion never come here: a Completion
    /// is no handler.)
    template <CompletionHandler F>
    Completion(F&& on_reply)  // NOLINT(bugprone-forwarding-reference-overload)
        : on_reply_(std::forward<F>(on_reply)) {}

    /// The caller's id; empty when there is none.
    [[nodiscard]] const ParamValue& id() const noexcept { return id_; }
    /// Whether a completion handler was given.
    [[nodiscard]] bool has_handler() const noexcept { return static_cast<bool>(on_reply_); }
    /// Moves the completion handler out.
    [[nodiscard]] OnReply take_handler() noexcept { return std::move(on_reply_); }

  private:
    ParamValue id_;
    OnReply on_reply_;
};

/// @}

}  // namespace tt
