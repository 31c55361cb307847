/*
 * Builds and sends the client's command lines. A public command first passes offline, which
 * refuses with not_logged_in when the session is not ready. Next, resolve turns each Lookup into
 * an id from the cached state and refuses with not_found when the lookup matches nothing. Last,
 * write fills a LineWriter over the reused line_ buffer and sends it, or refuses with invalid when
 * an argument throws ArgumentError. Each refusal moves `then` away, so the caller must return at
 * once; a command that does not return would go on holding an empty completion.
 */
#include "tt/commands.hpp"

#include <string>

#include "tt/codec.hpp"
#include "tt/constants.hpp"
#include "tt/errors.hpp"
#include "tt/files.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

// Adds a cached record's value as its kind is written.
LineWriter& add(LineWriter& writer, std::string_view key, const RecordValue& value) {
    // The integer check comes first, so a number is written as a number. A text goes through the
    // text writer. Any other kind is written as its plain value.
    if (const auto* number = value.if_int()) return writer.add(key, *number);
    if (const auto text = value.if_text()) return writer.add(key, *text);
    return writer.add(key, value.value());
}

// What a lookup named, for a refusal: "channel \"/Nope/\"", "user 7".
std::string named_as(std::string_view what, const Lookup& named) {
    std::string text(what);
    // For example, an id lookup of 7 with "user" gives "user 7", and a name lookup of /Nope/ with
    // "channel" gives "channel \"/Nope/\"". Record and list lookups fall through to "... of that
    // record".
    switch (named.kind()) {
        case Lookup::Kind::id:
            return text + " " + std::to_string(named.id());
        case Lookup::Kind::name:
            return text + " \"" + std::string(named.name()) + "\"";
        case Lookup::Kind::nothing:
            return text + " (none named)";
        case Lookup::Kind::record:
        case Lookup::Kind::list:
            break;
    }
    return text + " of that record";
}

// Builds a refusal made by the library and not by the server: only status and reason are set, so
// error stays empty.
Reply library_refusal(Reply::Status status, std::string reason) {
    Reply reply;
    reply.status = status;
    reply.reason = std::move(reason);
    return reply;
}

}  // namespace

// Done gives empty text. A refusal that carries a server error gives, for example, "error (42):
// text". A refusal without one gives "refused". Every other status gives the reason that the
// library stored.
std::string Reply::failure() const {
    switch (status) {
        case Status::done:
            return {};
        case Status::refused:
            if (error) {
                return "error (" + std::to_string(error->number) + "): " + error->message;
            }
            return "refused";
        default:
            return reason;
    }
}

bool ClientCommands::offline(Completion& then) {
    // True means the caller must stop. not_ready supplies the reason, and `then` is consumed by
    // refuse.
    auto why = not_ready();
    if (!why) return false;
    refuse(std::move(then), library_refusal(Reply::Status::not_logged_in, std::move(*why)));
    return true;
}

const RecordValue* ClientCommands::resolve(const Record* found, std::string_view key,
                                           std::string_view what, const Lookup& named,
                                           Completion& then) {
    // A lookup that found no record and a record without `key` both lead to the same not_found
    // refusal. For example, a missing channel named /x/ gives "no channel \"/x/\"".
    const RecordValue* value = found != nullptr ? found->find(key) : nullptr;
    if (value == nullptr) {
        refuse(std::move(then),
               library_refusal(Reply::Status::not_found, "no " + named_as(what, named)));
    }
    return value;
}

template <class Fill>
void ClientCommands::write(Completion& then, std::string_view command, Fill&& fill) {
    // clear keeps the buffer's capacity, so commands that follow one another seldom allocate.
    line_.clear();
    try {
        LineWriter writer(line_, command);
        // If any add throws, the partly written line is dropped and nothing is sent.
        fill(writer);
    } catch (const ArgumentError& e) {
        refuse(std::move(then), library_refusal(Reply::Status::invalid, e.what()));
        return;
    }
    // Sending happens only once fill has succeeded. The completion goes with the line and waits
    // for the server's reply.
    send(line_, std::move(then));
}

