#include "core/dispatcher.hpp"

#include <algorithm>

#include "tt/errors.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace detail {
namespace {

std::string lower_ascii(std::string_view text) {
    std::string lowered(text);
    to_lower_ascii(lowered);
    return lowered;
}

}  // namespace

void to_lower_ascii(std::string& text) noexcept {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
}

Subscriber Dispatcher::subscribe(std::string_view event, Subscriber func) {
    subscriptions_[lower_ascii(event)].push_back(func);
    return func;
}

void Dispatcher::unsubscribe(std::string_view event, const Subscriber& func) {
    const std::string key = lower_ascii(event);
    const auto found = subscriptions_.find(key);
    if (found == subscriptions_.end()) {
        throw MissingKeyError("no subscribers for event \"" + key + "\"");
    }
    auto& list = found->second;
    const auto entry = std::find(list.begin(), list.end(), func);
    if (entry == list.end()) {
        throw NotFoundError("subscriber not registered for event \"" + key + "\"");
    }
    list.erase(entry);
}

bool Dispatcher::has(std::string_view event) const {
    const auto found = subscriptions_.find(event);
    return found != subscriptions_.end() && !found->second.empty();
}

void Dispatcher::dispatch(Session& session, Event& event) {
    const auto found = subscriptions_.find(event.name());
    if (found == subscriptions_.end()) return;
    // Map entries never move, but a subscriber may grow or shrink this list: walk it by
    // position and call a copy of each entry.
    const auto& list = found->second;
    for (std::size_t i = 0; i < list.size(); ++i) {  // NOLINT(modernize-loop-convert)
        const Subscriber subscriber = list[i];
        subscriber(session, event);
    }
}

}  // namespace detail

const LineView& Event::line() {
    if (line_ == nullptr) {
        // A line needs an event word to carry its parameters; the view then names the event
        // as this one is named, even when it has no name.
        // The parameters are written as held: they may have come from a received line, whose
        // texts need not be valid wire form.
        own_text_.clear();
        LineWriter writer(own_text_, "-", LineWriter::AsHeld{});
        for (const auto& [key, value] : *params_) {
            writer.add(key, value);
        }
        own_line_.parse(own_text_);
        own_line_.event_ = name_;
        line_ = &own_line_;
    }
    return *line_;
}

ParamMap& Event::params() {
    if (!built_) {
        line_->to_params(*params_);
        built_ = true;
    }
    return *params_;
}

}  // namespace tt
