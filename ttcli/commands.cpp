/*
 * Holds ttcli's one table of commands and turns it into every text that describes them: the
 * top-level usage, the shell's list, one command's page, the manual's roff entries and a bash
 * completion script. Each printer walks commands() in table order, so the order of the entries is
 * the order people see. synopsis() and option_synopsis() build a command's usage line, wrapped()
 * breaks long lines at blanks, and roff() escapes text for the manual. find_command() looks a name
 * up in the same table, so a command added there appears in help, manual and completion at once.
 */
#include "commands.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>

#include "cli.hpp"
#include "options.hpp"

namespace ttcli {

namespace {

// One option entry shared by rmchannel, delaccount, ban and server, so that its name and help read
// the same in each; each entry's options list holds its own copy.
const CommandOption YES{"--yes", "", "do it without asking"};

// The manual's text, in roff: a backslash escaped, a minus sign as \-, a line that starts
// with a dot or quote kept from being a request.
std::string roff(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // A backslash becomes \e, roff's printable backslash, and a minus becomes \- so that
        // options such as --yes print as minus signs and not as hyphens that may be joined or
        // broken.
        if (c == '\\') {
            out += "\\e";
        } else if (c == '-') {
            out += "\\-";
        } else {
            out += c;
        }
    }
    // \& is a mark of no width, so a text that starts with a dot or a quote prints as text and is
    // not read as a request; only the first character of the whole text is looked at.
    if (!out.empty() && (out.front() == '.' || out.front() == '\'')) out.insert(0, "\\&");
    return out;
}

// `text` broken at blanks into lines of at most 78 characters, the first indented by
// `indent` blanks and the others by `more`; no line end after the last.
std::string wrapped(std::string_view text, std::size_t indent, std::size_t more) {
    // The width counts bytes, not characters on screen.
    constexpr std::size_t WIDTH = 78;
    std::string out(indent, ' ');
    std::size_t column = indent;
    bool first = true;
    while (!text.empty()) {
        // For the last word find() gives npos, substr() then takes the whole rest and
        // remove_prefix() empties the view, which ends the loop.
        const std::size_t blank = text.find(' ');
        const std::string_view word = text.substr(0, blank);
        text.remove_prefix(blank == std::string_view::npos ? text.size() : blank + 1);
        // A word that would pass the width starts a new line indented by `more`; the first word
        // never breaks, and a word longer than the width stays whole on its own line. Two blanks
        // in a row give an empty word, which keeps one extra blank. Example: wrapped("usage:
        // kick", 0, 4) puts "usage:" at column 6, then 6 + 1 + 4 = 11 fits, so one line.
        if (!first && column + 1 + word.size() > WIDTH) {
            out += '\n';
            out.append(more, ' ');
            column = more;
        } else if (!first) {
            out += ' ';
            ++column;
        }
        out += word;
        column += word.size();
        first = false;
    }
    return out;
}

// "[--name NAME]" for an option with a value, "[--yes]" for a flag.
std::string option_synopsis(const CommandOption& option) {
    std::string out = "[";
    out += option.name;
    if (!option.value.empty()) {
        out += ' ';
        out += option.value;
    }
    return out + "]";
}

}  // namespace