// ---- channels ----

void ClientCommands::join(Lookup channel, Text password, Completion then) {
    // The readiness check runs before the lookup, so an offline client reports not_logged_in and
    // not a missing channel.
    if (offline(then)) return;
    const auto& state = command_state();
    const auto* chanid = resolve(state.get_channel(channel), "chanid", "channel", channel, then);
    if (chanid == nullptr) return;
    // The password is always sent, even when it is empty.
    write(then, "join",
          [&](LineWriter& w) { add(w, "chanid", *chanid).add("password", password); });
}

void ClientCommands::leave(Completion then) {
    if (offline(then)) return;
    write(then, "leave", [](LineWriter&) {});
}

void ClientCommands::make_channel(Lookup parent, const NewChannel& channel, Completion then) {
    if (offline(then)) return;
    const auto& state = command_state();
    const auto* parentid = resolve(state.get_channel(parent), "chanid", "channel", parent, then);
    if (parentid == nullptr) return;
    write(then, "makechannel", [&](LineWriter& w) {
        add(w, "parentid", *parentid)
            .add("name", channel.name)
            .add("topic", channel.topic)
            .add("password", channel.password);
        // An empty op password and an unset user limit are left off the line altogether.
        if (!channel.op_password.view().empty()) w.add("oppassword", channel.op_password);
        if (channel.max_users) w.add("maxusers", *channel.max_users);
        // The server takes no channel without an audio codec: [0] is none.
        w.add("audiocodec", List{std::int64_t{0}}).add("type", channel.type);
    });
}

// Only the changes that are set are written after chanid; a ChannelChanges with nothing set sends
// just the channel id.
void ClientCommands::update_channel(Lookup channel, const ChannelChanges& changes,
                                    Completion then) {
    if (offline(then)) return;
    const auto& state = command_state();
    const auto* chanid = resolve(state.get_channel(channel), "chanid", "channel", channel, then);
    if (chanid == nullptr) return;
    write(then, "updatechannel", [&](LineWriter& w) {
        add(w, "chanid", *chanid);
        if (changes.name) w.add("name", *changes.name);
        if (changes.topic) w.add("topic", *changes.topic);
        if (changes.password) w.add("password", *changes.password);
        if (changes.op_password) w.add("oppassword", *changes.op_password);
        if (changes.max_users) w.add("maxusers", *changes.max_users);
        if (changes.type) w.add("type", *changes.type);
    });
}

void ClientCommands::remove_channel(Lookup channel, Completion then) {
    if (offline(then)) return;
    const auto& state = command_state();
    const auto* chanid = resolve(state.get_channel(channel), "chanid", "channel", channel, then);
    if (chanid == nullptr) return;
    write(then, "removechannel", [&](LineWriter& w) { add(w, "chanid", *chanid); });
}

void ClientCommands::op(Lookup user, Lookup channel, bool make, Text op_password, Completion then) {
    if (offline(then)) return;
    const auto& state = command_state();
    const auto* userid = resolve(state.get_user(user), "userid", "user", user, then);
    if (userid == nullptr) return;
    const auto* chanid = resolve(state.get_channel(channel), "chanid", "channel", channel, then);
    if (chanid == nullptr) return;
    write(then, "op", [&](LineWriter& w) {
        // make writes opstatus 1 and !make writes 0; the op password is added only when it is
        // non-empty.
        add(add(w, "userid", *userid), "chanid", *chanid).add("opstatus", make ? 1 : 0);
        if (!op_password.view().empty()) w.add("oppassword", op_password);
    });
}

// ---- users ----

