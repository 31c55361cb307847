#include "presence.hpp"

#include <algorithm>

#include "common/visible.hpp"
#include "tt/session.hpp"

namespace heckler {
namespace {

// A text value in its written form; a server may send an all-digit text bare.
template <class Value>
std::string text_of(const Value* value) {
    return value != nullptr ? value->str() : std::string();
}

// Who a kicker id names: the user's nickname, or the id when the cache does not know it.
std::string kicker_name(const tt::Session& server, const tt::ParamValue& kickerid) {
    if (const auto* user = server.state().get_user(kickerid)) {
        if (const auto* nickname = user->find("nickname")) return nickname->str();
    }
    return "user " + kickerid.str();
}

}  // namespace

void Presence::subscribe(tt::Session& server) {
    server.subscribe("kicked", tt::Subscriber(*this, &Presence::on_kicked));
    server.subscribe("error", tt::Subscriber(*this, &Presence::on_error));
    server.subscribe("end", tt::Subscriber(*this, &Presence::on_end));
}

tt::ParamValue Presence::track_join(std::int64_t to, std::optional<std::int64_t> from) {
    joins_.push_back({next_id_, to, from});
    return next_id_++;
}

std::optional<std::int64_t> Presence::destination() const noexcept {
    if (joins_.empty()) return std::nullopt;
    return joins_.back().to;
}

void Presence::on_kicked(tt::Session& server, tt::ParamMap& params) {
    const auto* kicker = params.find("kickerid");
    const tt::ParamValue kickerid = kicker != nullptr ? *kicker : tt::ParamValue(0);
    const auto* chanid = params.find("chanid");
    if (chanid == nullptr) {
        kicked_off_by_ = kicker_name(server, kickerid);  // the logout follows
        return;
    }
    // Only a kick out of the bot's own channel leaves it in none.
    const auto* own = server.state().me.find("chanid");
    if (own == nullptr || !(*own == *chanid)) return;
    if (kickerid.empty()) {
        // A removed channel kicks its users out first, in the server's name.
        const auto* channel = server.state().get_channel(*chanid);
        lines_.print("not in a channel: channel " +
                     common::visible(channel != nullptr ? text_of(channel->find("channel"))
                                                        : chanid->str()) +
                     " was removed");
    } else {
        lines_.print("not in a channel: kicked by " +
                     common::visible(kicker_name(server, kickerid)));
    }
}

const Presence::Join* Presence::answered_join(const tt::Session& server) const {
    const auto* id = server.state().current_id.if_int();
    if (id == nullptr) return nullptr;
    const auto found = std::find_if(joins_.begin(), joins_.end(),
                                    [id](const Join& join) { return join.id == *id; });
    return found != joins_.end() ? &*found : nullptr;
}

bool Presence::answering_join(const tt::Session& server) const {
    return answered_join(server) != nullptr;
}

void Presence::on_error(tt::Session& server, tt::ParamMap& params) {
    const Join* refused = answered_join(server);
    if (refused == nullptr) return;
    if (server.state().me.contains("chanid")) return;  // refused, but still in a channel
    const std::string reason = common::visible(text_of(params.find("message")));
    // Back to the channel it left for this one; a refusal of that is told as none.
    if (const auto from = refused->from) {
        const auto* channel = server.state().get_channel(*from);
        if (channel != nullptr && !server.not_ready()) {
            server.join(*channel, "", track_join(*from));
            lines_.print("join refused: " + reason + "; going back to " +
                         common::visible(text_of(channel->find("channel"))));
            return;
        }
    }
    lines_.print("not in a channel: " + reason);
}

void Presence::on_end(tt::Session& /*server*/, tt::ParamMap& params) {
    if (const auto* id = params.find("id"); id != nullptr && id->is_int()) {
        std::erase_if(joins_, [id](const Join& join) { return join.id == id->as_int(); });
    }
}

}  // namespace heckler
