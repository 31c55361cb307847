// The command-limit window, on a clock that the test moves by hand.
#include "core/pacer.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <deque>

namespace {

using namespace std::chrono_literals;
using tt::detail::Clock;
using tt::detail::Pacer;

TEST(PacerTest, NoLimitLetsEveryLineGoAtOnce) {
    Pacer pacer;
    const auto now = Clock::now();
    for (int i = 0; i < 100; ++i)
        pacer.record(now);
    EXPECT_FALSE(pacer.limited());
    EXPECT_LE(pacer.next_slot(), now);
}

TEST(PacerTest, LinesWrittenLaterThanCountedCountFromTheirWrite) {
    Pacer pacer;
    const auto window = std::chrono::duration_cast<Clock::duration>(1000ms);
    const auto wide = window + Pacer::margin(window);
    const auto t0 = Clock::now() + 10s;
    pacer.set_limit(3, window);
    for (int i = 0; i < 3; ++i)
        pacer.record(t0);
    // The last two went out 50 ms after they were counted; a time never moves earlier.
    pacer.restamp(2, t0 + 50ms);
    pacer.restamp(1, t0);
    EXPECT_EQ(pacer.next_slot(), t0 + wide);
    pacer.record(t0 + wide);
    EXPECT_EQ(pacer.next_slot(), t0 + 50ms + wide);
    pacer.record(t0 + 50ms + wide);
    EXPECT_EQ(pacer.next_slot(), t0 + 50ms + wide);
    pacer.record(t0 + 50ms + wide);
    EXPECT_EQ(pacer.next_slot(), t0 + 2 * wide);
}

TEST(PacerTest, AtMostNLinesInAnyWindowWithTheMargin) {
    Pacer pacer;
    const auto window = std::chrono::duration_cast<Clock::duration>(1000ms);
    const auto wide = window + Pacer::margin(window);
    const auto t0 = Clock::now() + 10s;  // clear of the lines before the limit
    pacer.set_limit(3, window);
    ASSERT_TRUE(pacer.limited());
    // Three at once, then the fourth waits for the first to leave the window.
    for (int i = 0; i < 3; ++i) {
        EXPECT_LE(pacer.next_slot(), t0);
        pacer.record(t0 + i * 10ms);
    }
    EXPECT_EQ(pacer.next_slot(), t0 + wide);
    pacer.record(t0 + wide);
    EXPECT_EQ(pacer.next_slot(), t0 + 10ms + wide);
    // The margin stays small against the window: the rate is within 4 % of the limit.
    EXPECT_LT(Pacer::margin(window), window * 4 / 100);
}

TEST(PacerTest, LinesSentJustBeforeTheLimitStillCount) {
    Pacer pacer;
    const auto window = std::chrono::duration_cast<Clock::duration>(1000ms);
    const auto login = Clock::now();
    pacer.record(login);        // the login line
    pacer.record(login + 1ms);  // a ping
    pacer.set_limit(3, window);
    pacer.record(login + 2ms);
    EXPECT_EQ(pacer.next_slot(), login + window + Pacer::margin(window));
    // A lower limit later keeps the newest send times.
    pacer.set_limit(2, window);
    EXPECT_EQ(pacer.next_slot(), login + 1ms + window + Pacer::margin(window));
    pacer.set_limit(0, window);
    EXPECT_FALSE(pacer.limited());
}

// A sender that sends its lines whenever the pacer lets it keeps to the limit in any window as
// wide as the pacer's (the server's and the margin), whatever the limit, and uses nearly all of
// it; the pacer keeps a few dozen times at most, however large the limit a server announces.
TEST(PacerTest, NeverMoreThanTheLimitInAnyWindowAndSmallAtAnyLimit) {
    struct Row {
        const char* name;
        std::size_t commands;
        std::size_t per_step;  // lines that the sender has each millisecond
        std::size_t burst;     // and once, 30 ms in
        std::size_t most_kept;
    };
    const Row rows[] = {
        {"three a second, each time kept", 3, 1, 10, 3},
        {"the largest limit whose times are all kept", Pacer::EXACT_COMMANDS, 5, 0,
         Pacer::EXACT_COMMANDS},
        {"above it, kept in runs", 5000, 50, 0, 2 * Pacer::SPANS},
        {"a run counts its lines from its end", 5000, 1, 10000, 2 * Pacer::SPANS},
        {"two billion a second: a thousand a millisecond never wait", 2'000'000'000, 1000, 0,
         2 * Pacer::SPANS},
    };
    const auto window = std::chrono::duration_cast<Clock::duration>(1000ms);
    const auto wide = window + Pacer::margin(window);
    const auto step = std::chrono::duration_cast<Clock::duration>(1ms);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Pacer pacer;
        pacer.set_limit(row.commands, window);
        const auto t0 = Clock::now() + 10s;
        std::deque<Clock::time_point> in_window;  // the sends of the last wide window
        std::size_t asked = 0;
        std::size_t sent = 0;
        std::size_t most_waiting = 0;
        std::size_t most_in_window = 0;
        std::size_t most_kept = 0;
        for (int ms = 0; ms < 3000; ++ms) {
            const auto now = t0 + ms * step;
            asked += row.per_step + (ms == 30 ? row.burst : 0);
            for (; sent < asked && pacer.next_slot() <= now; ++sent) {
                pacer.record(now);
                in_window.push_back(now);
            }
            most_waiting = std::max(most_waiting, asked - sent);
            while (!in_window.empty() && in_window.front() <= now - wide)
                in_window.pop_front();
            most_in_window = std::max(most_in_window, in_window.size());
            most_kept = std::max(most_kept, pacer.kept());
        }
        EXPECT_LE(most_in_window, row.commands);
        EXPECT_LE(most_kept, row.most_kept);
        if (row.commands >= asked) {
            EXPECT_EQ(most_waiting, 0U);
        } else {
            // The margin and the runs cost a few percent of the rate.
            EXPECT_GE(sent, std::min(asked, row.commands * 3 * 90 / 100));
        }
    }
}

}  // namespace
