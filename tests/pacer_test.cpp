// The command-limit window, on a clock that the test moves by hand.
#include "session/pacer.hpp"

#include <gtest/gtest.h>

#include <chrono>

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

}  // namespace
