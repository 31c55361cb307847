// Presence: tells when the bot has lost its channel, and who logged it out.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tt/param.hpp"

namespace tt {
class TeamTalkServer;
}

namespace heckler {

/// Watches the events that take the bot out of its channel: a kick, the removal of its channel,
/// and a refused join that leaves it in none. Each is told in one line ("not in a channel: ...")
/// on `out`. A kick off the server is remembered for the line that ends the run.
class Presence {
  public:
    explicit Presence(std::ostream& out) : out_(out) {}

    /// Subscribes the watcher to the server's events.
    void subscribe(tt::TeamTalkServer& server);

    /// An id to send with a join, so that a refusal of it can be told apart from others.
    tt::ParamValue track_join();
    /// True until the answer to every join it tracks has ended.
    [[nodiscard]] bool joining() const noexcept { return !joins_.empty(); }
    /// True while `server` reads the answer to a join it tracks (the error of a refused join
    /// is then told by this watcher alone).
    [[nodiscard]] bool answering_join(const tt::TeamTalkServer& server) const;

    /// Who kicked the bot off the server, or empty.
    [[nodiscard]] const std::string& kicked_off_by() const noexcept { return kicked_off_by_; }

  private:
    void on_kicked(tt::TeamTalkServer& server, tt::ParamMap& params);
    void on_error(tt::TeamTalkServer& server, tt::ParamMap& params);
    void on_end(tt::TeamTalkServer& server, tt::ParamMap& params);

    std::ostream& out_;
    std::int64_t next_id_ = 2;         // 1 is the login's
    std::vector<std::int64_t> joins_;  // ids of joins not yet answered
    std::string kicked_off_by_;
};

}  // namespace heckler
