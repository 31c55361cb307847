#include "replies.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tt/errors.hpp"

namespace tt::detail {
namespace {

constexpr std::string_view LEFT_OPEN = "the server began another reply before it ended this one";
constexpr std::string_view TIMED_OUT = "the server did not end the reply in time";

}  // namespace

std::int64_t Replies::open(OnReply on_reply) {
    for (std::int64_t tried = 2; tried <= LAST_ID; ++tried) {
        const std::int64_t id = next_;
        next_ = next_ == LAST_ID ? 2 : next_ + 1;
        if (waiting_.contains(id)) continue;
        waiting_.emplace(id, Waiting{std::move(on_reply), {}, ++sent_});
        next_sent_id_ = id;
        return id;
    }
    throw Error("too many commands wait for their reply");
}

void Replies::cancel(std::int64_t id) noexcept {
    if (next_sent_id_ == id) next_sent_id_.reset();
    const auto found = waiting_.find(id);
    if (found == waiting_.end()) return;
    if (frame_ == &found->second) frame_ = nullptr;
    waiting_.erase(found);
}

void Replies::expect(std::int64_t id) {
    next_sent_id_ = id;
    if (id == 1) return;
    waiting_.try_emplace(id);
}

void Replies::sent() {
    if (const auto id = std::exchange(next_sent_id_, std::nullopt)) {
        in_flight(*id);
    } else if (in_flight_.empty()) {
        ++plain_first_;
    } else {
        ++in_flight_.back().plain_after;
    }
}

void Replies::sent_login() {
    next_sent_id_.reset();
    in_flight(1);
}

void Replies::in_flight(std::int64_t id) {
    // A server that answers nothing cannot make the list grow without end: the oldest is then
    // counted as a command without an id, which costs only the match of an unframed error.
    if (in_flight_.size() >= static_cast<std::size_t>(LAST_ID)) {
        plain_first_ += 1 + in_flight_.front().plain_after;
        in_flight_.pop_front();
    }
    in_flight_.push_back(InFlight{id});
}

std::optional<std::int64_t> Replies::take_oldest() noexcept {
    if (plain_first_ != 0) {
        --plain_first_;
        return std::nullopt;
    }
    if (in_flight_.empty()) return std::nullopt;
    const InFlight oldest = in_flight_.front();
    in_flight_.pop_front();
    plain_first_ = oldest.plain_after;
    return oldest.id;
}

void Replies::begin(const ParamValue& id, Clock::time_point deadline) {
    // Frames do not nest: a server that begins another has left this one open for good.
    std::exception_ptr failure;
    if (frame_open_) {
        try {
            lose_frame(LEFT_OPEN);
        } catch (...) {
            failure = std::current_exception();
        }
    }
    frame_open_ = true;
    frame_deadline_ = deadline;
    frame_ = nullptr;
    frame_id_.reset();
    if (const auto* number = id.if_int()) {
        frame_id_ = *number;
        const auto found = waiting_.find(*number);
        if (found != waiting_.end() && found->second.on_reply) frame_ = &found->second;
        // Every command sent before it has had its answer.
        const auto in = std::find_if(in_flight_.begin(), in_flight_.end(),
                                     [&](const InFlight& f) { return f.id == *number; });
        if (in != in_flight_.end()) {
            plain_first_ = in->plain_after;
            in_flight_.erase(in_flight_.begin(), in + 1);
        }
    }
    if (failure) std::rethrow_exception(failure);
}

void Replies::add(std::string_view name, const LineView& line) {
    if (frame_ == nullptr) return;
    auto& event = frame_->reply.events.emplace_back();
    event.name = name;
    for (const auto& field : line.fields()) {
        event.params.set(field.key, LineView::decode(field.key, field.raw));
    }
}

bool Replies::refuse(ServerError error) {
    if (frame_open_) {
        if (frame_ == nullptr) return false;
        frame_->reply.status = Reply::Status::refused;
        if (!frame_->reply.error) frame_->reply.error = std::move(error);
        return true;
    }
    const auto id = take_oldest();
    if (!id) return false;
    const auto found = waiting_.find(*id);
    if (found == waiting_.end()) return false;
    const bool handled = static_cast<bool>(found->second.on_reply);
    found->second.reply.status = Reply::Status::refused;
    found->second.reply.error = std::move(error);
    finish(found);
    return handled;
}

void Replies::answered() {
    // An id's answer is its frame: the frame may still come, and the command waits for it.
    if (!frame_open_) take_oldest();
}

void Replies::end(const ParamValue& id) {
    const auto* number = id.if_int();
    if (frame_open_ && (number != nullptr ? frame_id_ == *number : !frame_id_)) {
        frame_open_ = false;
        frame_id_.reset();
        frame_ = nullptr;
    }
    if (number == nullptr) return;
    const auto found = waiting_.find(*number);
    if (found != waiting_.end()) finish(found);
}

void Replies::expire(Clock::time_point now) {
    if (frame_open_ && now >= frame_deadline_) lose_frame(TIMED_OUT);
}

void Replies::lose_frame(std::string_view reason) {
    const auto id = frame_id_;
    frame_open_ = false;
    frame_id_.reset();
    frame_ = nullptr;
    if (!id) return;
    const auto found = waiting_.find(*id);
    if (found == waiting_.end()) return;
    // A refusal that came inside the frame stands; otherwise nobody knows how it went.
    Reply& reply = found->second.reply;
    if (!reply.refused()) {
        reply.status = Reply::Status::lost;
        reply.reason = reason;
    }
    finish(found);
}

void Replies::finish(std::unordered_map<std::int64_t, Waiting>::iterator found) {
    Waiting done = std::move(found->second);
    waiting_.erase(found);
    if (done.on_reply) done.on_reply(done.reply);
}

void Replies::lose_all(std::string_view reason) {
    frame_ = nullptr;
    frame_open_ = false;
    frame_id_.reset();
    next_sent_id_.reset();
    plain_first_ = 0;
    in_flight_.clear();
    // Handlers may send commands of their own, which wait anew: the ones lost leave first,
    // and hear of it in the order in which they were sent.
    std::vector<Waiting> lost;
    lost.reserve(waiting_.size());
    for (auto& [id, waiting] : waiting_) {
        if (waiting.on_reply) lost.push_back(std::move(waiting));
    }
    waiting_.clear();
    std::sort(lost.begin(), lost.end(),
              [](const Waiting& a, const Waiting& b) { return a.sent < b.sent; });
    std::exception_ptr failure;
    for (auto& waiting : lost) {
        waiting.reply.status = Reply::Status::lost;
        waiting.reply.reason = reason;
        try {
            waiting.on_reply(waiting.reply);
        } catch (...) {
            // Every handler hears of the loss; the first failure is the caller's to see.
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

}  // namespace tt::detail
