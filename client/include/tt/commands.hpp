// ClientCommands: the client commands, resolved through the cached state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "tt/constants.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/reply.hpp"
#include "tt/server_state.hpp"
#include "tt/text.hpp"

namespace tt {

/// @addtogroup commands
/// @{

class LineWriter;

/// A channel to make: makechannel. These structs suit designated initializers: every member
/// has a default, so any may be left out.
struct NewChannel {
    Text name{};   ///< Its name, without slashes.
    Text topic{};  ///< Its topic; may be empty.
    /// The password needed to join it; none when empty.
    Text password{};
    /// The password with which a user makes itself the channel's operator; none when empty.
    Text op_password{};
    /// How many users it holds; the server's choice when not given.
    std::optional<std::int64_t> max_users{};
    /// CHANNEL_DEFAULT (the server removes it when its last user leaves) or CHANNEL_PERMANENT,
    /// with other CHANNEL_* flags.
    std::int64_t type = CHANNEL_DEFAULT;
};

/// Changes to a channel: updatechannel. What is not given stays as it is.
struct ChannelChanges {
    std::optional<Text> name{};               ///< The channel's new name (its path follows).
    std::optional<Text> topic{};              ///< The new topic.
    std::optional<Text> password{};           ///< The password to join; empty for none.
    std::optional<Text> op_password{};        ///< The operator password; empty for none.
    std::optional<std::int64_t> max_users{};  ///< How many users it holds.
    std::optional<std::int64_t> type{};       ///< CHANNEL_* flags.
};

/// An account to make: newaccount. An existing account of the same name is replaced.
struct NewAccount {
    Text username{};  ///< The name to log in with.
    Text password{};  ///< The password to log in with.
    /// USERTYPE_DEFAULT or USERTYPE_ADMIN.
    std::int64_t type = USERTYPE_DEFAULT;
    /// USERRIGHT_* bits; an administrator has every right whatever this holds.
    std::int64_t rights = USERRIGHT_DEFAULT_ACCOUNT;
    /// Written only when not empty.
    Text note{};
    /// A channel path that the account joins at login; written only when not empty.
    Text initial_channel{};
};

/// Changes to the server's properties: updateserver. What is not given stays as it is.
struct ServerChanges {
    /// The server's name, as clients show it.
    std::optional<Text> name{};
    /// The message of the day as written, before the server expands its %%...%% fields.
    std::optional<Text> motd{};
    /// Seconds without a line after which the server drops a client.
    std::optional<std::int64_t> user_timeout{};
    /// How many users may be logged in at once.
    std::optional<std::int64_t> max_users{};
    /// How many logins one address may hold at once; 0 for no limit.
    std::optional<std::int64_t> max_ip_logins{};
    /// Milliseconds that must pass between two logins from one address.
    std::optional<std::int64_t> login_delay{};
    /// Failed logins after which an address is banned; 0 for no limit.
    std::optional<std::int64_t> max_login_attempts{};
};

/// The commands of a client (a Session, a Client and a TeamTalkServer have them all): each
/// resolves its channel or user arguments through the cache and writes one line.
///
/// Every command takes a Completion as its last argument: nothing, an id, or a completion
/// handler, which is called exactly once. A command that the library refuses sends nothing, and
/// its handler hears why before the command returns (Reply::Status not_found, invalid or
/// not_logged_in); without a handler the refusal is reported as a diagnostic. So no command
/// answers anything, and a program that waits for a handler never waits in vain.
///
/// Texts are in wire form or Plain (see Text); one that cannot go on the wire as the one value
/// it is makes the command `invalid`. A channel argument is a Lookup of a channel (a path such
/// as "/Lobby/", an id, a record); a user argument a Lookup of a user (a nickname, an id, a
/// record). The answers that carry data come as events inside the Reply: accounts(), bans() and
/// server_stats() (tt/answers.hpp) read them.
class ClientCommands {
  public:
    virtual ~ClientCommands() = default;
    ClientCommands(const ClientCommands&) = delete;
    ClientCommands& operator=(const ClientCommands&) = delete;

    /// Writes one line as it is, with CR LF (a line feed in it becomes a CR): no check, no id,
    /// no completion. The raw path under every command.
    virtual void send(std::string_view line) = 0;
    /// Writes a command's line (made with LineWriter, without an id) with what `then` asks: a
    /// handler or an id of the caller's is added as the line's last parameter `id`. Refused
    /// (not_logged_in) while the client is not logged in.
    virtual void send(std::string_view line, Completion then) = 0;
    /// The library refuses a command: `then`'s handler hears `reply` at once; without a handler
    /// the refusal is reported as a diagnostic (Diagnostic::command_refused).
    virtual void refuse(Completion then, Reply reply) = 0;
    /// Why commands cannot go now ("not connected to ...", "not logged in to ..."); nothing
    /// when they can.
    [[nodiscard]] virtual std::optional<std::string> not_ready() const = 0;

    // ---- channels ----

