#include "outbox.hpp"

#include <algorithm>
#include <cstring>

namespace tt::detail {
namespace {

// Room kept for the bytes of one step, so that lines of the usual sizes take no allocation.
constexpr std::size_t ROOM = std::size_t{72} * 1024;
// Written bytes in front of the rest are dropped once they pass this.
constexpr std::size_t COMPACT_AT = std::size_t{64} * 1024;

}  // namespace

void Outbox::append(std::string_view line) {
    if (out_.capacity() < ROOM) out_.reserve(ROOM);
    if (empty()) since_.reset();
    out_ += line;
    if (secret_from_ != std::string::npos && secret_end_ == std::string::npos) {
        secret_end_ = out_.size();
    }
    out_ += '\r';
    out_ += '\n';
}

void Outbox::add(std::string_view line, LineKind kind, Clock::time_point now) {
    if (waiting_.empty() && pacer_.next_slot() <= now) {
        pacer_.record(now);
        append(line);
        if (!since_) since_ = now;
        return;
    }
    if (kind == LineKind::ping) {
        // Pings go ahead of the commands, behind any ping already waiting.
        const auto first_command =
            std::find_if(waiting_.begin(), waiting_.end(),
                         [](const Waiting& w) { return w.kind != LineKind::ping; });
        waiting_.insert(first_command, Waiting{std::string(line), kind});
    } else {
        waiting_.push_back(Waiting{std::string(line), kind});
    }
}

void Outbox::release_due(Clock::time_point now) {
    while (!waiting_.empty() && pacer_.next_slot() <= now) {
        pacer_.record(now);
        append(waiting_.front().line);
        if (!since_) since_ = now;
        waiting_.pop_front();
    }
}

std::optional<Clock::time_point> Outbox::next_turn() const noexcept {
    if (waiting_.empty()) return std::nullopt;
    return pacer_.next_slot();
}

void Outbox::consume(std::size_t n, Clock::time_point now) noexcept {
    if (n == 0) return;
    written_ += std::min(n, out_.size() - written_);
    since_ = now;
    wipe_written();
    if (written_ == out_.size()) {
        out_.clear();
        written_ = 0;
        since_.reset();
    } else if (written_ >= COMPACT_AT) {
        out_.erase(0, written_);
        written_ = 0;
    }
}

void Outbox::wipe_written() noexcept {
    if (secret_from_ == std::string::npos || secret_end_ == std::string::npos) return;
    if (written_ < secret_end_) return;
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

std::size_t Outbox::drop_waiting(std::size_t keep) {
    std::size_t dropped = 0;
    for (auto it = waiting_.begin(); it != waiting_.end() && waiting_.size() > keep;) {
        if (it->kind == LineKind::droppable) {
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
        std::memset(out_.data() + secret_from_, 0, out_.size() - secret_from_);
        secret_from_ = secret_end_ = std::string::npos;
    }
    out_.clear();
    written_ = 0;
    since_.reset();
    waiting_.clear();
}

}  // namespace tt::detail
