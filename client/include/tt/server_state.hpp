// ServerState: what a client knows of its server, kept current from the server's events.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "tt/codec.hpp"
#include "tt/diagnostics.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/record.hpp"
#include "tt/record_list.hpp"
#include "tt/views.hpp"

namespace tt {

/// An account's command limit: at most `commands` commands in any `milliseconds`.
struct CommandLimit {
    /// Commands allowed in the window.
    std::int64_t commands = 0;
    /// The window.
    std::int64_t milliseconds = 0;
    /// Equal when both fields are.
    friend bool operator==(const CommandLimit&, const CommandLimit&) = default;
};

/// The most that the cache keeps of what a server announces, far above what a real server
/// sends, so that a server cannot make it grow without end. Beyond a bound the cache leaves
/// the new records or keys out and tells it once (Diagnostic::cache_full); records that it
/// keeps stay current.
struct CacheLimits {
    std::size_t channels = 100'000;  ///< channel records
    std::size_t users = 100'000;     ///< user records
    std::size_t files = 100'000;     ///< file records
    /// Keys of one record, of the own record and of the server's properties (real servers
    /// send a few dozen).
    std::size_t keys = 256;
};

/// The cache of one server's state (the own account, the server's properties, the channels,
/// users and files that the client can see) and the login flags, with the lookups that answer
/// questions about them. Each on_*() applies one event. It knows no connection and no thread:
/// it belongs to the thread that feeds it events.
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

    // ---- events ----

    /// Each applies one event to the cache; an event without the key that finds its record
    /// changes nothing. Those of a login reply also take the line as received, which spares
    /// building a ParamMap of each.
    ///@{
    void on_accepted(const ParamMap& params);
    void on_serverupdate(const ParamMap& params);
    void on_joined(const ParamMap& params);
    /// Only a `left` of the own channel takes the client out of it.
    void on_left(const ParamMap& params);
    void on_addchannel(const ParamMap& params);
    void on_addchannel(const LineView& line);
    void on_updatechannel(const ParamMap& params);
    /// A channel removed while the client is in it takes the client out of it.
    void on_removechannel(const ParamMap& params);
    void on_loggedin(const ParamMap& params);
    void on_loggedin(const LineView& line);
    /// True for the own logout (which sets `logged_out` and leaves the cache as it is).
    bool on_loggedout(const ParamMap& params);
    /// After the own logout on a connection that stays open: forgets the channels, users,
    /// files and own account, which the next login's reply brings again.
    void forget_login();
    void on_adduser(const ParamMap& params);
    void on_adduser(const LineView& line);
    void on_removeuser(const ParamMap& params);
    /// An update of the own user that carries `cmdflood` also sets the own record's.
    void on_updateuser(const ParamMap& params);
    void on_addfile(const ParamMap& params);
    void on_removefile(const ParamMap& params);
    /// `begin` and `end` frame the reply to a command with an `id`; id 1 is the login's.
    void on_begin(const ParamValue& id);
    void on_end(const ParamValue& id);
    ///@}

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

    /// Where the cache tells what it leaves out (Diagnostic::cache_full); none: no one.
    DiagnosticHandler report;

  private:
    // What the cache can leave out, each told once.
    enum Full : unsigned {
        FULL_CHANNELS = 1U << 0U,
        FULL_USERS = 1U << 1U,
        FULL_FILES = 1U << 2U,
        FULL_CHANNEL_KEYS = 1U << 3U,
        FULL_USER_KEYS = 1U << 4U,
        FULL_FILE_KEYS = 1U << 5U,
        FULL_OWN_KEYS = 1U << 6U,
        FULL_SERVER_KEYS = 1U << 7U,
    };
    // Tells `report`, when it is set.
    void tell_out(Diagnostic kind, std::string_view text) const;
    // Tells what a change of `list` left out.
    void tell(const RecordList& list, RecordList::Kept kept);
    // Marks what `full` tells as told; answers whether it had not been.
    bool first_time(unsigned full);
    // Merges `params` into `map`, but no key beyond cache_limits.keys (nor `skip`); tells
    // once, as `full`, when it leaves keys out.
    void merge_within(ParamMap& map, const ParamMap& params, unsigned full, std::string_view what,
                      std::string_view skip = {});

    // The slot in `files` of the first file that get_file() finds, or RecordList::NONE.
    [[nodiscard]] std::uint32_t file_slot(Lookup id, Lookup channel) const;

    unsigned told_ = 0;  // the Full bits already told
};

}  // namespace tt
