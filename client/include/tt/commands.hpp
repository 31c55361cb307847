// ClientCommands: the client commands, resolved through the cached state.
#pragma once

#include <concepts>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/reply.hpp"
#include "tt/server_state.hpp"
#include "tt/text.hpp"

namespace tt {

class LineWriter;

/// A completion handler of any callable type.
template <class F>
concept CompletionHandler = std::invocable<F&, const Reply&>;

/// The commands of a client: each resolves its channel or user arguments through the cache
/// and hands one line to send(). Each answers true when its line went to send(), false when an
/// argument named nothing in the cache (then nothing is sent).
///
/// Texts are in wire form or Plain (see Text); one that cannot go on the wire as the one value
/// it is throws ArgumentError, and nothing is sent.
///
/// Each command comes in two forms. With an `id` that is not empty, the id is the line's last
/// parameter and the server frames its answer with begin and end; without one the command is
/// sent bare and a refusal is reported as a diagnostic. With a completion handler, the library
/// numbers the command itself (never 1, the login's) and calls the handler once with the
/// reply, a refusal included (see Reply).
class ClientCommands {
  public:
    virtual ~ClientCommands() = default;
    ClientCommands(const ClientCommands&) = delete;
    ClientCommands& operator=(const ClientCommands&) = delete;

    /// Writes one line as it is, with CR LF; provided by the connection.
    virtual void send(std::string_view line) = 0;

    /// Joins the channel that `channel` names, with its password where it has one.
    ///@{
    bool join(Lookup channel, Text password = {}, const ParamValue& id = {});
    template <CompletionHandler F>
    bool join(Lookup channel, Text password, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return join_with(channel, password, {nullptr, &handler});
    }
    ///@}
    /// Leaves the own channel.
    ///@{
    bool leave(const ParamValue& id = {});
    template <CompletionHandler F>
    bool leave(F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return leave_with({nullptr, &handler});
    }
    ///@}
    /// Out of `channel`, or off the server when `channel` is empty.
    ///@{
    bool kick(Lookup target, Lookup channel = {}, const ParamValue& id = {});
    template <CompletionHandler F>
    bool kick(Lookup target, Lookup channel, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return kick_with(target, channel, {nullptr, &handler});
    }
    ///@}
    /// Moves the user that `user` names into the channel that `destination` names.
    ///@{
    bool move(Lookup user, Lookup destination, const ParamValue& id = {});
    template <CompletionHandler F>
    bool move(Lookup user, Lookup destination, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return move_with(user, destination, {nullptr, &handler});
    }
    ///@}
    /// Changes the own nickname.
    ///@{
    bool change_nickname(Text nickname, const ParamValue& id = {});
    template <CompletionHandler F>
    bool change_nickname(Text nickname, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return change_nickname_with(nickname, {nullptr, &handler});
    }
    ///@}
    /// A text message to the user that `to` names.
    ///@{
    bool user_message(Lookup to, Text content, const ParamValue& id = {});
    template <CompletionHandler F>
    bool user_message(Lookup to, Text content, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return user_message_with(to, content, {nullptr, &handler});
    }
    ///@}
    /// To the channel that `to` names, or to the own channel when `to` is empty.
    ///@{
    bool channel_message(Text content, Lookup to = {}, const ParamValue& id = {});
    template <CompletionHandler F>
    bool channel_message(Text content, Lookup to, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return channel_message_with(content, to, {nullptr, &handler});
    }
    ///@}
    /// A text message to every user on the server.
    ///@{
    bool broadcast_message(Text content, const ParamValue& id = {});
    template <CompletionHandler F>
    bool broadcast_message(Text content, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return broadcast_message_with(content, {nullptr, &handler});
    }
    ///@}

    /// Any command of the protocol, for one that has no operation here: `command` and its
    /// parameters in their order, checked and written as every command writes them. Answers
    /// true.
    ///@{
    bool send_command(std::string_view command, const ParamMap& params = {},
                      const ParamValue& id = {});
    template <CompletionHandler F>
    bool send_command(std::string_view command, const ParamMap& params, F&& on_reply) {
        OnReply handler(std::forward<F>(on_reply));
        return send_command_with(command, params, {nullptr, &handler});
    }
    ///@}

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

    /// Ends the line in `writer` (held in `line`) with what asks for the reply, and sends it.
    ///@{
    void issue(LineWriter& writer, const std::string& line, const ParamValue& id);
    void issue(LineWriter& writer, const std::string& line, OnReply on_reply);
    ///@}

    ClientCommands() = default;

  private:
    // How a command asks for its reply: an id of the caller's (maybe empty), or a handler.
    struct Then {
        const ParamValue* id = nullptr;
        OnReply* on_reply = nullptr;
    };
    void issue(LineWriter& writer, const std::string& line, Then then);

    bool join_with(Lookup channel, Text password, Then then);
    bool leave_with(Then then);
    bool kick_with(Lookup target, Lookup channel, Then then);
    bool move_with(Lookup user, Lookup destination, Then then);
    bool change_nickname_with(Text nickname, Then then);
    bool user_message_with(Lookup to, Text content, Then then);
    bool channel_message_with(Text content, Lookup to, Then then);
    bool broadcast_message_with(Text content, Then then);
    bool send_command_with(std::string_view command, const ParamMap& params, Then then);

    std::string line_;
    std::size_t own_channel_at_ = 0;  // where `me` kept its channel id when last asked
};

}  // namespace tt
