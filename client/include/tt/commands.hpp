// ClientCommands: the client commands, resolved through the cached state.
#pragma once

#include <string>
#include <string_view>

#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/server_state.hpp"

namespace tt {

/// The commands of a client: each resolves its channel or user arguments through the cache
/// and hands one line to send(). Each answers true when its line went to send(), false when an
/// argument named nothing in the cache (then nothing is sent). An `id` that is not empty is
/// added as the line's last parameter; the server then frames its answer with begin and end.
class ClientCommands : public ServerState {
  public:
    /// Writes one line; provided by the connection.
    virtual void send(std::string_view line) = 0;

    bool join(Lookup channel, std::string_view password = "", const ParamValue& id = {});
    bool leave(const ParamValue& id = {});
    bool kick(Lookup target, Lookup channel = {}, const ParamValue& id = {});
    bool move(Lookup user, Lookup destination, const ParamValue& id = {});
    bool change_nickname(std::string_view nickname, const ParamValue& id = {});
    bool user_message(Lookup to, std::string_view content, const ParamValue& id = {});
    /// To the channel that `to` names, or to the own channel when `to` is empty.
    bool channel_message(std::string_view content, Lookup to = {}, const ParamValue& id = {});
    bool broadcast_message(std::string_view content, const ParamValue& id = {});

  protected:
    // The storage of the line being written, kept from command to command so that a command
    // takes no allocation once lines of its size have been written. Commands run on one
    // thread at a time (the loop's).
    std::string& start_line() noexcept;

    ClientCommands() = default;
    ~ClientCommands() override = default;
    ClientCommands(const ClientCommands&) = default;
    ClientCommands& operator=(const ClientCommands&) = default;

  private:
    std::string line_;
    std::size_t own_channel_at_ = 0;  // where `me` kept its channel id when last asked
};

}  // namespace tt
