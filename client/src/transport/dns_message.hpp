// The DNS message format (RFC 1035, AAAA from RFC 3596) as far as a stub resolver needs it: a
// query for one name and type, and the addresses in its answer. No socket code here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"

namespace tt::detail {

/// The longest host name in text form, without a trailing dot.
inline constexpr std::size_t MAX_NAME_TEXT = 253;
/// The longest label of a name.
inline constexpr std::size_t MAX_LABEL = 63;

inline constexpr std::uint16_t TYPE_A = 1;
inline constexpr std::uint16_t TYPE_CNAME = 5;
inline constexpr std::uint16_t TYPE_AAAA = 28;

/// Response codes that the resolver tells apart.
inline constexpr int RCODE_NOERROR = 0;
inline constexpr int RCODE_FORMERR = 1;
inline constexpr int RCODE_SERVFAIL = 2;
inline constexpr int RCODE_NXDOMAIN = 3;
inline constexpr int RCODE_NOTIMP = 4;
inline constexpr int RCODE_REFUSED = 5;

/// Why `name` (text form, an optional trailing dot) cannot be asked of a name server, or empty
/// when it can: at most 253 characters, labels of 1 to 63 printable ASCII characters but space.
[[nodiscard]] std::string_view name_problem(std::string_view name);

/// The valid `name` in wire form, lower case: length-prefixed labels and the root's 0.
[[nodiscard]] std::string wire_name(std::string_view name);

/// A recursive query with `id` for the wire-form `name` and `type` (class IN).
[[nodiscard]] std::vector<std::uint8_t> build_query(std::uint16_t id, std::string_view name,
                                                    std::uint16_t type);

/// What an answer to one query says.
struct DnsAnswer {
    int rcode = RCODE_NOERROR;
    bool truncated = false;
    /// The answer section runs out of the packet or breaks the format.
    bool malformed = false;
    /// The records of the asked type for the name asked and the names of its CNAME chain, in the
    /// order of the packet, port 0.
    std::vector<Address> addresses;
};

/// The answer in `packet` to the query built from `id`, `name` and `type`: nothing when the
/// packet is no answer to it (not a response, another id, or its question is not echoed).
/// Every length and pointer is checked against the packet; none is trusted.
[[nodiscard]] std::optional<DnsAnswer> parse_answer(std::span<const std::uint8_t> packet,
                                                    std::uint16_t id, std::string_view name,
                                                    std::uint16_t type);

}  // namespace tt::detail
