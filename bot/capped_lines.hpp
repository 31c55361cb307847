// CappedLines: one kind of the bot's own console lines, a burst of them kept short.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

#include "burst.hpp"

namespace heckler {

/// Prints lines of one kind that a server, or its users, can make the bot repeat without end
/// ("ignoring NICK for 30 s: ...", "not in a channel: ..."), kept short as the library's
/// diagnostics are (see Burst): ten lines within a minute of a burst's first, and the rest
/// told in one line once the minute is over, such as "... and 4,211 more senders ignored in
/// the last minute". What is still held back is told when it goes. Belongs to one thread.
class CappedLines {
  public:
    using Clock = Burst::Clock;

    /// `what` names the lines in the count ("senders ignored").
    CappedLines(std::ostream& out, std::string what) : out_(out), what_(std::move(what)) {}
    ~CappedLines() { finish(); }
    CappedLines(const CappedLines&) = delete;
    CappedLines& operator=(const CappedLines&) = delete;

    /// Prints `line` (with its line end) that comes at `now`, or counts it.
    void print(std::string_view line, Clock::time_point now = Clock::now());
    /// Tells the count of a burst that is over by `now`; call it now and then.
    void tick(Clock::time_point now = Clock::now());
    /// Tells the count still held.
    void finish();

  private:
    void tell(std::size_t held_back);

    std::ostream& out_;
    std::string what_;
    Burst burst_;
};

}  // namespace heckler
