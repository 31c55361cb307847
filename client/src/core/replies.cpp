#include "replies.hpp"

#include <algorithm>
#include <exception>
#include <string>
#include <utility>
#include <vector>

#include "tt/errors.hpp"

namespace tt::detail {

std::int64_t Replies::open(OnReply on_reply) {
    for (std::int64_t tried = 2; tried <= LAST_ID; ++tried) {
        const std::int64_t id = next_;
        next_ = next_ == LAST_ID ? 2 : next_ + 1;
        if (waiting_.contains(id)) continue;
        waiting_.emplace(id, Waiting{std::move(on_reply), {}, ++sent_});
        return id;
    }
    throw Error("too many commands wait for their reply");
}

void Replies::cancel(std::int64_t id) noexcept {
    if (frame_id_ == id) frame_ = nullptr;
    waiting_.erase(id);
}

void Replies::expect(std::int64_t id) {
    if (id == 1) return;
    waiting_.try_emplace(id);
}

void Replies::begin(const ParamValue& id) {
    frame_ = nullptr;
    frame_id_ = 0;
    const auto* number = id.if_int();
    if (number == nullptr) return;
    frame_id_ = *number;
    const auto found = waiting_.find(*number);
    if (found != waiting_.end() && found->second.on_reply) frame_ = &found->second;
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
    if (frame_ == nullptr) return false;
    frame_->reply.status = Reply::Status::refused;
    if (!frame_->reply.error) frame_->reply.error = std::move(error);
    return true;
}

void Replies::end(const ParamValue& id) {
    const auto* number = id.if_int();
    if (number != nullptr && *number == frame_id_) {
        frame_ = nullptr;
        frame_id_ = 0;
    }
    if (number == nullptr) return;
    const auto found = waiting_.find(*number);
    if (found == waiting_.end()) return;
    Waiting done = std::move(found->second);
    waiting_.erase(found);
    if (done.on_reply) done.on_reply(done.reply);
}

void Replies::lose_all(std::string_view reason) {
    frame_ = nullptr;
    frame_id_ = 0;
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
