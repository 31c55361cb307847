// The shell: one event loop that reads the connection and the operator's input together, so
// that the cache follows the server while the shell waits for a line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "tt/server.hpp"

namespace ttcli {

/// How the shell runs.
struct ShellSettings {
    /// Input and output are a terminal: a prompt, line editing and a history.
    bool terminal = false;
    /// Events are printed as they come (`shell --watch`).
    bool watch = false;
    /// The history file, on a terminal; empty for none.
    std::string history;
};

/// Runs each line of `input` through `cli` as it comes, while the same loop reads the server;
/// answers the status of the last failing line (0 when none failed). A connection that ends
/// before the input does is reported at once, and answered with EXIT_NO_LOGIN.
int run_shell(tt::TeamTalkServer& server, Cli& cli, std::ostream& err,
              const ShellSettings& settings, int input);

/// A line of the shell as the words of a command: `raw` takes the rest of the line as typed.
/// Nothing where a quote is left open.
std::optional<std::vector<std::string>> shell_words(const std::string& line);

}  // namespace ttcli
