// ServerState: what a client knows of its server, kept current from the server's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tt/codec.hpp"
#include "tt/diagnostics.hpp"
#include "tt/limits.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/record.hpp"
#include "tt/record_list.hpp"
#include "tt/views.hpp"

namespace tt {

/// @addtogroup views
/// @{

namespace detail {
class Cache;
}  // namespace detail

/// An account's command limit: at most `commands` commands in any `milliseconds`.
struct CommandLimit {
    /// Commands allowed in the window.
    std::int64_t commands = 0;
    /// The window.
    std::int64_t milliseconds = 0;
    /// Equal when both fields are.
    friend bool operator==(const CommandLimit&, const CommandLimit&) = default;
};

/// The cache of one server's state (the own account, the server's properties, the channels,
/// users and files that the client can see) and the login flags, with the lookups that answer
/// questions about them. It changes only as the session applies the server's events, before
/// any subscriber of an event runs. It knows no connection and no thread: it belongs to the
/// thread that drives the session.
class ServerState {
  public:
    // ---- lookups (the records stay valid until the next event changes the cache) ----

    /// The first channel that `id` names (by `chanid` or `channel`), or nullptr.
    [[nodiscard]] const Record* get_channel(Lookup id) const;
    /// Its position in `channels`.
    [[nodiscard]] std::optional<std::size_t> get_channel(Lookup id, AsIndex) const;
    /// The first user that `id` names (by `userid` or `nickname`), or nullptr.
    [[nodiscard]] const Record* get_user(Lookup id) const;
    /// Its position in `users`.
    [[nodiscard]] std::optional<std::size_t> get_user(Lookup id, AsIndex) const;
    /// The first file that `id` names (by `fileid` or `filename`) in the channel that
    /// `channel` names, or nullptr; nullptr too when `channel` names no cached channel.
    [[nodiscard]] const Record* get_file(Lookup id, Lookup channel = {}) const;
    /// Its position in `files`.
    [[nodiscard]] std::optional<std::size_t> get_file(Lookup id, Lookup channel, AsIndex) const;
    /// The users in the channel that `id` names; with nothing, the users in no channel. Empty
    /// when `id` names no cached channel.
    [[nodiscard]] std::vector<const Record*> get_users_in_channel(Lookup id = {}) const;
    /// "default", "admin" or "none" for the user that `user` names, or for the own account.
    [[nodiscard]] std::string_view get_role(Lookup user = {}) const;
    /// The first user or channel that `id` names, as a typed view; nothing when none does.
    ///@{
    [[nodiscard]] std::optional<User> user(Lookup id) const;
    [[nodiscard]] std::optional<Channel> channel(Lookup id) const;
    ///@}

    /// The server's `usertimeout` in seconds: a whole number, or a text that reads as a finite
    /// decimal number; nothing otherwise.
    [[nodiscard]] std::optional<double> usertimeout() const;
    /// Seconds as the server writes them: a whole number, or a text that reads as a finite
    /// decimal number; nothing otherwise.
    [[nodiscard]] static std::optional<double> seconds_of(const ParamValue& value) noexcept;
    /// The own account's command limit, from the `cmdflood` that `accepted` brings as a list of
    /// two whole numbers; nothing where it is absent, malformed or [0,0] (no limit).
    [[nodiscard]] std::optional<CommandLimit> command_limit() const;

    // ---- fields: callers may read all of them ----

    /// The channels, found by `chanid` and by path.
    RecordList channels{"chanid", "channel"};
    /// The users, found by `userid` and by nickname.
    RecordList users{"userid", "nickname"};
    /// The own account and current channel.
    ParamMap me;
    /// The server's properties: the welcome's parameters, updated by `serverupdate`.
    ParamMap server_params;
    /// The files, found by `fileid` and by name.
    RecordList files{"fileid", "filename"};
    /// True while the login reply is being received.
    bool logging_in = false;
    /// True once the server has logged this client out.
    bool logged_out = false;
    /// The `id` of the last `begin`; 0 after an `end`, or once a reply left open has had its time.
    ParamValue current_id = 0;
    /// How much the cache keeps at most; set it before the login.
    CacheLimits cache_limits;

  private:
    // The cache changes only through the session's handling of events (src/state/cache.hpp).
    friend class detail::Cache;

    // The slot in `files` of the first file that get_file() finds, or RecordList::NONE.
    [[nodiscard]] std::uint32_t file_slot(Lookup id, Lookup channel) const;
};

/// @}

}  // namespace tt