const std::vector<Command>& commands() {
    // Built once, on the first call, and kept for the life of the program, so the pointers that
    // find_command() returns and the string views in each entry stay valid. The two numbers after
    // the arguments follow the argument words: kick "USER [CHANNEL]" has 1 and 2, raw has 1 and
    // SIZE_MAX for a line of any length. shell and watch have no handler and the top_level scope;
    // help has the offline scope.
    static const std::vector<Command> table{
        {"channels",
         "",
         0,
         0,
         {},
         "list the channels, sorted by path",
         "One line per channel under a header: id, path, users, max users, type, password, "
         "topic. TYPE is permanent or temporary "
         "(a temporary channel goes with its last user), with the channel's other properties; "
         "PASSWORD is yes where joining needs one.",
         "ttcli channels",
         &Cli::channels},
        {"users",
         "",
         0,
         0,
         {{"--sort", "nickname|id", "order of the lines (default nickname)"},
          {"--all", "", "ttcli's own session too, marked (this session)"}},
         "list the users, sorted by nickname",
         "One line per user under a header: id, nickname, username, channel. ttcli's own "
         "session is left out unless --all.",
         "ttcli --json users",
         &Cli::users},
        {"say",
         "CHANNEL TEXT",
         2,
         2,
         {},
         "text to a channel",
         "The server takes a text to a channel only from a user in it, or from an "
         "administrator. As ttcli's own command, an ordinary account joins CHANNEL first "
         "where it is elsewhere, and says so on standard error; in the shell, join it first.",
         "ttcli say /Lobby/ \"hello all\"",
         &Cli::say},
        {"join",
         "CHANNEL",
         1,
         1,
         {{"--password-env", "VAR", "the channel's password, from the environment variable VAR"}},
         "join a channel (in the shell, the session stays in it)",
         "Joining another channel leaves the one ttcli is in. Where the channel needs a "
         "password and --password-env names none, it is asked on the terminal; an "
         "administrator joins without one.",
         "ttcli join /Lobby/ --password-env LOBBY_PASSWORD",
         &Cli::join},
        {"leave", "", 0, 0, {}, "leave the channel ttcli is in", "", "ttcli leave", &Cli::leave},
        {"tell",
         "USER TEXT",
         2,
         2,
         {},
         "private text to a user",
         "",
         "ttcli tell alice \"see you\"",
         &Cli::tell},
        {"broadcast",
         "TEXT",
         1,
         1,
         {},
         "text to every user",
         "",
         "ttcli broadcast \"restart at 22:00\"",
         &Cli::broadcast},
        {"move",
         "USER CHANNEL",
         2,
         2,
         {},
         "move a user to a channel",
         "",
         "ttcli move alice /Music/",
         &Cli::move},
        {"kick",
         "USER [CHANNEL]",
         1,
         2,
         {},
         "out of CHANNEL, or off the server",
         "",
         "ttcli kick '#12' /Lobby/",
         &Cli::kick},
        {"mkchannel",
         "PATH",
         1,
         1,
         {{"--topic", "TEXT", "the channel's topic"},
          {"--password-env", "VAR", "its password, from the environment variable VAR"},
          {"--ask-password", "", "its password, asked on the terminal"},
          {"--max-users", "N", "at most N users"},
          {"--temporary", "", "goes with its last user"}},
         "make a channel, permanent unless --temporary",
         "Its parent must exist. A password never comes from the command line.",
         "ttcli mkchannel /Lobby/Quiet/ --topic \"no music\"",
         &Cli::mkchannel},
        {"rmchannel",
         "CHANNEL",
         1,
         1,
         {YES},
         "remove a channel and those below it",
         "Removing the root channel, or a channel with users in it or below it, asks on a "
         "terminal and needs --yes otherwise.",
         "ttcli rmchannel /Lobby/Quiet/",
         &Cli::rmchannel},
        {"files",
         "CHANNEL",
         1,
         1,
         {},
         "list a channel's files",
         "One line per file under a header: id, name, size in bytes, owner, upload time "
         "(UTC). The server shows a channel's files to administrators and to the users in it.",
         "ttcli --json files /Lobby/",
         &Cli::files},
        {"upload",
         "CHANNEL PATH",
         2,
         2,
         {{"--name", "NAME", "the name in the channel (default: PATH's last part)"}},
         "upload a file to a channel",
         "Needs the right to upload and, for all but administrators, to be in the channel. "
         "A progress line goes to standard error when it is a terminal and the upload takes "
         "more than a second.",
         "ttcli upload /Lobby/ ./minutes.txt --name minutes-may.txt",
         &Cli::upload},
        {"download",
         "CHANNEL NAME [PATH]",
         2,
         3,
         {},
         "download a channel's file",
         "Writes PATH (default: NAME in the current directory; - for standard output). The "
         "bytes go to a new file beside PATH, which becomes PATH only once complete: a failed "
         "download leaves no partial file and an existing PATH as it was.",
         "ttcli download /Lobby/ minutes.txt /tmp/minutes.txt",
         &Cli::download},
        {"rmfile",
         "CHANNEL NAME",
         2,
         2,
         {},
         "delete a channel's file",
         "The owner, the channel's operators and administrators may.",
         "ttcli rmfile /Lobby/ minutes.txt",
         &Cli::rmfile},
        {"topic",
         "CHANNEL TEXT",
         2,
         2,
         {},
         "set a channel's topic",
         "",
         "ttcli topic /Lobby/ \"welcome\"",
         &Cli::topic},
        {"op",
         "USER CHANNEL",
         2,
         2,
         {},
         "make a user an operator of a channel",
         "",
         "ttcli op alice /Lobby/",
         &Cli::op},
        {"deop",
         "USER CHANNEL",
         2,
         2,
         {},
         "take away a user's operator status",
         "",
         "ttcli deop alice /Lobby/",
         &Cli::deop},
        {"accounts",
         "",
         0,
         0,
         {},
         "list the accounts (never a password)",
         "One line per account under a header: username, type, note; sorted by username.",
         "ttcli accounts",
         &Cli::accounts},
        {"addaccount",
         "NAME",
         1,
         1,
         {{"--admin", "", "an administrator"},
          {"--note", "TEXT", "a note on the account"},
          {"--replace", "", "replace an account of that name"}},
         "make an account",
         "Its password comes from TTCLI_NEW_PASSWORD, or is asked twice on the terminal. An "
         "ordinary account gets the rights of ordinary accounts. A name that has an account "
         "is refused unless --replace (the server replaces the account whole, its note "
         "included).",
         "TTCLI_NEW_PASSWORD=... ttcli addaccount carol",
         &Cli::addaccount},
        {"delaccount",
         "NAME",
         1,
         1,
         {YES},
         "delete an account",
         "Asks on a terminal and needs --yes otherwise.",
         "ttcli delaccount carol --yes",
         &Cli::delaccount},
        {"bans",
         "",
         0,
         0,
         {},
         "list the bans",
         "One line per ban under a header: kind, address, username, nickname, channel.",
         "ttcli bans",
         &Cli::bans},
        {"ban",
         "[USER]",
         0,
         1,
         {{"--username", "NAME", "ban an account name"},
          {"--ip", "ADDRESS", "ban an address"},
          {"--kick", "", "with USER: kick the user off the server too"},
          YES},
         "ban a user's address, a name or an address",
         "One of USER, --username or --ip. The ban of a user is the server's ban of its "
         "address: every user from that address is shut out, and the user stays logged in "
         "unless --kick. An address ban asks on a terminal and needs --yes otherwise; "
         "ttcli's own address is banned only with --yes.",
         "ttcli ban --ip 192.0.2.7 --yes",
         &Cli::ban},
        {"unban",
         "",
         0,
         0,
         {{"--username", "NAME", "lift the ban of an account name"},
          {"--ip", "ADDRESS", "lift the ban of an address"}},
         "lift a ban",
         "One of --username or --ip.",
         "ttcli unban --username carol",
         &Cli::unban},
        {"stats",
         "",
         0,
         0,
         {},
         "the server's counters",
         "Bytes as bytes and in KiB, MiB or GiB, the uptime as days and hours; --json keeps "
         "the server's numbers.",
         "ttcli stats",
         &Cli::stats},
        {"server",
         "",
         0,
         0,
         {{"--name", "NAME", "the server's name"},
          {"--motd", "TEXT", "the message of the day"},
          {"--user-timeout", "SECONDS", "the user time-out"},
          YES},
         "show the server's properties, or change them",
         "A user time-out under 10 seconds asks on a terminal and needs --yes otherwise.",
         "ttcli server --motd \"be nice\"",
         &Cli::server},
        {"raw",
         "LINE",
         1,
         SIZE_MAX,
         {},
         "send any command, print its whole reply",
         "LINE is the command and its parameters as the protocol writes them; ttcli gives the "
         "id. Each value must be one value (a text in quotes, escaped as the protocol escapes "
         "it). Every event of the reply is printed, then how it ended. In the shell the rest "
         "of the line is LINE as typed.",
         "ttcli raw 'listaccounts index=0 count=5'",
         &Cli::raw},
        {"help",
         "[COMMAND]",
         0,
         1,
         {},
         "the commands, or one of them in full",
         "",
         "ttcli help mkchannel",
         &Cli::help,
         Scope::offline},
        {"shell",
         "",
         0,
         0,
         {{"--watch", "", "print events as they come"}},
         "commands from standard input, one a line",
         "Lines are split into words as a POSIX shell splits them (quotes for texts with "
         "blanks, # for a comment). Each answer comes as its line is done; a failing line "
         "prints its error, with its line number, and the shell goes on. The shell reads the "
         "server while it waits for a line, so that users and channels are those of the "
         "moment; a connection that ends is reported at once and ends the shell with status "
         "3. On a terminal: a prompt, line editing and a history in "
         "$XDG_STATE_HOME/ttcli/history (~/.local/state/ttcli/history), which never keeps a "
         "line that names a password; Ctrl-D or SIGINT ends it. With --watch, every event "
         "is printed as it comes, as watch prints it.",
         "echo 'say /Lobby/ \"hi\"' | ttcli shell",
         nullptr,
         Scope::top_level},
        {"watch",
         "",
         0,
         0,
         {},
         "print every event until SIGINT or SIGTERM",
         R"(One line each (pongs left out); with --json {"event": "messagedeliver", ...}.)",
         "ttcli --json watch",
         nullptr,
         Scope::top_level},
    };
    // Callers get a reference to the one table, never a copy.
    return table;
}

