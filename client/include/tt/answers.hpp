// Typed answers: the accounts, bans and counters that come inside a command's reply.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tt/param.hpp"
#include "tt/reply.hpp"

namespace tt {

/// @addtogroup commands
/// @{

/// An account, from a `useraccount` event (the answer to list_accounts()). Texts are in wire
/// form, as the server sent them (tt::from_wire() gives plain text). The server also sends the
/// account's password; an Account does not keep it.
struct Account {
    /// The name to log in with.
    std::string username;
    /// USERTYPE_DEFAULT, USERTYPE_ADMIN, or another value the server sent.
    std::int64_t type = 0;
    /// USERRIGHT_* bits.
    std::int64_t rights = 0;
    /// A note that administrators keep on the account.
    std::string note;
    /// The channel path that the account joins at login; empty for none.
    std::string initial_channel;
    /// When the account last logged in, in seconds since 1970; 0 for never.
    std::int64_t last_login = 0;

    /// The account that the parameters of a `useraccount` event describe; a key that is
    /// missing or of another kind reads as empty or 0.
    [[nodiscard]] static Account from(const ParamMap& params);
};

/// A ban, from a `userbanned` event (the answer to list_bans()). Texts in wire form.
struct Ban {
    /// BANTYPE_* bits: by address, by user name, from a channel.
    std::int64_t type = 0;
    /// The banned IP address; empty for a ban of a user name.
    std::string address;
    /// The channel's path for a ban from a channel; empty for a ban from the server.
    std::string channel;
    /// The nickname of the user when it was banned, where the server knew one.
    std::string nickname;
    /// The banned user name; empty for a ban of an address.
    std::string username;
    /// When it was made, in seconds since 1970.
    std::int64_t time = 0;
    /// Who made it.
    std::string owner;

    /// The ban that the parameters of a `userbanned` event describe; a key that is missing or
    /// of another kind reads as empty or 0.
    [[nodiscard]] static Ban from(const ParamMap& params);
};

/// The server's counters, from a `stats` event (the answer to query_stats()). Bytes for the
/// traffic counters.
struct ServerStats {
    std::int64_t total_tx = 0;       ///< All bytes sent.
    std::int64_t total_rx = 0;       ///< All bytes received.
    std::int64_t voice_tx = 0;       ///< Voice bytes sent.
    std::int64_t voice_rx = 0;       ///< Voice bytes received.
    std::int64_t video_tx = 0;       ///< Video capture bytes sent.
    std::int64_t video_rx = 0;       ///< Video capture bytes received.
    std::int64_t media_file_tx = 0;  ///< Media file bytes sent.
    std::int64_t media_file_rx = 0;  ///< Media file bytes received.
    std::int64_t desktop_tx = 0;     ///< Shared desktop bytes sent.
    std::int64_t desktop_rx = 0;     ///< Shared desktop bytes received.
    /// Users that have logged in since the server started.
    std::int64_t users_served = 0;
    /// The most users logged in at once.
    std::int64_t users_peak = 0;
    std::int64_t files_tx = 0;  ///< File transfer bytes sent.
    std::int64_t files_rx = 0;  ///< File transfer bytes received.
    /// How long the server has run, in milliseconds.
    std::int64_t uptime = 0;

    /// Each counter with the protocol's name of it, in the order the server sends them.
    static constexpr std::array<std::pair<std::string_view, std::int64_t ServerStats::*>, 15>
        counters{{
            {"totaltx", &ServerStats::total_tx},
            {"totalrx", &ServerStats::total_rx},
            {"voicetx", &ServerStats::voice_tx},
            {"voicerx", &ServerStats::voice_rx},
            {"videocaptx", &ServerStats::video_tx},
            {"videocaprx", &ServerStats::video_rx},
            {"mediafiletx", &ServerStats::media_file_tx},
            {"mediafilerx", &ServerStats::media_file_rx},
            {"desktoptx", &ServerStats::desktop_tx},
            {"desktoprx", &ServerStats::desktop_rx},
            {"usersserved", &ServerStats::users_served},
            {"userspeak", &ServerStats::users_peak},
            {"filestx", &ServerStats::files_tx},
            {"filesrx", &ServerStats::files_rx},
            {"uptime", &ServerStats::uptime},
        }};

    /// The counters that the parameters of a `stats` event give; one that is missing or of
    /// another kind reads as 0.
    [[nodiscard]] static ServerStats from(const ParamMap& params);
};

/// The accounts in a reply, in the order they came.
[[nodiscard]] std::vector<Account> accounts(const Reply& reply);
/// The bans in a reply, in the order they came.
[[nodiscard]] std::vector<Ban> bans(const Reply& reply);
/// The counters in a reply; nothing when it holds no `stats` event.
[[nodiscard]] std::optional<ServerStats> server_stats(const Reply& reply);

/// @}

}  // namespace tt
