// The reply handler: answers every delivered text message with an insult, or obeys a
// command that follows the code word.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "capped_lines.hpp"
#include "loop_breaker.hpp"
#include "tt/events.hpp"

namespace tt {
class Session;
class TeamTalkServer;
}  // namespace tt

namespace heckler {

class Presence;

/// Answers delivered messages (subscribe `offend` to tt::TextMessage). Every text it sends
/// goes to the bot's current channel; while the bot is in no channel it sends no text.
///
/// Under the server's command limit, lines wait for their turn. Acknowledgements and commands
/// always go out, in order; insults all go out while the backlog is short (ten seconds, by
/// default, of what the server allows), and beyond that the oldest waiting insults give way to new
/// ones. So they do past the library's bound in bytes (tt::MAX_BACKLOG_BYTES), for a server
/// that reads more slowly than they come. Once such a burst has gone out, one line on standard
/// output tells how many were skipped.
///
/// A sender who keeps it answering without a pause (see LoopBreaker) gets no insult for a
/// while, and one line on standard output says so; code-word commands are still obeyed.
/// Those lines and the skipped ones are kept short as CappedLines does.
class ReplyHandler {
  public:
    /// Draws the insult row, 0 to 4.
    using Draw = std::function<int()>;
    /// Ends the process with the given status; called by the command quit once its lines are
    /// on their way.
    using Exit = std::function<void(int)>;

    /// `code_word` in wire form, as the server writes texts. Without `draw`, rows are drawn
    /// uniformly by a generator seeded from std::random_device; without `exit`, the process
    /// ends at once (std::_Exit) after standard output is flushed (the bot passes
    /// exit_politely(), which lets the server read the last lines first). With `presence`, the
    /// joins of root and joinme carry ids that it tracks. `breaker` decides whom to stop
    /// insulting; by default no one. `backlog_seconds`: how long insults may wait for their
    /// turn.
    explicit ReplyHandler(std::string code_word, Draw draw = {}, Exit exit = {},
                          Presence* presence = nullptr, LoopBreaker breaker = LoopBreaker(),
                          double backlog_seconds = 10);

    /// The subscriber: handles one delivered text message.
    void offend(tt::Session& server, const tt::TextMessage& message);

    /// Tells how many insults a burst cost, once its backlog has gone out; call it after each
    /// line and idle pass of the event loop.
    void report_skipped(const tt::Session& server);
    /// Tells the counts of bursts of its lines that are over; call it on idle passes.
    void tick();

    [[nodiscard]] const std::string& code_word() const noexcept { return code_word_; }

  private:
    void obey(tt::Session& server, const tt::User& sender, std::string_view nickname,
              std::string_view command);
    // Sends `text` to the bot's channel, or to the one it is joining.
    void say(tt::Session& server, std::string_view text);
    // Sends an insult as a droppable line, and sheds the oldest insults beyond the backlog.
    void heckle(tt::Session& server, std::string_view text);
    // Leaves the channel and joins `channel` (none: leaves only).
    void move_to(tt::Session& server, const tt::Record* channel);
    void print_skipped(const tt::Session& server);
    // Counts the insults that the library dropped for its bound in bytes since last asked, and
    // answers how many lines wait.
    std::size_t note_dropped(const tt::Session& server);

    std::string code_word_;
    Draw draw_;
    Exit exit_;
    Presence* presence_;
    LoopBreaker breaker_;
    double backlog_seconds_;
    std::size_t skipped_ = 0;         // under the command limit
    std::size_t skipped_slow_ = 0;    // past the library's bound in bytes
    std::uint64_t dropped_seen_ = 0;  // the library's count when last asked
    CappedLines ignoring_;
    CappedLines skipped_lines_;
    std::size_t own_id_at_ = 0;  // where the own record kept its user id when last asked
    std::string reply_;          // the text of the reply being sent, its storage reused
};

/// Ends the process with `status` once the server has read the bot's last lines: what waits is
/// written, the connection closed the polite way, standard output flushed. The keep-alive is
/// not waited for.
[[noreturn]] void exit_politely(tt::TeamTalkServer& server, int status);

}  // namespace heckler
