// Bot: the bot's run: the console dialogue, one session per connection, and reconnecting.
#pragma once

#include <cstdint>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>

#include "console.hpp"
#include "diagnostic_printer.hpp"
#include "options.hpp"
#include "secret.hpp"
#include "signals.hpp"

namespace tt {
class TeamTalkServer;
}

namespace heckler {

/// The server refused the login: the run ends, even with --reconnect.
class LoginRefused : public std::runtime_error {
  public:
    using std::runtime_error::runtime_error;
};

/// Runs the bot: asks its questions, connects, logs in, joins, answers until the server logs
/// it out or a stop is requested. With --reconnect a lost connection is made again with the
/// same answers. Failures that end the run come out as exceptions.
class Bot {
  public:
    Bot(const Options& options, StopSignals& signals) : options_(options), signals_(signals) {}

    /// The exit status of a run that ends without a failure: 0.
    int run();

  private:
    // One connection, from connect to its end: a logout by the server or a stop request. The
    // first asks the questions on `console` between its steps; later ones use the answers
    // kept from the first.
    void session(Console* console);

    const Options& options_;
    StopSignals& signals_;
    // The answers, in wire form; kept for reconnecting once all are in.
    std::string address_;
    std::uint16_t port_ = 0;
    std::string mynic_;
    std::string username_;
    std::optional<LockedSecret> password_;
    std::string chan_;
    bool answered_ = false;
    // The library's diagnostics, kept short across the sessions.
    DiagnosticPrinter printer_{std::cout, std::cerr};
};

}  // namespace heckler
