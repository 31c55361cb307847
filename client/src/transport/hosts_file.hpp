// The hosts file: names that this machine resolves by itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "address.hpp"

namespace tt::detail {

/// The addresses that the hosts file at `path` gives `name` (a trailing dot ignored), canonical
/// name or alias, compared without regard to case; in the order of the file, at `port`. Empty
/// when the file names it nowhere or cannot be read. Text from `#` to the end of a line is a
/// comment; a line whose address is not numeric is skipped.
std::vector<Address> hosts_lookup(const std::string& path, std::string_view name,
                                  std::uint16_t port);

}  // namespace tt::detail