void ClientCommands::kick(Lookup target, Lookup channel, Completion then) {
    if (offline(then)) return;
    const auto& state = command_state();
    const auto* userid = resolve(state.get_user(target), "userid", "user", target, then);
    if (userid == nullptr) return;
    // When no channel is named, chanid stays null and the kick line carries only userid.
    const RecordValue* chanid = nullptr;
    if (!channel.empty()) {
        chanid = resolve(state.get_channel(channel), "chanid", "channel", channel, then);
        if (chanid == nullptr) return;
    }
    write(then, "kick", [&](LineWriter& w) {
        add(w, "userid", *userid);
        if (chanid != nullptr) add(w, "chanid", *chanid);
    });
}

void ClientCommands::move(Lookup user, Lookup destination, Completion then) {
    if (offline(then)) return;
    const auto& state = command_state();
    const auto* userid = resolve(state.get_user(user), "userid", "user", user, then);
    if (userid == nullptr) return;
    const auto* chanid =
        resolve(state.get_channel(destination), "chanid", "channel", destination, then);
    if (chanid == nullptr) return;
    write(then, "moveuser",
          [&](LineWriter& w) { add(add(w, "userid", *userid), "chanid", *chanid); });
}

void ClientCommands::change_nickname(Text nickname, Completion then) {
    if (offline(then)) return;
    write(then, "changenick", [&](LineWriter& w) { w.add("nickname", nickname); });
}

void ClientCommands::change_status(std::int64_t mode, Text message, Completion then) {
    if (offline(then)) return;
    write(then, "changestatus",
          [&](LineWriter& w) { w.add("statusmode", mode).add("statusmsg", message); });
}

void ClientCommands::subscribe_user(Lookup user, std::int64_t what, Completion then) {
    // subscribe and unsubscribe differ only in the command name given to subscription.
    subscription("subscribe", user, what, then);
}

void ClientCommands::unsubscribe_user(Lookup user, std::int64_t what, Completion then) {
    subscription("unsubscribe", user, what, then);
}

void ClientCommands::subscription(std::string_view command, Lookup user, std::int64_t what,
                                  Completion& then) {
    if (offline(then)) return;
    const auto* userid = resolve(command_state().get_user(user), "userid", "user", user, then);
    if (userid == nullptr) return;
    // `what` is written unchanged as sublocal after the resolved userid.
    write(then, command, [&](LineWriter& w) { add(w, "userid", *userid).add("sublocal", what); });
}

void ClientCommands::logout(Completion then) {
    if (offline(then)) return;
    write(then, "logout", [](LineWriter&) {});
}

// ---- texts ----

void ClientCommands::user_message(Lookup to, Text content, Completion then) {
    // User and custom messages share message_to_user; they differ only in the type value.
    message_to_user(USER_MSG, to, content, then);
}

void ClientCommands::message_to_user(std::int64_t type, Lookup to, Text content, Completion& then) {
    if (offline(then)) return;
    const auto* userid = resolve(command_state().get_user(to), "userid", "user", to, then);
    if (userid == nullptr) return;
    write(then, "message", [&](LineWriter& w) {
        add(w.add("type", type).add("content", content), "destuserid", *userid);
    });
}

void ClientCommands::channel_message(Text content, Lookup to, Completion then) {
    if (offline(then)) return;
    const auto& state = command_state();
    // An empty lookup means the client's own channel. That channel comes from the chanid in
    // state.me, found at own_channel_at_. It is refused with "not in a channel" when me holds no
    // chanid.
    if (to.empty()) {
        // The own channel is in `me`.
        const ParamValue* own = state.me.find("chanid", own_channel_at_);
        if (own == nullptr) {
            refuse(std::move(then), library_refusal(Reply::Status::not_found, "not in a channel"));
            return;
        }
        write(then, "message", [&](LineWriter& w) {
            w.add("type", CHANNEL_MSG).add("content", content).add("chanid", *own);
        });
        return;
    }
    const auto* chanid = resolve(state.get_channel(to), "chanid", "channel", to, then);
    if (chanid == nullptr) return;
    write(then, "message", [&](LineWriter& w) {
        add(w.add("type", CHANNEL_MSG).add("content", content), "chanid", *chanid);
    });
}

void ClientCommands::broadcast_message(Text content, Completion then) {
    if (offline(then)) return;
    write(then, "message",
          [&](LineWriter& w) { w.add("type", BROADCAST_MSG).add("content", content); });
}

