// ClientCommands: the client commands, resolved through the cached state.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "tt/constants.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/reply.hpp"
#include "tt/server_state.hpp"
#include "tt/text.hpp"

namespace tt {

class LineWriter;

class Completion;

/// A completion handler of any callable type.
template <class F>
concept CompletionHandler =
    std::invocable<F&, const Reply&> && !std::same_as<std::remove_cvref_t<F>, Completion>;

/// What a command asks of the server's answer, given as a command's last argument:
/// - nothing (the default): the line goes bare, and a refusal is reported as a diagnostic;
/// - an id of the caller's (a ParamValue, normally a whole number): it is the line's last
///   parameter, and the server frames its answer with `begin` and `end` carrying it;
/// - a completion handler: the library numbers the command itself (never 1, the login's) and
///   calls the handler once with the Reply, a refusal or a lost connection included.
class Completion {
  public:
    Completion() noexcept = default;
    /// An id of the caller's; an empty one or 0 is none.
    Completion(ParamValue id) noexcept : id_(std::move(id)) {}
    /// An id of the caller's, as a whole number; 0 is none.
    template <detail::WholeNumber I>
    Completion(I id) noexcept : id_(id) {}
    /// A completion handler. (Copies and moves of a Completion never come here: a Completion
    /// is no handler.)
    template <CompletionHandler F>
    Completion(F&& on_reply)  // NOLINT(bugprone-forwarding-reference-overload)
        : on_reply_(std::forward<F>(on_reply)) {}

    /// The caller's id; empty when there is none.
    [[nodiscard]] const ParamValue& id() const noexcept { return id_; }
    /// Whether a completion handler was given.
    [[nodiscard]] bool has_handler() const noexcept { return static_cast<bool>(on_reply_); }
    /// Moves the completion handler out.
    [[nodiscard]] OnReply take_handler() noexcept { return std::move(on_reply_); }

  private:
    ParamValue id_;
    OnReply on_reply_;
};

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

/// The commands of a client: each resolves its channel or user arguments through the cache
/// and hands one line to send(). Each answers true when its line went to send(), false when an
/// argument named nothing in the cache (then nothing is sent).
///
/// Texts are in wire form or Plain (see Text); one that cannot go on the wire as the one value
/// it is throws ArgumentError, and nothing is sent. The last argument of each is a Completion:
/// nothing, an id, or a completion handler.
///
/// A channel argument is a Lookup of a channel (a path such as "/Lobby/", an id, a record); a
/// user argument a Lookup of a user (a nickname, an id, a record). The answers that carry data
/// come as events inside the Reply: accounts(), bans() and server_stats() (tt/answers.hpp)
/// read them.
class ClientCommands {
  public:
    virtual ~ClientCommands() = default;
    ClientCommands(const ClientCommands&) = delete;
    ClientCommands& operator=(const ClientCommands&) = delete;

    /// Writes one line as it is, with CR LF; provided by the connection.
    virtual void send(std::string_view line) = 0;

    // ---- channels ----

    /// Joins `channel`, with its password where it has one.
    bool join(Lookup channel, Text password = {}, Completion then = {});
    /// Leaves the channel the client is in.
    bool leave(Completion then = {});
    /// Makes a channel below `parent`.
    bool make_channel(Lookup parent, const NewChannel& channel, Completion then = {});
    /// Changes what `changes` gives of `channel`.
    bool update_channel(Lookup channel, const ChannelChanges& changes, Completion then = {});
    /// Removes `channel`, with the users in it.
    bool remove_channel(Lookup channel, Completion then = {});
    /// Makes `user` an operator of `channel`, or no longer one when `make` is false. Without
    /// the right to, the channel's operator password lets a user make itself one.
    bool op(Lookup user, Lookup channel, bool make = true, Text op_password = {},
            Completion then = {});

    // ---- users ----

