// The shell's history: where it lives and which lines stay out of it.
#pragma once

#include <string>
#include <string_view>

#include "options.hpp"

namespace ttcli {

/// The history of the shell on a terminal: $XDG_STATE_HOME/ttcli/history, or
/// ~/.local/state/ttcli/history; empty where neither variable is set.
std::string history_path(const Environment& environment);

/// True for a line that may hold a password (it names one in any spelling: "password",
/// "oppassword", "passwd"): such a line never goes into the history.
bool may_hold_secret(std::string_view line) noexcept;

/// Makes the folders of `path` (0700) and the file itself (0600, empty) where they are
/// missing, so that the history is never written readable by others; false where that fails.
bool make_private_file(const std::string& path);

}  // namespace ttcli