void ClientCommands::custom_message(Lookup to, Text content, Completion then) {
    message_to_user(CUSTOM_MSG, to, content, then);
}

// ---- bans ----

void ClientCommands::ban(Lookup user, Lookup channel, Completion then) {
    // Banning a user sends that user's userid, so key and value stay empty and the type is the
    // address ban.
    ban_by("ban", &user, {}, {}, BANTYPE_IPADDR, channel, then);
}

void ClientCommands::ban_username(Text username, Lookup channel, Completion then) {
    ban_by("ban", nullptr, "username", username, BANTYPE_USERNAME, channel, then);
}

void ClientCommands::ban_address(Text address, Lookup channel, Completion then) {
    ban_by("ban", nullptr, "ipaddr", address, BANTYPE_IPADDR, channel, then);
}

void ClientCommands::unban_username(Text username, Lookup channel, Completion then) {
    ban_by("unban", nullptr, "username", username, BANTYPE_USERNAME, channel, then);
}

void ClientCommands::unban_address(Text address, Lookup channel, Completion then) {
    ban_by("unban", nullptr, "ipaddr", address, BANTYPE_IPADDR, channel, then);
}

// A ban of a user (`user`) or of a name or address (`key`, `value`), from the server or,
// when `channel` names one, from that channel.
void ClientCommands::ban_by(std::string_view command, const Lookup* user, std::string_view key,
                            Text value, std::int64_t type, Lookup channel, Completion& then) {
    // Resolution order is the user first, then the channel. The first lookup that fails refuses,
    // and the rest is skipped.
    if (offline(then)) return;
    const auto& state = command_state();
    const RecordValue* userid = nullptr;
    if (user != nullptr) {
        userid = resolve(state.get_user(*user), "userid", "user", *user, then);
        if (userid == nullptr) return;
    }
    const RecordValue* chanid = nullptr;
    if (!channel.empty()) {
        chanid = resolve(state.get_channel(channel), "chanid", "channel", channel, then);
        if (chanid == nullptr) return;
        // A channel adds its bit to the type, so a username ban in a channel carries both
        // BANTYPE_USERNAME and BANTYPE_CHANNEL.
        type |= BANTYPE_CHANNEL;
    }
    write(then, command, [&](LineWriter& w) {
        // A resolved userid takes the place of the key/value pair; both are never written
        // together.
        if (userid != nullptr) {
            add(w, "userid", *userid);
        } else {
            w.add(key, value);
        }
        w.add("type", type);
        if (chanid != nullptr) add(w, "chanid", *chanid);
    });
}

void ClientCommands::list_bans(std::int64_t index, std::int64_t count, Completion then,
                               Lookup channel) {
    // Without a channel, no chanid is written and the listing covers the whole server; index and
    // count go out unchecked.
    if (offline(then)) return;
    const RecordValue* chanid = nullptr;
    if (!channel.empty()) {
        chanid = resolve(command_state().get_channel(channel), "chanid", "channel", channel, then);
        if (chanid == nullptr) return;
    }
    write(then, "listbans", [&](LineWriter& w) {
        if (chanid != nullptr) add(w, "chanid", *chanid);
        w.add("index", index).add("count", count);
    });
}

// ---- accounts ----

void ClientCommands::list_accounts(std::int64_t index, std::int64_t count, Completion then) {
    if (offline(then)) return;
    write(then, "listaccounts", [&](LineWriter& w) { w.add("index", index).add("count", count); });
}

void ClientCommands::new_account(const NewAccount& account, Completion then) {
    if (offline(then)) return;
    write(then, "newaccount", [&](LineWriter& w) {
        w.add("username", account.username)
            .add("password", account.password)
            .add("usertype", account.type)
            .add("userrights", account.rights);
        // An empty note or initial channel is omitted and not sent as an empty text.
        if (!account.note.view().empty()) w.add("note", account.note);
        if (!account.initial_channel.view().empty()) w.add("initchan", account.initial_channel);
    });
}

