/*
 * Buffers outgoing lines as CR LF terminated bytes and paces them against a command limit and a
 * write-ahead bound. Each add goes through enqueue. There a line joins out_ at once if a time is
 * given, nothing waits and may_join allows it; otherwise it queues in waiting_. The owner writes
 * bytes() and reports progress through consume. consume restamps the pacer, wipes written secrets,
 * clears or compacts out_, and then releases due lines. Secrets in out_ are tracked as one byte
 * range that is zeroed once written or cleared.
 */
#include "outbox.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace tt::detail {
namespace {

// Room kept for the bytes of one step, so that lines of the usual sizes take no allocation.
constexpr std::size_t ROOM = std::size_t{72} * 1024;
// Written bytes in front of the rest are dropped once they pass this.
constexpr std::size_t COMPACT_AT = std::size_t{64} * 1024;

}  // namespace

// need is at least ROOM, so even 10 pending bytes plus a 100-byte line reserve 73728 bytes.
void Outbox::reserve_for(std::size_t extra) {
    const std::size_t need = std::max(out_.size() + extra, ROOM);
    if (need <= out_.capacity()) return;
    if (secret_from_ == std::string::npos) {
        out_.reserve(need);
        return;
    }
    // A reallocation would free the old bytes as they are: they are copied and wiped instead.
    std::string bigger;
    // Doubling keeps such copies rare. explicit_bzero is used because a memset of memory about to
    // be freed may be removed by the optimiser.
    bigger.reserve(std::max(need, 2 * out_.capacity()));
    bigger.append(out_);
    explicit_bzero(out_.data(), out_.size());
    out_.swap(bigger);
}

void Outbox::join(std::string_view line, std::string_view suffix, bool secret,
                  Clock::time_point now) {
    // The extra 2 bytes are for CR LF.
    reserve_for(line.size() + suffix.size() + 2);
    pacer_.record(now);
    // When nothing was pending, the stall clock restarts at this join rather than at an earlier
    // write.
    if (empty()) since_.reset();
    // Only the first secret sets the start; later ones move secret_end_. Non-secret lines between
    // them therefore fall inside the range and are wiped too.
    if (secret && secret_from_ == std::string::npos) secret_from_ = out_.size();
    out_ += line;
    out_ += suffix;
    // The secret range ends before the CR LF.
    if (secret) secret_end_ = out_.size();
    out_ += '\r';
    out_ += '\n';
    if (!since_) since_ = now;
}

void Outbox::add(std::string_view line, LineKind kind, std::optional<Clock::time_point> now) {
    enqueue(line, {}, kind, now);
}

void Outbox::add(std::string_view line, std::int64_t id, LineKind kind,
                 std::optional<Clock::time_point> now) {
    // " id=" and at most 20 digits and a sign.
    char suffix[32];
    // snprintf returns the length written. " id=" plus a sign and 19 digits is 24 characters, so
    // the text fits in 32 bytes.
    const int n = std::snprintf(suffix, sizeof suffix, " id=%lld", static_cast<long long>(id));
    enqueue(line, std::string_view(suffix, static_cast<std::size_t>(n)), kind, now);
}

void Outbox::enqueue(std::string_view line, std::string_view suffix, LineKind kind,
                     std::optional<Clock::time_point> now) {
    // The flag is taken by this line on either path, so it never carries over to the next add.
    const bool secret = std::exchange(next_secret_, false);
    // A line without a time, or arriving while others wait, queues behind them so that order is
    // kept.
    if (now && waiting_.empty() && may_join(*now)) {
        join(line, suffix, secret, *now);
        return;
    }
    std::string waiting;
    waiting.reserve(line.size() + suffix.size());
    waiting.append(line).append(suffix);
    // Counted with CR LF, matching what release_due and the drop loops subtract.
    const std::size_t bytes = waiting.size() + 2;
    if (kind == LineKind::ping) {
        // Pings go ahead of the commands, behind any ping already waiting.
        const auto first_command =
            std::find_if(waiting_.begin(), waiting_.end(),
                         [](const Waiting& w) { return w.kind != LineKind::ping; });
        // For example, waiting [ping, cmd, cmd] plus a new ping becomes [ping, ping, cmd, cmd].
        waiting_.insert(first_command, Waiting{std::move(waiting), kind, secret});
    } else {
        waiting_.push_back(Waiting{std::move(waiting), kind, secret});
    }
    waiting_bytes_ += bytes;
    if (kind == LineKind::droppable) ++waiting_droppable_;
    // Runs after the insert, so a new droppable line can itself be dropped.
    keep_within_bound();
}

