// ResolverConfig: where and how the resolver asks, as resolv.conf says.
#pragma once

#include <string>
#include <vector>

#include "address.hpp"

namespace tt::detail {

/// The name servers that the resolver asks and how: from resolv.conf, with the system's
/// defaults for what it does not say.
struct ResolverConfig {
    /// At most MAX_NAMESERVERS from a file; port 53 unless a test sets another.
    std::vector<Address> nameservers;
    /// Domains tried after (or before) the name as given, as `ndots` says; no trailing dots.
    std::vector<std::string> search;
    /// A name with at least this many dots is tried as given before the search domains.
    int ndots = 1;
    /// How long each query waits for its answer before the next server or attempt.
    double timeout_seconds = 5;
    /// How many rounds over all the servers.
    int attempts = 2;
    /// Looked up before any name server; a file that cannot be read holds no names.
    std::string hosts_file = "/etc/hosts";

    /// `resolv_conf` read as the system's resolver reads it: `nameserver`, `search`, `domain`
    /// (the last of these two wins) and `options ndots:n timeout:n attempts:n`, clamped to the
    /// system's ranges; everything else is ignored. A file that cannot be read, or names no
    /// usable server, gives the local server 127.0.0.1.
    static ResolverConfig from_system(const std::string& resolv_conf = "/etc/resolv.conf");
};

/// The servers that the system's resolver uses at most.
inline constexpr std::size_t MAX_NAMESERVERS = 3;
/// The port of name servers.
inline constexpr std::uint16_t DNS_PORT = 53;

}  // namespace tt::detail
