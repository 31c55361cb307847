// Secrets taken out of the process's environment.
#pragma once

#include <optional>
#include <string>

namespace common {

/// Takes the variable `name` out of the environment and answers its value, or nothing where
/// it is unset. The variable is removed, so that no program started later inherits it, and
/// the bytes of each of its entries, name and value, are overwritten where they are stored, so
/// that the environment block that the system shows of the process (/proc/PID/environ) no
/// longer holds them.
/// Call it before any other thread starts: the environment is not guarded against threads.
/// The caller wipes the answer (Console::wipe) once it is done with it.
std::optional<std::string> take_secret_from_environment(const char* name);

}  // namespace common
