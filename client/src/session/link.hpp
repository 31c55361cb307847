// Link: the connection that the loop's thread reads and every thread writes, its lifetime, and
// the lines that wait for their turn under the server's command limit.
#pragma once

#include <atomic>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "pacer.hpp"
#include "transport/connection.hpp"

namespace tt::detail {

/// How a line waits when the command limit holds it back.
enum class LineKind {
    command,    ///< in order, never dropped
    ping,       ///< ahead of the commands, so that it waits one window at most
    droppable,  ///< in order with the commands; drop_waiting() may drop it while it waits
};

/// Holds the connection of a TeamTalkServer. Lines are written whole under one lock, from any
/// thread; a write that fails or stalls breaks the link (it is shut down, and the failure kept
/// for the reader). Lines sent as deferred (the event loop's, while it works through lines that
/// have already arrived) collect in one batch that goes out in one write from flush_due(), when
/// the loop would wait, or with the next line that is not deferred, or at a size cap. Under a
/// command limit, lines that may not go yet wait in order and go out from flush_due() as their
/// turn comes. shut_down() may come from any thread and never waits for a write; the descriptor
/// is released only by the reading thread, release(), or the destructor.
class Link {
  public:
    /// `given_up`: the owner's flag; once set, writes are silently dropped.
    explicit Link(const std::atomic<bool>& given_up) : given_up_(given_up) {}
    ~Link() { release(); }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    /// Puts a new connection in place of the old one.
    void open(std::unique_ptr<Connection> connection);

    /// What a write on a link that an earlier write broke throws; failure() tells what broke it.
    struct Broken {};

    /// Writes `line` and CR LF within `seconds` with the lines of the batch, or adds it to the
    /// batch (`defer`), or lets it wait for its turn; nothing once given up. False when there is
    /// no connection. Throws TimeoutError or ConnectionError (see Connection::write), or Broken
    /// once an earlier write has failed.
    bool send(std::string_view line, LineKind kind, double seconds, bool defer = false);
    /// Writes the batch and the waiting lines whose turn has come, in one write. Answers when
    /// the next waiting line's turn comes, or nothing when none waits.
    std::optional<Clock::time_point> flush_due(double seconds);

    /// Limits the lines written to `commands` in any `window`; zero lifts the limit.
    void set_limit(std::size_t commands, Clock::duration window);
    /// True while a ping waits for its turn.
    [[nodiscard]] bool ping_waiting();
    /// How many lines wait; from any thread.
    [[nodiscard]] std::size_t waiting() const noexcept { return waiting_.load(); }
    /// Drops the oldest droppable waiting lines until at most `keep` lines wait.
    std::size_t drop_waiting(std::size_t keep);

    /// Ends both directions at once; a read or write in another thread returns. The batch
    /// goes out first, unless a write under way holds the lock.
    void shut_down() noexcept;
    /// Ends the writing direction after the batch; later lines are dropped.
    void finish() noexcept;
    /// Releases the descriptor; on the reading thread only.
    void release() noexcept;

    /// The failure that broke the link, if one did: a write's, or the loss that the event loop
    /// met first (see fail()).
    [[nodiscard]] std::exception_ptr failure() const;
    /// The event loop lost the connection: unless a write broke the link before, `lost` is its
    /// failure from now on, and later writes throw Broken.
    void fail(std::exception_ptr lost);

    std::unique_ptr<Connection> con;

  private:
    struct Waiting {
        std::string line;
        LineKind kind;
    };

    // Writes `head` and `tail`, whole lines with their CR LF together; under the send lock.
    void write(std::string_view head, std::string_view tail, double seconds);
    // Writes the batch; under the send lock.
    void write_batch(double seconds);
    // Adds a line and its CR LF to the batch; under the send lock.
    void add_to_batch(std::string_view line) {
        batch_ += line;
        batch_ += '\r';
        batch_ += '\n';
    }

    const std::atomic<bool>& given_up_;
    std::mutex send_lock_;      // every write whole, the waiting lines, and the release
    std::mutex lifetime_lock_;  // `con` changing, shutting down and releasing
    Pacer pacer_;
    std::deque<Waiting> waiting_lines_;
    std::atomic<std::size_t> waiting_{0};
    std::string batch_;      // the lines of the next write, whole, each with its CR LF
    bool finished_ = false;  // guarded by send_lock_: the writing direction has ended
    mutable std::mutex failure_lock_;
    std::exception_ptr failure_;
    std::atomic<bool> broken_{false};  // failure_ is set: sends test this without the lock
};

}  // namespace tt::detail
