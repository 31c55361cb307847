// Cache: the server's state as the session changes it, one event at a time.
#pragma once

#include <string_view>

#include "tt/codec.hpp"
#include "tt/diagnostics.hpp"
#include "tt/param.hpp"
#include "tt/server_state.hpp"

namespace tt::detail {

/// The ServerState of a session with the handling of the events that change it. Each on_*()
/// applies one event; an event without the key that finds its record changes nothing. Those
/// that come by the thousand in a login's reply take the line as received, which spares
/// building a ParamMap of each.
class Cache : public ServerState {
  public:
    void on_accepted(const ParamMap& params);
    void on_accepted(const LineView& line);
    void on_serverupdate(const ParamMap& params);
    void on_serverupdate(const LineView& line);
    void on_joined(const ParamMap& params);
    void on_joined(const LineView& line);
    /// Only a `left` of the own channel takes the client out of it.
    void on_left(const ParamMap& params);
    void on_addchannel(const ParamMap& params);
    void on_addchannel(const LineView& line);
    void on_updatechannel(const ParamMap& params);
    void on_updatechannel(const LineView& line);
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
    void on_updateuser(const LineView& line);
    void on_addfile(const ParamMap& params);
    void on_removefile(const ParamMap& params);
    /// `begin` and `end` frame the reply to a command with an `id`; id 1 is the login's.
    void on_begin(const ParamValue& id);
    void on_end(const ParamValue& id);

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
    // Merges the parameters of `event` (a ParamMap or a line) into `map`, texts read as texts
    // (is_text_key()), but no key beyond cache_limits.keys (nor `skip`); tells once, as
    // `full`, when it leaves keys out.
    template <class Event>
    void merge_within(ParamMap& map, const Event& event, unsigned full, std::string_view what,
                      std::string_view skip = {});
    template <class Event>
    void updateuser(const Event& event);

    unsigned told_ = 0;  // the Full bits already told
};

}  // namespace tt::detail
