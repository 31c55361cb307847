// The reply handler: answers every delivered text message with an insult, or obeys a
// command that follows the code word.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tt/param.hpp"

namespace tt {
class TeamTalkServer;
}

namespace heckler {

/// Answers delivered messages (subscribe `offend` to "messagedeliver"). Every text it sends
/// goes to the bot's current channel; while the bot is in no channel it sends no text.
class ReplyHandler {
  public:
    /// Draws the insult row, 0 to 4.
    using Draw = std::function<int()>;
    /// Ends the process with the given status; called by the command quit.
    using Exit = std::function<void(int)>;

    /// `mynic` and `code_word` in wire form, as the server writes texts. Without `draw`, rows
    /// are drawn uniformly by a generator seeded from std::random_device; without `exit`, the
    /// process ends at once (std::_Exit) after standard output is flushed.
    ReplyHandler(std::string mynic, std::string code_word, Draw draw = {}, Exit exit = {});

    /// The subscriber: handles one `messagedeliver` event.
    void offend(tt::TeamTalkServer& server, tt::ParamMap& params);

    [[nodiscard]] const std::string& mynic() const noexcept { return mynic_; }
    [[nodiscard]] const std::string& code_word() const noexcept { return code_word_; }

  private:
    void obey(tt::TeamTalkServer& server, const tt::ParamMap& sender, std::string_view nickname,
              std::string_view command);

    std::string mynic_;
    std::string code_word_;
    Draw draw_;
    Exit exit_;
};

}  // namespace heckler