    /// Out of `channel`, or off the server when `channel` is empty.
    bool kick(Lookup target, Lookup channel = {}, Completion then = {});
    /// Moves `user` into `destination`.
    bool move(Lookup user, Lookup destination, Completion then = {});
    /// Changes the own nickname.
    bool change_nickname(Text nickname, Completion then = {});
    /// The own status: a mode (0 available, other values as clients define them) and a message.
    bool change_status(std::int64_t mode, Text message = {}, Completion then = {});
    /// Starts receiving what `what` names (SUBSCRIBE_* bits) from `user`. Not to be confused
    /// with a client's subscribe(), which registers for events.
    bool subscribe_user(Lookup user, std::int64_t what, Completion then = {});
    /// Stops receiving what `what` names from `user`.
    bool unsubscribe_user(Lookup user, std::int64_t what, Completion then = {});
    /// Ends the login; the connection stays open, and login() may follow on it.
    bool logout(Completion then = {});

    // ---- texts ----

    /// A text to one user.
    bool user_message(Lookup to, Text content, Completion then = {});
    /// To the channel that `to` names, or to the own channel when `to` is empty.
    bool channel_message(Text content, Lookup to = {}, Completion then = {});
    /// A text to every user on the server.
    bool broadcast_message(Text content, Completion then = {});
    /// A custom message to one user: for programs, not shown to people as text.
    bool custom_message(Lookup to, Text content, Completion then = {});

    // ---- bans ----

    /// Bans the address of a logged-in user, from the server or from `channel`.
    bool ban(Lookup user, Lookup channel = {}, Completion then = {});
    /// Bans an account's user name, from the server or from `channel`.
    bool ban_username(Text username, Lookup channel = {}, Completion then = {});
    /// Bans an IP address, from the server or from `channel`.
    bool ban_address(Text address, Lookup channel = {}, Completion then = {});
    /// Lifts a ban of a user name.
    bool unban_username(Text username, Lookup channel = {}, Completion then = {});
    /// Lifts a ban of an IP address.
    bool unban_address(Text address, Lookup channel = {}, Completion then = {});
    /// A page of the server's bans, or of `channel`'s; each comes as a userbanned event.
    bool list_bans(std::int64_t index, std::int64_t count, Completion then = {},
                   Lookup channel = {});

    // ---- accounts ----

    /// A page of the accounts; each comes as a useraccount event.
    bool list_accounts(std::int64_t index, std::int64_t count, Completion then = {});
    /// Makes an account.
    bool new_account(const NewAccount& account, Completion then = {});
    /// Deletes the account of `username`.
    bool delete_account(Text username, Completion then = {});

    // ---- the server ----

    /// The server's counters; they come as a stats event.
    bool query_stats(Completion then = {});
    /// Changes what `changes` gives of the server's properties.
    bool update_server(const ServerChanges& changes, Completion then = {});
    /// Asks the server to write its settings to its configuration.
    bool save_config(Completion then = {});

    /// Any command of the protocol: `command` and its parameters in their order, checked and
    /// written as every command writes them. Answers true.
    bool send_command(std::string_view command, const ParamMap& params = {}, Completion then = {});

  protected:
    /// The cache through which commands resolve their arguments.
    [[nodiscard]] virtual const ServerState& command_state() const = 0;

    /// The storage of the line being written, kept from command to command so that a command
    /// takes no allocation once lines of its size have been written. Commands run on one
    /// thread at a time (the loop's).
    std::string& start_line() noexcept;

    /// Registers `on_reply` for a command about to be sent and answers the id to send it with.
    virtual std::int64_t open_reply(OnReply on_reply) = 0;
    /// Forgets the reply of a command whose line could not be sent.
    virtual void cancel_reply(std::int64_t id) noexcept = 0;
    /// A command goes out with an id of the caller's, which the library gives no other command
    /// until the server's end for it.
    virtual void expect_reply(std::int64_t id) = 0;
    /// The client's own logout goes out: the `loggedout` that answers it leaves the connection
    /// open.
    virtual void logging_out() {}

    /// Ends the line in `writer` (held in `line`) with what asks for the reply, and sends it.
    void issue(LineWriter& writer, const std::string& line, Completion& then);

    ClientCommands() = default;

  private:
    bool message_to_user(std::int64_t type, Lookup to, Text content, Completion& then);
    bool subscription(std::string_view command, Lookup user, std::int64_t what, Completion& then);
    bool ban_by(std::string_view command, const RecordValue* userid, std::string_view key,
                Text value, std::int64_t type, Lookup channel, Completion& then);

    std::string line_;
    std::size_t own_channel_at_ = 0;  // where `me` kept its channel id when last asked
};

}  // namespace tt
