// The table of ttcli's commands: one entry each, from which the dispatch, the check of a
// command's words, --help, the shell's help, the manual's list of commands and the bash
// completion all come.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace ttcli {

class Cli;
struct Args;

/// An option of a command.
struct CommandOption {
    /// "--topic".
    std::string_view name;
    /// What its value stands for ("TEXT"); empty for a flag.
    std::string_view value;
    /// What it does, in a few words.
    std::string_view help;
};

/// Where a command may run.
enum class Scope {
    server,     ///< on a logged-in connection, alone or as a line of `shell`
    top_level,  ///< only as the command of ttcli itself (shell, watch)
    offline,    ///< needs no server (help)
};

/// One command of ttcli.
struct Command {
    /// The word that names it.
    std::string_view name;
    /// Its positional arguments as the help shows them ("CHANNEL TEXT").
    std::string_view arguments;
    /// How many positional arguments it takes.
    ///@{
    std::size_t least = 0;
    std::size_t most = 0;
    ///@}
    /// Its options.
    std::vector<CommandOption> options;
    /// One line of help.
    std::string_view summary;
    /// What the manual adds to the summary; may be empty.
    std::string_view details;
    /// One whole command line that uses it.
    std::string_view example;
    /// The member of Cli that carries it out; null for shell and watch, which main() runs.
    void (Cli::*run)(const Args&) = nullptr;
    /// Where it may run.
    Scope scope = Scope::server;
};

/// Every command, in the order that the help lists them.
const std::vector<Command>& commands();

/// The command called `name`, or null.
const Command* find_command(std::string_view name) noexcept;

/// The command's name, arguments and options as one line: "say CHANNEL TEXT",
/// "users [--sort nickname|id] [--all]".
std::string synopsis(const Command& command);

/// The text of `ttcli --help`.
std::string help_text();

/// What `help` prints in the shell: every command with its synopsis and summary.
std::string shell_help();

/// What `help COMMAND` prints: the synopsis, the summary, the manual's text, each option and
/// the example.
std::string command_help(const Command& command);

/// The manual's list of commands, in roff (the body of its COMMANDS section).
std::string manual_commands();

/// A bash completion script for ttcli: its options, its commands and theirs.
std::string bash_completion();

}  // namespace ttcli
