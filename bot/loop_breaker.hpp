// LoopBreaker: stops the bot from answering a sender who keeps it answering without a pause.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <unordered_map>
#include <vector>

namespace heckler {

/// How many messages the bot answers from one user within a span of time.
struct ReplyLimit {
    /// The most that a limit may count: the times of that many messages are kept per sender.
    static constexpr std::size_t MOST_MESSAGES = 100;
    /// The longest span that a limit may have.
    static constexpr std::chrono::seconds LONGEST_SPAN{3600};
    /// How long a sender who passed the limit gets no answer.
    static constexpr std::chrono::seconds QUIET{30};

    std::size_t messages = 10;      ///< answered within `span`, from 1 to MOST_MESSAGES
    std::chrono::seconds span{10};  ///< from 1 s to LONGEST_SPAN
};

/// Tells, message by message, whether to answer the sender. One more message than the limit
/// allows within its span starts a quiet time (ReplyLimit::QUIET) in which that sender gets no
/// answer; then the count starts over. Two bots that answer each other fall silent so. Without
/// a limit every message is answered and the clock is never read.
///
/// After the first message of a sender, a check takes no allocation; senders that have been
/// silent for a span are forgotten now and then.
class LoopBreaker {
  public:
    using Clock = std::chrono::steady_clock;
    /// The clock; tests drive their own.
    using Now = std::function<Clock::time_point()>;

    /// The time on the same clock as Clock::now(), to a few milliseconds, which are plenty
    /// here, at a fraction of the cost.
    static Clock::time_point coarse_now() noexcept;

    enum class Verdict {
        answer,          ///< answer the message
        start_ignoring,  ///< the message passes the limit: the quiet time starts with it
        ignore,          ///< the sender is in a quiet time
    };

    explicit LoopBreaker(std::optional<ReplyLimit> limit = std::nullopt, Now now = coarse_now);

    /// The verdict on a message from `sender` that comes now; it counts toward the limit when
    /// it is to be answered.
    Verdict check(std::int64_t sender);

    [[nodiscard]] const std::optional<ReplyLimit>& limit() const noexcept { return limit_; }

  private:
    struct Sender {
        std::vector<Clock::time_point> times;  // of the last messages answered, a ring
        std::size_t next = 0;                  // the oldest of them, once the ring is full
        Clock::time_point quiet_until{};
        Clock::time_point last{};
    };
    // Forgets the senders that have been silent for a span and are not in a quiet time.
    void forget_silent(Clock::time_point now);

    std::optional<ReplyLimit> limit_;
    Now now_;
    std::unordered_map<std::int64_t, Sender> senders_;
    // The sender of the last message, found again without a look-up when he speaks again.
    std::int64_t last_id_ = 0;
    Sender* last_ = nullptr;
    std::size_t forget_at_ = FIRST_FORGET;
    static constexpr std::size_t FIRST_FORGET = 1024;
};

}  // namespace heckler