void ClientCommands::delete_account(Text username, Completion then) {
    if (offline(then)) return;
    write(then, "delaccount", [&](LineWriter& w) { w.add("username", username); });
}

// ---- the server ----

// ---- files ----

namespace {

// Why `name` cannot be a file's name, or nothing; an invalid text is left to the writer.
std::optional<std::string> name_problem(Text name) {
    // A non-plain text that is not valid wire text gets no problem here, so that the LineWriter's
    // ArgumentError reports it. Any other text is turned into its plain form and checked by
    // file_name_problem.
    if (!name.plain() && !is_wire_text(name.view())) return std::nullopt;
    const std::string plain = name.plain() ? std::string(name.view()) : from_wire(name.view());
    return file_name_problem(plain);
}

}  // namespace

void ClientCommands::delete_file(Lookup channel, Text name, Completion then) {
    if (offline(then)) return;
    const auto* chanid =
        resolve(command_state().get_channel(channel), "chanid", "channel", channel, then);
    if (chanid == nullptr) return;
    write(then, "deletefile",
          [&](LineWriter& w) { add(w, "chanid", *chanid).add("filename", name); });
}

void ClientCommands::register_file(Lookup channel, Text name, std::optional<std::int64_t> size,
                                   std::string_view key, Completion then) {
    // The name and size checks run before offline, so bad input is refused as invalid even when
    // the session is not ready.
    if (auto problem = name_problem(name)) {
        refuse(std::move(then), library_refusal(Reply::Status::invalid, std::move(*problem)));
        return;
    }
    // A size marks an upload. For example, a size of 0 is refused with "a file to upload must hold
    // at least one byte, not 0".
    if (size && *size <= 0) {
        // The server accepts such an upload and never completes it.
        refuse(std::move(then),
               library_refusal(
                   Reply::Status::invalid,
                   "a file to upload must hold at least one byte, not " + std::to_string(*size)));
        return;
    }
    if (offline(then)) return;
    const auto* chanid =
        resolve(command_state().get_channel(channel), "chanid", "channel", channel, then);
    if (chanid == nullptr) return;
    // regsendfile goes with a size and regrecvfile without one. filesize is written only for
    // uploads, and the transfer key always comes last.
    write(then, size ? "regsendfile" : "regrecvfile", [&](LineWriter& w) {
        add(w, "chanid", *chanid).add("filename", name);
        if (size) w.add("filesize", *size);
        w.add("filetxkey", key);
    });
}

void ClientCommands::query_stats(Completion then) {
    // An empty map sends the bare command name after the readiness check in send_command.
    send_command("querystats", {}, std::move(then));
}

// Only the fields that are set are written. The message of the day goes out under motdraw.
void ClientCommands::update_server(const ServerChanges& changes, Completion then) {
    if (offline(then)) return;
    write(then, "updateserver", [&](LineWriter& w) {
        if (changes.name) w.add("servername", *changes.name);
        if (changes.motd) w.add("motdraw", *changes.motd);
        if (changes.user_timeout) w.add("usertimeout", *changes.user_timeout);
        if (changes.max_users) w.add("maxusers", *changes.max_users);
        if (changes.max_ip_logins) w.add("maxiplogins", *changes.max_ip_logins);
        if (changes.login_delay) w.add("logindelay", *changes.login_delay);
        if (changes.max_login_attempts) w.add("maxloginattempts", *changes.max_login_attempts);
    });
}

void ClientCommands::save_config(Completion then) {
    send_command("saveconfig", {}, std::move(then));
}

void ClientCommands::send_command(std::string_view command, const ParamMap& params,
                                  Completion then) {
    if (offline(then)) return;
    write(then, command, [&](LineWriter& w) {
        // Each parameter is written in the map's iteration order, through the LineWriter overload
        // for its value kind.
        for (const auto& [key, value] : params) {
            w.add(key, value);
        }
    });
}

}  // namespace tt
