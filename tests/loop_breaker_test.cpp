// The loop breaker on a clock that the test drives.
#include "loop_breaker.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using heckler::LoopBreaker;
using heckler::ReplyLimit;
using Verdict = LoopBreaker::Verdict;
using namespace std::chrono_literals;

// Gives each LoopBreaker a clock that returns t0_ + now_ and counts its reads, so a test sets the
// time through now_ alone.
class LoopBreakerTest : public testing::Test {
  protected:
    // The default ReplyLimit, as the tests below show, answers ten messages within ten seconds and
    // then ignores the sender for thirty.
    LoopBreaker breaker(std::optional<ReplyLimit> limit = ReplyLimit{}) {
        return LoopBreaker(limit, [this] {
            ++reads_;
            return t0_ + now_;
        });
    }

    // The verdicts on messages from `sender` at the given times (from the start).
    std::vector<Verdict> at(LoopBreaker& b, std::int64_t sender,
                            const std::vector<LoopBreaker::Clock::duration>& times) {
        // now_ keeps the last time given, so a later call continues from it.
        std::vector<Verdict> verdicts;
        for (const auto time : times) {
            now_ = time;
            verdicts.push_back(b.check(sender));
        }
        return verdicts;
    }

    // every(100ms, 10) gives 0 ms, 100 ms, ... 900 ms, and `from` shifts them all.
    static std::vector<LoopBreaker::Clock::duration> every(LoopBreaker::Clock::duration step,
                                                           int count,
                                                           LoopBreaker::Clock::duration from = {}) {
        std::vector<LoopBreaker::Clock::duration> times;
        for (int n = 0; n < count; ++n)
            times.push_back(from + n * step);
        return times;
    }

    const LoopBreaker::Clock::time_point t0_ = LoopBreaker::Clock::now();
    LoopBreaker::Clock::duration now_{};
    int reads_ = 0;
};

const std::vector<Verdict> TEN_ANSWERS(10, Verdict::answer);

TEST_F(LoopBreakerTest, TheEleventhMessageWithinTenSecondsStartsThirtyQuietSeconds) {
    LoopBreaker b = breaker();
    EXPECT_EQ(at(b, 3, every(100ms, 10)), TEN_ANSWERS);
    // The eleventh message, at 1 s, is within ten seconds of the first ten. The quiet time runs
    // from it to 31 s, so 30.999 s is still ignored.
    EXPECT_EQ(at(b, 3, {1s, 5s, 30'999ms}),
              (std::vector{Verdict::start_ignoring, Verdict::ignore, Verdict::ignore}));
    // The quiet time is over: the count starts over.
    EXPECT_EQ(at(b, 3, every(10ms, 10, 31s)), TEN_ANSWERS);
    EXPECT_EQ(at(b, 3, {31'500ms}), std::vector{Verdict::start_ignoring});
}

TEST_F(LoopBreakerTest, PeopleWhoChatNeverMeetIt) {
    LoopBreaker b = breaker();
    // One message a second, for ever: never eleven within ten seconds.
    EXPECT_EQ(at(b, 3, every(1s, 100)), std::vector<Verdict>(100, Verdict::answer));
    // Ten in a burst, then a pause of ten seconds since the first, and ten more.
    EXPECT_EQ(at(b, 4, every(10ms, 10)), TEN_ANSWERS);
    // At 10 s the message from 0 s ages out, leaving nine in the window. Each later message drops
    // one more old one.
    EXPECT_EQ(at(b, 4, every(10ms, 10, 10s)), TEN_ANSWERS);
}

TEST_F(LoopBreakerTest, SendersCountApart) {
    LoopBreaker b = breaker();
    EXPECT_EQ(at(b, 3, every(10ms, 10)), TEN_ANSWERS);
    EXPECT_EQ(at(b, 4, every(10ms, 10, 100ms)), TEN_ANSWERS);
    EXPECT_EQ(at(b, 3, {1s}), std::vector{Verdict::start_ignoring});
    EXPECT_EQ(at(b, 5, {1s}), std::vector{Verdict::answer});
    EXPECT_EQ(at(b, 4, {1s, 2s}), (std::vector{Verdict::start_ignoring, Verdict::ignore}));
}

TEST_F(LoopBreakerTest, TheLimitIsTheOnesGiven) {
    // Limit 2 in 60 s. For sender 3, the third message at 59.5 s starts ignoring. For sender 4,
    // the message at 0 s has aged out by 60 s.
    LoopBreaker b = breaker(ReplyLimit{2, 60s});
    EXPECT_EQ(at(b, 3, {0s, 59s, 59'500ms}),
              (std::vector{Verdict::answer, Verdict::answer, Verdict::start_ignoring}));
    EXPECT_EQ(at(b, 4, {0s, 59s, 60s}),
              (std::vector{Verdict::answer, Verdict::answer, Verdict::answer}));
}

TEST_F(LoopBreakerTest, WithoutALimitEveryMessageIsAnsweredAndTheClockIsNotRead) {
    // With no limit the breaker never reads the clock, as reads_ staying at 0 shows.
    LoopBreaker b = breaker(std::nullopt);
    EXPECT_EQ(at(b, 3, every(1ms, 1000)), std::vector<Verdict>(1000, Verdict::answer));
    EXPECT_EQ(reads_, 0);
}

TEST_F(LoopBreakerTest, SilentSendersAreForgottenButQuietOnesAreNot) {
    LoopBreaker b = breaker(ReplyLimit{1, 10s});
    // Sender 1 starts ignoring at 0 s. At 20 s it is still quiet, and by 31 s the thirty seconds
    // are over, even after 4998 other senders have passed.
    EXPECT_EQ(at(b, 1, {0s, 0s}), (std::vector{Verdict::answer, Verdict::start_ignoring}));
    // Thousands of senders pass, one message each, while sender 1 is in its quiet time.
    for (std::int64_t sender = 2; sender < 5000; ++sender) {
        ASSERT_EQ(at(b, sender, {1s + sender * 1ms}), std::vector{Verdict::answer}) << sender;
    }
    EXPECT_EQ(at(b, 1, {20s}), std::vector{Verdict::ignore});
    EXPECT_EQ(at(b, 1, {31s, 31s}), (std::vector{Verdict::answer, Verdict::start_ignoring}));
}

// coarse_now() may lag the steady clock by up to 50 ms or lead it by 1 ms, on each of 100 samples.
TEST(LoopBreakerClockTest, TheCoarseClockIsTheSteadyClockToAFewMilliseconds) {
    for (int n = 0; n < 100; ++n) {
        const auto steady = LoopBreaker::Clock::now();
        const auto coarse = LoopBreaker::coarse_now();
        ASSERT_LE(coarse, steady + 1ms);
        ASSERT_GE(coarse, steady - 50ms);
    }
}

}  // namespace