    /// Joins `channel`, with its password where it has one.
    void join(Lookup channel, Text password = {}, Completion then = {});
    /// Leaves the channel the client is in.
    void leave(Completion then = {});
    /// Makes a channel below `parent`.
    void make_channel(Lookup parent, const NewChannel& channel, Completion then = {});
    /// Changes what `changes` gives of `channel`.
    void update_channel(Lookup channel, const ChannelChanges& changes, Completion then = {});
    /// Removes `channel`, with the users in it.
    void remove_channel(Lookup channel, Completion then = {});
    /// Makes `user` an operator of `channel`, or no longer one when `make` is false. Without
    /// the right to, the channel's operator password lets a user make itself one.
    void op(Lookup user, Lookup channel, bool make = true, Text op_password = {},
            Completion then = {});

    // ---- users ----

    /// Out of `channel`, or off the server when `channel` is empty.
    void kick(Lookup target, Lookup channel = {}, Completion then = {});
    /// Moves `user` into `destination`.
    void move(Lookup user, Lookup destination, Completion then = {});
    /// Changes the own nickname.
    void change_nickname(Text nickname, Completion then = {});
    /// The own status: a mode (0 available, other values as clients define them) and a message.
    void change_status(std::int64_t mode, Text message = {}, Completion then = {});
    /// Starts receiving what `what` names (SUBSCRIBE_* bits) from `user`. Not to be confused
    /// with a client's subscribe(), which registers for events.
    void subscribe_user(Lookup user, std::int64_t what, Completion then = {});
    /// Stops receiving what `what` names from `user`.
    void unsubscribe_user(Lookup user, std::int64_t what, Completion then = {});
    /// Ends the login; the connection stays open, and login() may follow on it.
    void logout(Completion then = {});

    // ---- texts ----

    /// A text to one user.
    void user_message(Lookup to, Text content, Completion then = {});
    /// To the channel that `to` names, or to the own channel when `to` is empty.
    void channel_message(Text content, Lookup to = {}, Completion then = {});
    /// A text to every user on the server.
    void broadcast_message(Text content, Completion then = {});
    /// A custom message to one user: for programs, not shown to people as text.
    void custom_message(Lookup to, Text content, Completion then = {});

    // ---- files ----

    /// Deletes the file `name` (wire form or Plain) of `channel`. The owner, the channel's
    /// operators and administrators may.
    void delete_file(Lookup channel, Text name, Completion then = {});

    // ---- bans ----

    /// Bans the address of a logged-in user, from the server or from `channel`.
    void ban(Lookup user, Lookup channel = {}, Completion then = {});
    /// Bans an account's user name, from the server or from `channel`.
    void ban_username(Text username, Lookup channel = {}, Completion then = {});
    /// Bans an IP address, from the server or from `channel`.
    void ban_address(Text address, Lookup channel = {}, Completion then = {});
    /// Lifts a ban of a user name.
    void unban_username(Text username, Lookup channel = {}, Completion then = {});
    /// Lifts a ban of an IP address.
    void unban_address(Text address, Lookup channel = {}, Completion then = {});
    /// A page of the server's bans, or of `channel`'s; each comes as a userbanned event.
    void list_bans(std::int64_t index, std::int64_t count, Completion then = {},
                   Lookup channel = {});

    // ---- accounts ----

    /// A page of the accounts; each comes as a useraccount event.
    void list_accounts(std::int64_t index, std::int64_t count, Completion then = {});
    /// Makes an account.
    void new_account(const NewAccount& account, Completion then = {});
    /// Deletes the account of `username`.
    void delete_account(Text username, Completion then = {});

    // ---- the server ----

    /// The server's counters; they come as a stats event.
    void query_stats(Completion then = {});
    /// Changes what `changes` gives of the server's properties.
    void update_server(const ServerChanges& changes, Completion then = {});
    /// Asks the server to write its settings to its configuration.
    void save_config(Completion then = {});

    /// Any command of the protocol: `command` and its parameters in their order, checked and
    /// written as every command writes them.
    void send_command(std::string_view command, const ParamMap& params = {}, Completion then = {});

    /// @cond
  protected:
    // The cache through which commands resolve their arguments.
    [[nodiscard]] virtual const ServerState& command_state() const = 0;

    ClientCommands() = default;
    /// @endcond

    /// Registers a transfer of the file `name` of `channel`: regsendfile with `size` (an
    /// upload), regrecvfile without. Refused before anything is sent (invalid) for a name that
    /// file_name_problem() refuses and for a size below 1.
    void register_file(Lookup channel, Text name, std::optional<std::int64_t> size,
                       std::string_view key, Completion then);

  private:
    // Refuses the command (not_logged_in) when commands cannot go now; true when refused.
    bool offline(Completion& then);
    // The value under `key` of `found`, the record that `named` names (`what`: "channel" or
    // "user"); nullptr, the command refused as not_found, when the cache holds none.
    const RecordValue* resolve(const Record* found, std::string_view key, std::string_view what,
                               const Lookup& named, Completion& then);
    // Writes the line of `command` with the parameters that `fill` adds, and sends it; an
    // argument that cannot go on the wire refuses the command as invalid instead.
    template <class Fill>
    void write(Completion& then, std::string_view command, Fill&& fill);
    void message_to_user(std::int64_t type, Lookup to, Text content, Completion& then);
    void subscription(std::string_view command, Lookup user, std::int64_t what, Completion& then);
    void ban_by(std::string_view command, const Lookup* user, std::string_view key, Text value,
                std::int64_t type, Lookup channel, Completion& then);

    std::string line_;
    std::size_t own_channel_at_ = 0;  // where `me` kept its channel id when last asked
};

/// @}

}  // namespace tt
