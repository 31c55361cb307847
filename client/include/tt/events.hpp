// Typed events: the events that programs handle most, read from the line and the cache.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tt/param.hpp"
#include "tt/views.hpp"

namespace tt {

/// @addtogroup events
/// @{

// Each type names the protocol event it is read from (EVENT); Session::subscribe<T>() hands it
// to a subscriber that takes `(Session&, const T&)`, and Session::as<T>() reads one from an
// Event. Views and texts refer to the line and the cache: they are valid during the call.

/// A text message delivered to this client.
struct TextMessage {
    static constexpr std::string_view EVENT = "messagedeliver";  ///< read from
    /// USER_MSG (private), CHANNEL_MSG, BROADCAST_MSG or CUSTOM_MSG.
    std::int64_t kind = 0;
    /// The sender's user id.
    std::int64_t from = 0;
    /// The sender, when the cache knows the sender.
    std::optional<User> sender;
    /// The sender's nickname in wire form; empty when the cache does not know the sender.
    std::string_view nickname;
    /// The receiving user's id for a private message; 0 otherwise.
    std::int64_t to = 0;
    /// The channel's id for a channel message; 0 otherwise.
    std::int64_t channel = 0;
    /// The text in wire form, as the server sent it (a text taken from here goes back
    /// unchanged).
    std::string_view wire;
    /// The text as plain text (tt::from_wire() of `wire`).
    [[nodiscard]] std::string text() const;
};

/// A user logged in (another user, or the client's own account in the login's reply).
struct UserLoggedIn {
    static constexpr std::string_view EVENT = "loggedin";  ///< read from
    User user;                                             ///< as the cache now holds it
};

/// Another user logged out; the cache has let the user go, and `user` is the last record.
struct UserLoggedOut {
    static constexpr std::string_view EVENT = "loggedout";  ///< read from
    User user;                                              ///< as the cache last held it
};

/// A user came into a channel (the client's own user too, after a join).
struct UserJoined {
    static constexpr std::string_view EVENT = "adduser";  ///< read from
    User user;                                            ///< as the cache now holds it
    std::int64_t channel = 0;                             ///< the channel's id
};

/// A user left a channel (the client's own user too).
struct UserLeft {
    static constexpr std::string_view EVENT = "removeuser";  ///< read from
    User user;                                               ///< as the cache now holds it
    std::int64_t channel = 0;                                ///< the channel's id
};

/// A user changed (nickname, status, subscriptions).
struct UserUpdated {
    static constexpr std::string_view EVENT = "updateuser";  ///< read from
    User user;                                               ///< as the cache now holds it
};

/// A channel came into view (every channel in the login's reply, then each new one).
struct ChannelAdded {
    static constexpr std::string_view EVENT = "addchannel";  ///< read from
    Channel channel;                                         ///< as the cache now holds it
};

/// A channel changed (topic, password, operators, ...).
struct ChannelUpdated {
    static constexpr std::string_view EVENT = "updatechannel";  ///< read from
    Channel channel;                                            ///< as the cache now holds it
};

/// A channel was removed; the cache has let it go, and `channel` is the last record.
struct ChannelRemoved {
    static constexpr std::string_view EVENT = "removechannel";  ///< read from
    Channel channel;                                            ///< as the cache last held it
};

/// A file was added to a channel (an upload completed, or the channel's files listed on a
/// join or an administrator's login); the cache holds it.
struct FileAdded {
    static constexpr std::string_view EVENT = "addfile";  ///< read from
    File file;                                            ///< as the cache now holds it
};

/// A file was deleted from a channel; the cache has let it go.
struct FileRemoved {
    static constexpr std::string_view EVENT = "removefile";  ///< read from
    std::string name;                                        ///< the file's name, in wire form
    std::int64_t channel_id = 0;                             ///< the channel that held it
};

/// The client is now in a channel: after its own join, or moved there by an operator (a move
/// comes as Left, then Joined, with no join of the program's).
struct Joined {
    static constexpr std::string_view EVENT = "joined";  ///< read from
    Channel channel;                                     ///< as the cache now holds it
};

/// The client is in no channel now: after its own leave, a kick, a move or the channel's
/// removal.
struct Left {
    static constexpr std::string_view EVENT = "left";  ///< read from
    std::int64_t channel = 0;                          ///< the channel's id
};

/// The client was kicked: out of a channel (Left follows), or off the server (LoggedOut
/// follows).
struct Kicked {
    static constexpr std::string_view EVENT = "kicked";  ///< read from
    /// Who kicked: a user's id; 0 for the server (its channel was removed, say).
    std::int64_t by = 0;
    /// The channel it was kicked out of; 0 for off the server.
    std::int64_t channel = 0;
};

/// The server logged this client out: after its own logout, or a kick off the server (then the
/// connection ends).
struct LoggedOut {
    static constexpr std::string_view EVENT = "loggedout";  ///< read from
};

/// The server's properties changed.
struct ServerUpdated {
    static constexpr std::string_view EVENT = "serverupdate";  ///< read from
    /// Every property as the client now holds it (see ServerState::server_params).
    const ParamMap* properties = nullptr;
};

/// @}

}  // namespace tt