// A linear search with an exact, case-sensitive match; an unknown name gives nullptr, and with two
// entries of the same name the first wins.
const Command* find_command(std::string_view name) noexcept {
    for (const Command& command : commands()) {
        if (command.name == name) return &command;
    }
    return nullptr;
}

// The name, the argument words as written in the table, then each option in brackets in table
// order; for example "kick USER [CHANNEL]", or "rmchannel CHANNEL [--yes]".
std::string synopsis(const Command& command) {
    std::string out(command.name);
    if (!command.arguments.empty()) {
        out += ' ';
        out += command.arguments;
    }
    for (const CommandOption& option : command.options) {
        out += ' ';
        out += option_synopsis(option);
    }
    return out;
}

std::string help_text() {
    std::string out =
        "usage: ttcli [OPTIONS] COMMAND [ARGUMENTS]\n"
        "       ttcli [OPTIONS] shell    commands from standard input, one a line\n"
        "       ttcli [OPTIONS] watch    print every event until SIGINT or SIGTERM\n\n"
        "Options (before the command); the environment and the config file give\n"
        "the same settings (see ttcli(1)):\n";
    for (const GlobalOption& option : global_options()) {
        // Options without a short name get four blanks in its place, so every long name starts in
        // the same column.
        std::string name =
            option.short_name.empty() ? "    " : std::string(option.short_name) + ", ";
        name += std::string(option.name);
        if (!option.value.empty()) {
            name += ' ';
            name += option.value;
        }
        // Pads the name to 26 columns so that the help texts line up; a longer name still gets one
        // blank before its help. Example: a name of 30 characters becomes 31.
        name.resize(std::max<std::size_t>(name.size() + 1, 26), ' ');
        out += "  " + name + std::string(option.help) + "\n";
    }
    out +=
        "The password comes from TTCLI_PASSWORD, or --password-file, or is asked\n"
        "on the terminal without echo. It is never taken on the command line.\n"
        "--json writes JSON lines: every answer and every failure is one object a line.\n\n"
        "USER is a nickname or #ID. CHANNEL is a path such as /Lobby/ or #ID.\n\n"
        "Commands:\n";
    for (const Command& command : commands()) {
        // The synopsis is wrapped with the first line indented 2 and the others 6. When it stays
        // on one line shorter than 32 characters, the summary follows on that line at column 32
        // (the "  leave" of 7 characters is padded to 32); otherwise the summary goes on its own
        // line, also at column 32.
        std::string head = wrapped(synopsis(command), 2, 6);
        if (head.size() < 32 && head.find('\n') == std::string::npos) {
            head.resize(32, ' ');
            out += head + std::string(command.summary) + "\n";
        } else {
            out += head + "\n" + std::string(32, ' ') + std::string(command.summary) + "\n";
        }
        // The example goes at column 34 when it ends by column 78, else at column 6; "ttcli
        // leave", 11 characters, gives 45 and so column 34. A longer example is not wrapped.
        const std::size_t indent = 34 + command.example.size() <= 78 ? 34 : 6;
        out += std::string(indent, ' ') + std::string(command.example) + "\n";
    }
    // These statuses match EXIT_DONE, EXIT_FAILED, EXIT_USAGE and EXIT_NO_LOGIN in cli.hpp; a
    // change to one needs the other.
    out +=
        "\nExit status: 0 done, 1 refused or failed, 2 usage error,\n"
        "3 could not connect or log in.\n";
    return out;
}

