// The typed events: each read from its line and from the cache as the event has left it.
#include "tt/events.hpp"

#include "core/session_impl.hpp"
#include "tt/codec.hpp"
#include "tt/session.hpp"

namespace tt {
namespace {

// A field for which get_int yields nothing reads as 0. For example, a line without chanid reports
// channel 0.
std::int64_t number_of(const LineView& line, std::string_view key) noexcept {
    return line.get_int(key).value_or(0);
}

}  // namespace

std::string TextMessage::text() const {
    return from_wire(wire);
}

template <>
std::optional<TextMessage> Session::as<TextMessage>(Event& event) const {
    if (event.name() != TextMessage::EVENT) return std::nullopt;
    // One pass over the line's fields, the last of a repeated key counting: this runs for every
    // message that a program reads.
    TextMessage message;
    for (const auto& [key, raw] : event.line().fields()) {
        if (key == "content") {
            // The content stays in its wire form here; text() turns it into plain text through
            // from_wire. A field that is absent or fails to decode keeps its default value.
            message.wire = LineView::decode_text(raw).value_or(std::string_view());
        } else if (key == "srcuserid") {
            message.from = LineView::decode_int(raw).value_or(0);
        } else if (key == "type") {
            message.kind = LineView::decode_int(raw).value_or(0);
        } else if (key == "chanid") {
            message.channel = LineView::decode_int(raw).value_or(0);
        } else if (key == "destuserid") {
            message.to = LineView::decode_int(raw).value_or(0);
        }
    }
    // A message from a user that the cache does not hold still converts: sender stays empty and
    // nickname keeps its default.
    if (const auto* record = state().get_user(message.from)) {
        message.sender.emplace(*record, state());
        message.nickname = message.sender->nickname();
    }
    return message;
}

// The cached user that the event names by `userid`, or the one it has just removed.
std::optional<User> Session::Impl::user_of(Event& event) const {
    // The live cache is checked first, then the record most recently removed. This lets handlers
    // of a removal event still read the user.
    const auto userid = event.line().get_int("userid");
    if (!userid) return std::nullopt;
    if (const auto* record = state.get_user(*userid)) return User(*record, state);
    // Both sides are optionals, so a departed record without a userid never equals an engaged id.
    if (has_departed && departed.get_int("userid") == userid) return User(departed, state);
    return std::nullopt;
}

// The cached channel that the event names by `chanid`, or the one it has just removed.
std::optional<Channel> Session::Impl::channel_of(Event& event) const {
    // Works like user_of, keyed by chanid against the channel cache and the departed record.
    const auto chanid = event.line().get_int("chanid");
    if (!chanid) return std::nullopt;
    if (const auto* record = state.get_channel(*chanid)) return Channel(*record, state);
    if (has_departed && departed.get_int("chanid") == chanid) return Channel(departed, state);
    return std::nullopt;
}

template <>
std::optional<UserLoggedIn> Session::as<UserLoggedIn>(Event& event) const {
    if (event.name() != UserLoggedIn::EVENT) return std::nullopt;
    auto user = impl_->user_of(event);
    if (!user) return std::nullopt;
    return UserLoggedIn{*user};
}

template <>
std::optional<UserLoggedOut> Session::as<UserLoggedOut>(Event& event) const {
    // Converts only while a departed record is held. user_of still prefers a cached user with the
    // same id if one exists.
    if (event.name() != UserLoggedOut::EVENT || !impl_->has_departed) return std::nullopt;
    auto user = impl_->user_of(event);
    if (!user) return std::nullopt;
    return UserLoggedOut{*user};
}

template <>
std::optional<UserJoined> Session::as<UserJoined>(Event& event) const {
    if (event.name() != UserJoined::EVENT) return std::nullopt;
    auto user = impl_->user_of(event);
    if (!user) return std::nullopt;
    // The channel comes from the line, not from the user record, and reads as 0 when absent.
    return UserJoined{*user, number_of(event.line(), "chanid")};
}

template <>
std::optional<UserLeft> Session::as<UserLeft>(Event& event) const {
    if (event.name() != UserLeft::EVENT) return std::nullopt;
    auto user = impl_->user_of(event);
    if (!user) return std::nullopt;
    return UserLeft{*user, number_of(event.line(), "chanid")};
}

template <>
std::optional<UserUpdated> Session::as<UserUpdated>(Event& event) const {
    if (event.name() != UserUpdated::EVENT) return std::nullopt;
    auto user = impl_->user_of(event);
    if (!user) return std::nullopt;
    return UserUpdated{*user};
}

template <>
std::optional<ChannelAdded> Session::as<ChannelAdded>(Event& event) const {
    if (event.name() != ChannelAdded::EVENT) return std::nullopt;
    auto channel = impl_->channel_of(event);
    if (!channel) return std::nullopt;
    return ChannelAdded{*channel};
}

template <>
std::optional<ChannelUpdated> Session::as<ChannelUpdated>(Event& event) const {
    if (event.name() != ChannelUpdated::EVENT) return std::nullopt;
    auto channel = impl_->channel_of(event);
    if (!channel) return std::nullopt;
    return ChannelUpdated{*channel};
}

template <>
std::optional<ChannelRemoved> Session::as<ChannelRemoved>(Event& event) const {
    // Like a logout, this requires a departed record to be held.
    if (event.name() != ChannelRemoved::EVENT || !impl_->has_departed) return std::nullopt;
    auto channel = impl_->channel_of(event);
    if (!channel) return std::nullopt;
    return ChannelRemoved{*channel};
}

template <>
std::optional<FileAdded> Session::as<FileAdded>(Event& event) const {
    if (event.name() != FileAdded::EVENT) return std::nullopt;
    // A file is looked up by both fileid and chanid, so a line missing either yields nothing.
    const auto fileid = event.line().get_int("fileid");
    const auto chanid = event.line().get_int("chanid");
    if (!fileid || !chanid) return std::nullopt;
    const Record* file = state().get_file(*fileid, *chanid);
    if (file == nullptr) return std::nullopt;
    return FileAdded{File(*file, state())};
}

template <>
std::optional<FileRemoved> Session::as<FileRemoved>(Event& event) const {
    if (event.name() != FileRemoved::EVENT) return std::nullopt;
    const auto name = event.line().get_text("filename");
    const auto chanid = event.line().get_int("chanid");
    if (!name || !chanid) return std::nullopt;
    // Built from the line alone, without a cache lookup, so it converts even when the file is no
    // longer cached.
    return FileRemoved{std::string(*name), *chanid};
}

template <>
std::optional<Joined> Session::as<Joined>(Event& event) const {
    if (event.name() != Joined::EVENT) return std::nullopt;
    auto channel = impl_->channel_of(event);
    if (!channel) return std::nullopt;
    return Joined{*channel};
}

template <>
std::optional<Left> Session::as<Left>(Event& event) const {
    if (event.name() != Left::EVENT) return std::nullopt;
    // Left and Kicked read only the line, so they convert even when the channel is no longer
    // cached.
    return Left{number_of(event.line(), "chanid")};
}

template <>
std::optional<Kicked> Session::as<Kicked>(Event& event) const {
    if (event.name() != Kicked::EVENT) return std::nullopt;
    return Kicked{number_of(event.line(), "kickerid"), number_of(event.line(), "chanid")};
}

template <>
std::optional<LoggedOut> Session::as<LoggedOut>(Event& event) const {
    if (event.name() != LoggedOut::EVENT) return std::nullopt;
    // The own logout comes without a user id, or with the own one.
    const auto userid = event.line().get_int("userid");
    // Accepts an absent or zero userid, or the own one. For example, with own id 7, userid=42
    // yields nothing while userid=0 yields LoggedOut. If the own record has no userid, any
    // non-zero id is rejected.
    if (userid && *userid != 0 && userid != state().me.get_int("userid")) return std::nullopt;
    return LoggedOut{};
}

template <>
std::optional<ServerUpdated> Session::as<ServerUpdated>(Event& event) const {
    if (event.name() != ServerUpdated::EVENT) return std::nullopt;
    // Points at the session's live parameters rather than a snapshot: it stays valid only while
    // the session state does.
    return ServerUpdated{&state().server_params};
}

}  // namespace tt
