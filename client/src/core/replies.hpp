// Replies: the commands that wait for their reply, and the reply that each collects.
#pragma once

#include <cstdint>
#include <string_view>
#include <unordered_map>

#include "tt/codec.hpp"
#include "tt/limits.hpp"
#include "tt/param.hpp"
#include "tt/reply.hpp"

namespace tt::detail {

/// The ids of the commands sent and not yet answered, and the completion handlers of those
/// that have one. The server frames the reply to a command with an id between `begin` and
/// `end` lines that carry it; frames do not nest. Belongs to the thread of the event loop.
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

    /// A `begin`: the events up to the matching `end` belong to the reply of `id`.
    void begin(const ParamValue& id);
    /// True while a reply with a handler is being received.
    [[nodiscard]] bool collecting() const noexcept { return frame_ != nullptr; }
    /// An event of the reply being received (not its begin or end); its texts are read as
    /// texts (is_text_key()).
    void add(std::string_view name, const LineView& line);
    /// An error of the reply being received: answers false when no handler takes it, so that
    /// it is reported instead.
    bool refuse(ServerError error);
    /// An `end`: the reply of `id` is whole, and its handler is called. A handler that throws
    /// ends the call with that failure.
    void end(const ParamValue& id);
    /// The connection has ended: every handler still waiting is called with a lost reply.
    void lose_all(std::string_view reason);

    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }

  private:
    struct Waiting {
        OnReply on_reply;  // empty for an id of the caller's
        Reply reply;
        std::uint64_t sent = 0;  // the order of sending
    };

    std::unordered_map<std::int64_t, Waiting> waiting_;
    std::uint64_t sent_ = 0;
    std::int64_t next_ = 2;
    std::int64_t frame_id_ = 0;
    Waiting* frame_ = nullptr;  // the reply being received, when it has a handler
};

}  // namespace tt::detail