// The shell's own list, which leaves out the top_level commands (shell and watch); help, of the
// offline scope, stays in it.
std::string shell_help() {
    std::string out = "Commands (help COMMAND for one in full):\n";
    for (const Command& command : commands()) {
        if (command.scope == Scope::top_level) continue;
        // Each summary goes on its own line indented six, under its synopsis, whatever the
        // synopsis's length.
        out += wrapped(synopsis(command), 2, 6) + "\n      " + std::string(command.summary) + "\n";
    }
    return out;
}

// One command's page: the usage wrapped with continuation lines indented 4, the summary, the
// details wrapped flush left when there are any, one line per option, then the example.
std::string command_help(const Command& command) {
    std::string out =
        wrapped("usage: " + synopsis(command), 0, 4) + "\n" + std::string(command.summary) + "\n";
    if (!command.details.empty()) out += wrapped(command.details, 0, 0) + "\n";
    for (const CommandOption& option : command.options) {
        std::string name(option.name);
        if (!option.value.empty()) {
            name += ' ';
            name += option.value;
        }
        // Pads option names to 24 columns, as help_text() pads to 26; a longer name keeps one
        // blank before its help.
        name.resize(std::max<std::size_t>(name.size() + 1, 24), ' ');
        out += "  " + name + std::string(option.help) + "\n";
    }
    out += "example: " + std::string(command.example) + "\n";
    return out;
}

