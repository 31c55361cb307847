// A command's own words: what follows the command's name, read against its entry.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace ttcli {

struct Command;

/// The words of one command: positional arguments, options with their values, flags.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;

    /// The value of option `name`, or null where it was not given.
    [[nodiscard]] const std::string* value(std::string_view name) const;
    /// True when flag `name` was given.
    [[nodiscard]] bool flag(std::string_view name) const { return flags.contains(name); }
};

/// Splits `words` after the options that `command` names; "--" ends the options. Throws
/// UsageError for an unknown option, an option without its value, or a count of positional
/// arguments outside what the command takes.
Args read_args(const Command& command, const std::vector<std::string>& words);

}  // namespace ttcli