void Outbox::release_due(Clock::time_point now) {
    while (!waiting_.empty() && may_join(now)) {
        Waiting& next = waiting_.front();
        join(next.line, {}, next.secret, now);
        // Once joined, the waiting copy of a secret is wiped; out_ now holds the only copy until
        // it is written.
        if (next.secret) explicit_bzero(next.line.data(), next.line.size());
        waiting_bytes_ -= next.line.size() + 2;
        if (next.kind == LineKind::droppable) --waiting_droppable_;
        waiting_.pop_front();
    }
}

std::optional<Clock::time_point> Outbox::next_turn() const noexcept {
    // While WRITE_AHEAD bytes are unwritten no timer helps: consume releases lines as room
    // appears.
    if (waiting_.empty() || out_.size() - written_ >= WRITE_AHEAD) return std::nullopt;
    return pacer_.next_slot();
}

void Outbox::consume(std::size_t n, Clock::time_point now) {
    if (n == 0) return;
    if (pacer_.limited()) {
        // The lines that went, and those still behind them, went no earlier than now: a call
        // that took long (a program's handler) counted them from its start. The server counts
        // from when they arrive.
        pacer_.restamp(static_cast<std::size_t>(std::count(
                           out_.begin() + static_cast<std::ptrdiff_t>(written_), out_.end(), '\n')),
                       now);
    }
    // n beyond the pending bytes is clamped, so written_ never passes out_.size().
    written_ += std::min(n, out_.size() - written_);
    since_ = now;
    wipe_written();
    // The clear keeps capacity, so the next lines need no allocation.
    if (written_ == out_.size()) {
        out_.clear();
        written_ = 0;
        since_.reset();
    } else if (written_ >= COMPACT_AT && secret_from_ == std::string::npos) {
        // Not while a secret waits: the move would leave a copy of it behind.
        out_.erase(0, written_);
        written_ = 0;
    }
    release_due(now);
}

void Outbox::wipe_written() noexcept {
    if (secret_from_ == std::string::npos || secret_end_ == std::string::npos) return;
    if (written_ < secret_end_) return;
    // Runs only once written_ reaches secret_end_. For example, a secret at [100,140) stays in
    // place until 140 bytes have been written.
    std::memset(out_.data() + secret_from_, 0, secret_end_ - secret_from_);
    secret_from_ = secret_end_ = std::string::npos;
}

std::optional<Clock::time_point> Outbox::stalled_since() const noexcept {
    if (empty()) return std::nullopt;
    return since_;
}

void Outbox::set_limit(std::size_t commands, Clock::duration window) {
    pacer_.set_limit(commands, window);
}

Backlog Outbox::backlog() const noexcept {
    return Backlog{waiting_.size(), out_.size() - written_ + waiting_bytes_, dropped_};
}

void Outbox::keep_within_bound() noexcept {
    std::size_t kept = out_.size() - written_ + waiting_bytes_;
    for (auto it = waiting_.begin();
         kept > max_bytes_ && waiting_droppable_ != 0 && it != waiting_.end();) {
        if (it->kind != LineKind::droppable) {
            ++it;
            continue;
        }
        kept -= it->line.size() + 2;
        waiting_bytes_ -= it->line.size() + 2;
        --waiting_droppable_;
        ++dropped_;
        it = waiting_.erase(it);
    }
}

std::size_t Outbox::drop_waiting(std::size_t keep) {
    std::size_t dropped = 0;
    // These drops are not counted in dropped_; the count is returned instead. If too few lines are
    // droppable, more than keep lines remain.
    for (auto it = waiting_.begin(); it != waiting_.end() && waiting_.size() > keep;) {
        if (it->kind == LineKind::droppable) {
            waiting_bytes_ -= it->line.size() + 2;
            --waiting_droppable_;
            it = waiting_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    return dropped;
}

void Outbox::clear() noexcept {
    if (secret_from_ != std::string::npos) {
        // Zeros from the secret's start to the end of the buffer, which also covers the trailing
        // CR LF and any later lines.
        std::memset(out_.data() + secret_from_, 0, out_.size() - secret_from_);
        secret_from_ = secret_end_ = std::string::npos;
    }
    for (auto& w : waiting_) {
        if (w.secret) explicit_bzero(w.line.data(), w.line.size());
    }
    out_.clear();
    written_ = 0;
    since_.reset();
    waiting_.clear();
    waiting_bytes_ = 0;
    waiting_droppable_ = 0;
    next_secret_ = false;
}

}  // namespace tt::detail