// One tagged paragraph per command: .TP opens it, and .B prints the synopsis in bold, quoted so
// that its blanks do not split it into several arguments.
std::string manual_commands() {
    std::string out;
    for (const Command& command : commands()) {
        out += ".TP\n.B \"" + roff(synopsis(command)) + "\"\n";
        std::string summary(command.summary);
        // Only the first byte is raised to a capital, so "list the bans" becomes "List the bans",
        // and a period is added after the summary.
        if (!summary.empty()) summary.front() = static_cast<char>(std::toupper(summary.front()));
        out += roff(summary) + ".\n";
        // The details are not wrapped here; roff fills the lines itself.
        if (!command.details.empty()) out += roff(command.details) + "\n";
        for (const CommandOption& option : command.options) {
            std::string name(option.name);
            if (!option.value.empty()) {
                name += ' ';
                name += option.value;
            }
            // .br breaks the line before each option, and \fB and \fR print the name in bold and
            // then go back to roman.
            out += ".br\n\\fB" + roff(name) + "\\fR: " + roff(option.help) + "\n";
        }
        out += ".br\nExample: \\fB" + roff(command.example) + "\\fR\n";
    }
    return out;
}

// Writes a bash completion function from the same tables, so that new options and commands
// complete without editing the script.
std::string bash_completion() {
    std::string with_value;
    std::string flags;
    for (const GlobalOption& option : global_options()) {
        // Global options are split into those that take a value and flags; both the short and the
        // long name are listed.
        std::string& into = option.value.empty() ? flags : with_value;
        if (!option.short_name.empty()) into += std::string(option.short_name) + " ";
        into += std::string(option.name) + " ";
    }
    std::string names;
    std::string cases;
    for (const Command& command : commands()) {
        names += std::string(command.name) + " ";
        std::string options;
        for (const CommandOption& option : command.options) {
            options += std::string(option.name) + " ";
        }
        // One case branch per command, which sets `options` to that command's option names; a
        // command without options gets an empty list.
        cases += "        " + std::string(command.name) + ") options=\"" + options + "\" ;;\n";
    }
    // The generated function walks the words before the cursor, skipping each global option
    // together with its value (two words) and each other word that starts with a dash; the first
    // other word is the command. Before any command it completes file names after --tls-ca and
    // --password-file, nothing after another option with a value, options for a word that starts
    // with a dash, and command names otherwise. After help it completes command names; after any
    // command it completes that command's options only for a word that starts with a dash.
    return "# bash completion for ttcli; made from ttcli's table of commands.\n"
           "_ttcli() {\n"
           "    local cur=\"${COMP_WORDS[COMP_CWORD]}\" prev=\"\"\n"
           "    (( COMP_CWORD > 0 )) && prev=\"${COMP_WORDS[COMP_CWORD-1]}\"\n"
           "    local with_value=\"" +
           with_value +
           "\"\n"
           "    local flags=\"" +
           flags +
           "\"\n"
           "    local commands=\"" +
           names +
           "\"\n"
           "    local i=1 command=\"\"\n"
           "    while (( i < COMP_CWORD )); do\n"
           "        local word=\"${COMP_WORDS[i]}\"\n"
           "        if [[ \" $with_value \" == *\" $word \"* ]]; then (( i += 2 )); continue; fi\n"
           "        if [[ $word == -* ]]; then (( i += 1 )); continue; fi\n"
           "        command=$word\n"
           "        break\n"
           "    done\n"
           "    COMPREPLY=()\n"
           "    if [[ -z $command ]]; then\n"
           "        case $prev in\n"
           "            --tls-ca|--password-file) COMPREPLY=($(compgen -f -- \"$cur\")); return "
           ";;\n"
           "        esac\n"
           "        if [[ \" $with_value \" == *\" $prev \"* ]]; then return; fi\n"
           "        if [[ $cur == -* ]]; then\n"
           "            COMPREPLY=($(compgen -W \"$with_value $flags\" -- \"$cur\"))\n"
           "        else\n"
           "            COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
           "        fi\n"
           "        return\n"
           "    fi\n"
           "    local options=\"\"\n"
           "    case $command in\n" +
           cases +
           "    esac\n"
           "    if [[ $command == help && $cur != -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$commands\" -- \"$cur\"))\n"
           "    elif [[ $cur == -* ]]; then\n"
           "        COMPREPLY=($(compgen -W \"$options\" -- \"$cur\"))\n"
           "    fi\n"
           "}\n"
           "complete -F _ttcli ttcli\n";
}

}  // namespace ttcli
