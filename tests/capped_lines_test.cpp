// The bot's own lines that a server can make it repeat: ten a minute, then a count. Times are
// given, not waited for.
#include "capped_lines.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <sstream>
#include <string>

namespace {

using heckler::CappedLines;
using namespace std::chrono_literals;

TEST(CappedLinesTest, TenLinesAMinuteThenOneCountWhenTheMinuteIsOverOrTheLinesGo) {
    std::ostringstream out;
    const auto t0 = CappedLines::Clock::now();
    std::optional<CappedLines> lines(std::in_place, out, "senders ignored");
    std::string ten;
    for (int n = 0; n < 1234; ++n) {
        const std::string line = "ignoring u" + std::to_string(n);
        lines->print(line, t0 + n * 10ms);
        if (n < 10) ten += line + "\n";
    }
    EXPECT_EQ(out.str(), ten);
    lines->tick(t0 + 59s);
    EXPECT_EQ(out.str(), ten);
    lines->tick(t0 + 60s);
    EXPECT_EQ(out.str(), ten + "... and 1,224 more senders ignored in the last minute\n");
    out.str("");
    // A new burst: its line is printed, and what it holds back is told when the lines go.
    std::string again;
    for (int n = 0; n < 12; ++n) {
        lines->print("again", t0 + 100s);
        if (n < 10) again += "again\n";
    }
    lines.reset();
    EXPECT_EQ(out.str(), again + "... and 2 more senders ignored in the last minute\n");
}

}  // namespace
