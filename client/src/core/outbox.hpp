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

namespace tt::detail {

/// How a line waits when the command limit holds it back.
enum class LineKind {
    command,    ///< in order, never dropped
    ping,       ///< ahead of the commands, so that it waits one window at most
    droppable,  ///< in order with the commands; drop_waiting() may drop it while it waits
};

/// The bytes to write, whole lines with their CR LF, and the lines that wait under the server's
/// command limit (at most `commands` lines in any window, see Pacer). A line whose turn has
/// come joins the bytes at once; the others wait in order, pings ahead of commands, and join
/// as their turn comes (release_due()). Knows no socket: its owner writes bytes() and tells
/// consume() how many went.
class Outbox {
  public:
    /// Adds `line` and CR LF, at `now` or when its turn comes. Without a time (a line sent
    /// outside a call that knows it) the line waits: release_due() takes it at the next call.
    void add(std::string_view line, LineKind kind, std::optional<Clock::time_point> now);
    /// The same with ` id=ID` at the end of the line.
    void add(std::string_view line, std::int64_t id, LineKind kind,
             std::optional<Clock::time_point> now);
    /// The waiting lines whose turn has come join the bytes to write.
    void release_due(Clock::time_point now);
    /// When the next waiting line's turn comes; nothing when none waits.
    [[nodiscard]] std::optional<Clock::time_point> next_turn() const noexcept;

    /// What is to be written now.
    [[nodiscard]] std::string_view bytes() const noexcept {
        return std::string_view(out_).substr(written_);
    }
    [[nodiscard]] bool empty() const noexcept { return written_ == out_.size(); }
    /// `n` bytes of bytes() have been written at `now`.
    void consume(std::size_t n, Clock::time_point now) noexcept;
    /// Since when bytes() has waited for the socket without any of it going: nothing when it
    /// is empty.
    [[nodiscard]] std::optional<Clock::time_point> stalled_since() const noexcept;
    /// The next line added holds a secret: its bytes are overwritten with zeros once written,
    /// or dropped, wherever it waits meanwhile.
    void hold_secret() noexcept { next_secret_ = true; }

    /// Limits the lines to `commands` in any `window`; zero lifts the limit.
    void set_limit(std::size_t commands, Clock::duration window);
    [[nodiscard]] bool limited() const noexcept { return pacer_.limited(); }
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.size(); }
    [[nodiscard]] bool ping_waiting() const noexcept {
        return !waiting_.empty() && waiting_.front().kind == LineKind::ping;
    }
    /// Drops the oldest droppable waiting lines until at most `keep` lines wait.
    std::size_t drop_waiting(std::size_t keep);
    /// Drops everything, bytes and waiting lines.
    void clear() noexcept;

  private:
    void enqueue(std::string_view line, std::string_view suffix, LineKind kind,
                 std::optional<Clock::time_point> now);

    struct Waiting {
        std::string line;
        LineKind kind;
        bool secret = false;
    };
    void append(std::string_view line, std::string_view suffix, bool secret);
    void wipe_written() noexcept;
    static void wipe(Waiting& waiting) noexcept;

    std::string out_;  // [written_, size) still to be written
    std::size_t written_ = 0;
    std::size_t secret_from_ = std::string::npos;  // a secret stands from here to its line end
    std::size_t secret_end_ = std::string::npos;
    bool next_secret_ = false;
    std::optional<Clock::time_point> since_;  // when the bytes last began to wait or moved
    Pacer pacer_;
    std::deque<Waiting> waiting_;
};

}  // namespace tt::detail
