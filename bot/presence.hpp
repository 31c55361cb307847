// Presence: tells when the bot has lost its channel, and who logged it out.
#pragma once

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "capped_lines.hpp"
#include "tt/param.hpp"

namespace tt {
class Session;
}

namespace heckler {

/// Watches the events that take the bot out of its channel: a kick, the removal of its channel,
/// and a refused join that leaves it in none. Each is told in one line ("not in a channel: ...")
/// on `out`. A refused join that the bot left a channel for takes it back there instead, with
/// one line ("join refused: ...; going back to /Lobby/"). A kick off the server is remembered
/// for the line that ends the run. A server can repeat these without end: they are kept
/// short as CappedLines does.
class Presence {
  public:
    explicit Presence(std::ostream& out) : lines_(out, "lines about the bot's channel") {}

    /// Subscribes the watcher to the session's events.
    void subscribe(tt::Session& server);

    /// An id to send with a join of the channel `to` (its chanid), so that a refusal of it can
    /// be told apart from others. When the bot left the channel `from` for it, a refusal takes
    /// it back there.
    tt::ParamValue track_join(std::int64_t to, std::optional<std::int64_t> from = std::nullopt);
    /// The channel of the latest join it tracks whose answer has not ended, if any: where the
    /// server has the bot by the time it reads a line sent now.
    [[nodiscard]] std::optional<std::int64_t> destination() const noexcept;
    /// True while `server` reads the answer to a join it tracks (the error of a refused join
    /// is then told by this watcher alone).
    [[nodiscard]] bool answering_join(const tt::Session& server) const;

    /// Tells the count of a burst of its lines that is over; call it on idle passes.
    void tick() { lines_.tick(); }

    /// Who kicked the bot off the server, or empty.
    [[nodiscard]] const std::string& kicked_off_by() const noexcept { return kicked_off_by_; }

  private:
    void on_kicked(tt::Session& server, tt::ParamMap& params);
    void on_error(tt::Session& server, tt::ParamMap& params);
    void on_end(tt::Session& server, tt::ParamMap& params);

    struct Join {
        std::int64_t id;
        std::int64_t to;
        std::optional<std::int64_t> from;
    };
    // The join that `server` reads the answer to, if it tracks it.
    [[nodiscard]] const Join* answered_join(const tt::Session& server) const;

    CappedLines lines_;
    std::int64_t next_id_ = 2;  // 1 is the login's
    std::vector<Join> joins_;   // not yet answered, in the order sent
    std::string kicked_off_by_;
};

}  // namespace heckler
