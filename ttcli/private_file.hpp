// Files that hold ttcli's secrets or settings: readable by their owner alone, and read only
// as far as ttcli needs.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace ttcli {

/// The most bytes of a password file that ttcli reads.
inline constexpr std::size_t MAX_PASSWORD_FILE_BYTES = 4096;
/// The most bytes of a config file.
inline constexpr std::size_t MAX_CONFIG_BYTES = 65'536;

/// The first line of `path` without its line end (LF or CR LF), read `most` bytes at most.
/// Throws UsageError, naming the file as `what`, when it cannot be opened (with the system's
/// reason), when others than its owner may read or write it (as ssh refuses a key file), or
/// when its first line is longer than `most`. The bytes read past the line are wiped.
std::string first_line_of_private_file(const std::string& path, std::string_view what,
                                       std::size_t most);

/// The whole of `path`, or nothing where it does not exist; otherwise as
/// first_line_of_private_file() checks it, and longer than `most` bytes refused.
std::optional<std::string> private_file(const std::string& path, std::string_view what,
                                        std::size_t most);

}  // namespace ttcli
