// Outbox: the lines a client has to write, and those that wait for their turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

#include "core/pacer.hpp"
#include "transport/clock.hpp"
#include "tt/limits.hpp"

namespace tt::detail {

/// How a line waits when the command limit or a slow reader holds it back.
enum class LineKind {
    command,    ///< in order, never dropped
    ping,       ///< ahead of the commands, so that it waits one window at most
    droppable,  ///< in order with the commands; dropped oldest first past the byte bound, or
                ///< by drop_waiting(), while it waits
};

/// The bytes to write, whole lines with their CR LF, and the lines that wait: under the
/// server's command limit (at most `commands` lines in any window, see Pacer), or while
/// WRITE_AHEAD bytes already wait for the socket. A line whose turn has come joins the bytes
/// at once; the others wait in order, pings ahead of commands, and join as their turn comes
/// (release_due(), consume()). Knows no socket: its owner writes bytes() and tells consume()
/// how many went.
///
/// What it keeps is bounded in bytes (`max_bytes`, MAX_BACKLOG_BYTES by default): a line that
/// takes it past the bound drops the oldest droppable waiting lines until it is back within
/// (the new line among them, if need be). Commands and pings are never dropped.
class Outbox {
  public:
    /// Lines join the bytes to write while fewer than this many wait for the socket, so that
    /// a server that reads slowly holds lines back where they can still be dropped.
    static constexpr std::size_t WRITE_AHEAD = std::size_t{64} * 1024;

    explicit Outbox(std::size_t max_bytes = MAX_BACKLOG_BYTES) : max_bytes_(max_bytes) {}

    /// Adds `line` and CR LF, at `now` or when its turn comes. Without a time (a line sent
    /// outside a call that knows it) the line waits: release_due() takes it at the next call.
    void add(std::string_view line, LineKind kind, std::optional<Clock::time_point> now);
    /// The same with ` id=ID` at the end of the line.
    void add(std::string_view line, std::int64_t id, LineKind kind,
             std::optional<Clock::time_point> now);
    /// The waiting lines whose turn has come join the bytes to write, as far as there is room.
    void release_due(Clock::time_point now);
    /// When the next waiting line's turn comes; nothing when none waits, or when the lines
    /// wait for the socket to take what it has (consume() lets them join).
    [[nodiscard]] std::optional<Clock::time_point> next_turn() const noexcept;

    /// What is to be written now.
    [[nodiscard]] std::string_view bytes() const noexcept {
        return std::string_view(out_).substr(written_);
    }
    [[nodiscard]] bool empty() const noexcept { return written_ == out_.size(); }
    /// `n` bytes of bytes() have been written at `now`; waiting lines whose turn has come take
    /// the room.
    void consume(std::size_t n, Clock::time_point now);
    /// Since when bytes() has waited for the socket without any of it going: nothing when it
    /// is empty.
    [[nodiscard]] std::optional<Clock::time_point> stalled_since() const noexcept;
    /// The next line added holds a secret: its bytes are overwritten with zeros once written,
    /// or dropped.
    void hold_secret() noexcept { next_secret_ = true; }

    /// Limits the lines to `commands` in any `window`; zero lifts the limit.
    void set_limit(std::size_t commands, Clock::duration window);
    [[nodiscard]] bool limited() const noexcept { return pacer_.limited(); }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }
    [[nodiscard]] bool ping_waiting() const noexcept {
        return !waiting_.empty() && waiting_.front().kind == LineKind::ping;
    }
    /// The lines and bytes kept, and the droppable lines dropped for the byte bound.
    [[nodiscard]] Backlog backlog() const noexcept;
    /// Drops the oldest droppable waiting lines until at most `keep` lines wait.
    std::size_t drop_waiting(std::size_t keep);
    /// Drops everything, bytes and waiting lines.
    void clear() noexcept;

  private:
    struct Waiting {
        std::string line;
        LineKind kind;
        bool secret = false;
    };
    // Whether a line may join the bytes to write now.
    [[nodiscard]] bool may_join(Clock::time_point now) const noexcept {
        return out_.size() - written_ < WRITE_AHEAD && pacer_.next_slot() <= now;
    }
    void enqueue(std::string_view line, std::string_view suffix, LineKind kind,
                 std::optional<Clock::time_point> now);
    void join(std::string_view line, std::string_view suffix, bool secret, Clock::time_point now);
    // Room for `extra` more bytes that leaves no copy of a secret behind.
    void reserve_for(std::size_t extra);
    void keep_within_bound() noexcept;
    void wipe_written() noexcept;

    std::size_t max_bytes_;
    std::string out_;  // [written_, size) still to be written
    std::size_t written_ = 0;
    std::size_t secret_from_ = std::string::npos;  // secrets stand from here to secret_end_
    std::size_t secret_end_ = std::string::npos;
    bool next_secret_ = false;
    std::optional<Clock::time_point> since_;  // when the bytes last began to wait or moved
    Pacer pacer_;
    std::deque<Waiting> waiting_;
    std::size_t waiting_bytes_ = 0;  // of the waiting lines, with their CR LF
    std::size_t waiting_droppable_ = 0;
    std::uint64_t dropped_ = 0;
};

}  // namespace tt::detail
