// Bot: the bot's run: the console dialogue, one session per connection, and reconnecting.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <string>

#include "common/console.hpp"
#include "common/secret.hpp"
#include "common/signals.hpp"
#include "diagnostic_printer.hpp"
#include "limits.hpp"
#include "options.hpp"
#include "service_notifier.hpp"

namespace tt {
class LoginRefused;
class TeamTalkServer;
}  // namespace tt

namespace heckler {

/// Whether a login refused with error `number` may pass if tried again later, as the server's
/// flood protection and login delay (2014), a full server (2003), too many logins from the
/// address (2012) and a login service that is down (3016) may. Every other refusal waits for a
/// person: a wrong account (2002), a ban (2005), a refused protocol or name (1003, 1005), and
/// numbers that this bot does not know.
bool refusal_may_pass(std::int64_t number) noexcept;

/// "login refused: " and the server's reason, shown whole (a NUL byte included) and safe for a
/// terminal.
std::string refusal_text(const tt::LoginRefused& refused);

/// Runs the bot: asks its questions, connects, logs in, joins, answers until the server logs
/// it out or a stop is requested. With --reconnect a lost connection is made again with the
/// same answers, and so is a refused login that may pass (tt::LoginRefused); other refusals end
/// the run. Failures that end the run come out as exceptions.
class Bot {
  public:
    Bot(const Options& options, const Limits& limits, common::StopSignals& signals)
        : options_(options), limits_(limits), signals_(signals) {}

    /// The exit status of a run that ends without a failure: 0.
    int run();

  private:
    // One connection, from connect to its end: a logout by the server or a stop request. The
    // first asks the questions on `console` between its steps; later ones use the answers
    // kept from the first.
    void session(common::Console* console);

    const Options& options_;
    const Limits& limits_;
    common::StopSignals& signals_;
    // The answers, in wire form; kept for reconnecting once all are in.
    std::string address_;
    std::uint16_t port_ = 0;
    std::string mynic_;
    std::string username_;
    std::optional<common::LockedSecret> password_;
    std::string chan_;
    bool answered_ = false;
    // Whether the server has answered a plain connection: then it takes plain text.
    bool answered_in_plain_ = false;
    // The library's diagnostics, kept short across the sessions.
    DiagnosticPrinter printer_{std::cout, std::cerr};
    // systemd's notifications, where it started the bot.
    ServiceNotifier notifier_;
};

}  // namespace heckler
