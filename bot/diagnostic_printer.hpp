// DiagnosticPrinter: what the library tells, on the console, made safe and kept short.
#pragma once

#include <chrono>
#include <mutex>
#include <ostream>
#include <string_view>
#include <vector>

#include "burst.hpp"
#include "tt/diagnostics.hpp"

namespace heckler {

/// Prints the library's diagnostics, one line each with the server's text made safe for a
/// terminal (see visible()): keepalive_stopped on `err`, the others on `out`. A burst of one
/// kind is kept short: within a minute of its first line ten lines are printed, and the rest
/// are told in one line once the minute is over, such as "... and 4,211 more lines that could
/// not be decoded in the last minute". Any thread may print (the keep-alive thread does).
class DiagnosticPrinter {
  public:
    using Clock = Burst::Clock;

    DiagnosticPrinter(std::ostream& out, std::ostream& err) : out_(out), err_(err) {}

    /// Prints one diagnostic that comes at `now`, or counts it.
    void print(tt::Diagnostic kind, std::string_view text, Clock::time_point now = Clock::now());
    /// Tells the counts of bursts that are over by `now`; call it now and then (the bot does on
    /// each idle pass of its event loop).
    void tick(Clock::time_point now = Clock::now());
    /// Tells every count still held: at the end of a session.
    void finish();

  private:
    Burst& burst(tt::Diagnostic kind);
    void tell(tt::Diagnostic kind, std::size_t held_back);

    std::ostream& out_;
    std::ostream& err_;
    std::mutex lock_;
    std::vector<Burst> bursts_;  // by kind
};

}  // namespace heckler
