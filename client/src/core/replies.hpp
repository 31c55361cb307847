// Replies: the commands that wait for their reply, and the reply that each collects.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "transport/clock.hpp"
#include "tt/codec.hpp"
#include "tt/limits.hpp"
#include "tt/param.hpp"
#include "tt/reply.hpp"

namespace tt::detail {

/// The ids of the commands sent and not yet answered, and the completion handlers of those
/// that have one. The server frames the reply to a command with an id between `begin` and
/// `end` lines that carry it; frames do not nest. A frame that the server leaves open ends
/// at the next `begin` or at its deadline, and its handler hears that the reply was lost: the
/// command may or may not have been carried out.
///
/// The server answers commands in the order they came: one with an id by its frame, one
/// without by `ok` or `error`, and a line that it cannot read (a text with ESC, DEL or bytes
/// that are not UTF-8) by an `error` outside any frame, even when it carried an id. So the
/// commands in flight are kept in order too, those without an id only counted, and an answer
/// outside any frame is the oldest's. Belongs to the thread of the event loop.
class Replies {
  public:
    /// The highest id that the library gives a command: ids 2 to this one, MAX_COMMANDS_WAITING.
    static constexpr auto LAST_ID = static_cast<std::int64_t>(MAX_COMMANDS_WAITING + 1);

    /// Registers `on_reply` and answers the id to send its command with: from 2 on, never 1
    /// (the login's) and never one that waits for its end. Throws Error when every id waits.
    std::int64_t open(OnReply on_reply);
    /// Forgets `id` without calling its handler.
    void cancel(std::int64_t id) noexcept;
    /// A command sent with an id of the caller's: the library gives that id to no other command
    /// until its end.
    void expect(std::int64_t id);
    /// A command line went out: with the id that open() or expect() gave last, if they gave
    /// one since the line before, else without an id. A ping's answer is a pong: it is no
    /// command here.
    void sent();
    /// The login line, whose id is 1, went out.
    void sent_login();

    /// A `begin`: the events up to the matching `end` belong to the reply of `id`, which has
    /// until `deadline` to end. A frame still open ends here first (see lose_frame()).
    void begin(const ParamValue& id, Clock::time_point deadline);
    /// True while a reply with a handler is being received.
    [[nodiscard]] bool collecting() const noexcept { return frame_ != nullptr; }
    /// An event of the reply being received (not its begin or end); its texts are read as
    /// texts (is_text_key()).
    void add(std::string_view name, const LineView& line);
    /// An error: the refusal of the reply being received; outside any frame, the answer to the
    /// oldest command in flight, whose handler, if it has one, is called at once. Answers
    /// false when no handler takes it, so that it is reported instead.
    bool refuse(ServerError error);
    /// An `ok`: outside any frame, the answer to the oldest command in flight.
    void answered();
    /// An `end`: the reply of `id` is whole, and its handler is called. A handler that throws
    /// ends the call with that failure.
    void end(const ParamValue& id);
    /// When the open frame's time runs out; nothing when no frame is open.
    [[nodiscard]] std::optional<Clock::time_point> frame_deadline() const noexcept {
        return frame_open_ ? std::optional(frame_deadline_) : std::nullopt;
    }
    /// Ends a frame whose time has run out by `now`: its handler hears of a lost reply.
    void expire(Clock::time_point now);
    /// The connection has ended: every handler still waiting is called with a lost reply.
    void lose_all(std::string_view reason);

    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }

  private:
    struct Waiting {
        OnReply on_reply;  // empty for an id of the caller's
        Reply reply;
        std::uint64_t sent = 0;  // the order of sending
    };

    // A command with an id in flight, and how many without one were sent after it.
    struct InFlight {
        std::int64_t id;
        std::uint64_t plain_after = 0;
    };

    // Ends the open frame without its `end`: its command is answered as lost with `reason`.
    void lose_frame(std::string_view reason);
    // Takes the command `id` out of those that wait and calls its handler with its reply.
    void finish(std::unordered_map<std::int64_t, Waiting>::iterator found);
    // The oldest command in flight has been answered outside any frame: its id, if it has one.
    std::optional<std::int64_t> take_oldest() noexcept;
    void in_flight(std::int64_t id);

    std::unordered_map<std::int64_t, Waiting> waiting_;
    std::optional<std::int64_t> next_sent_id_;  // the id of the next line sent
    std::uint64_t plain_first_ = 0;             // commands without an id before in_flight_
    std::deque<InFlight> in_flight_;            // at most LAST_ID, oldest first
    std::uint64_t sent_ = 0;
    std::int64_t next_ = 2;
    bool frame_open_ = false;
    std::optional<std::int64_t> frame_id_;  // nothing for an id that is no number
    Clock::time_point frame_deadline_{};
    Waiting* frame_ = nullptr;  // the reply being received, when it has a handler
};

}  // namespace tt::detail
