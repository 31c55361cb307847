// ttcli: runs commands on a TeamTalk 5 server for its operators and for scripts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "commands.hpp"
#include "common/console.hpp"
#include "common/environment.hpp"
#include "common/secret.hpp"
#include "common/signals.hpp"
#include "common/visible.hpp"
#include "deadline.hpp"
#include "format.hpp"
#include "history.hpp"
#include "json.hpp"
#include "options.hpp"
#include "private_file.hpp"
#include "shell.hpp"
#include "tt/errors.hpp"
#include "tt/server.hpp"

namespace {

using ttcli::EXIT_DONE;
using ttcli::EXIT_FAILED;
using ttcli::EXIT_NO_LOGIN;
using ttcli::EXIT_USAGE;

const char* environment(const char* name) {
    // Read before any other thread starts, so that nothing changes the environment meanwhile.
    return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
}

// A secret asked on the terminal without echo: standard input where it is one, else the
// controlling terminal (so that `shell` can read its commands from a pipe).
std::string ask_on_terminal(std::string_view prompt, bool secret) {
    int fd = STDIN_FILENO;
    bool opened = false;
    if (::isatty(fd) == 0) {
        fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
        if (fd < 0) {
            throw ttcli::UsageError{"no terminal to ask on: set the password in the environment"};
        }
        opened = true;
    }
    struct Closer {
        int fd;
        bool opened;
        Closer(int f, bool o) : fd(f), opened(o) {}
        Closer(const Closer&) = delete;
        Closer& operator=(const Closer&) = delete;
        ~Closer() {
            if (opened) ::close(fd);
        }
    } const closer(fd, opened);
    common::Console console(fd, std::cerr);
    try {
        return secret ? console.ask_secret(prompt) : console.ask(prompt);
    } catch (const common::EndOfInput&) {
        throw ttcli::UsageError{"no answer given"};
    }
}

ttcli::Prompter terminal_prompter() {
    return {
        [] { return ::isatty(STDIN_FILENO) != 0; },
        [](std::string_view prompt) {
            common::Console console(STDIN_FILENO, std::cerr);
            return console.ask(prompt);
        },
        [] {
            if (::isatty(STDIN_FILENO) != 0) return true;
            const int fd = ::open("/dev/tty",
                                  O_RDWR | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
            if (fd >= 0) ::close(fd);
            return fd >= 0;
        },
        [](std::string_view prompt) { return ask_on_terminal(prompt, true); },
        [](const std::string& name) { return common::take_secret_from_environment(name.c_str()); },
    };
}

// The settings: the command line over the environment over the config file.
ttcli::Options settings(const std::vector<std::string>& args) {
    ttcli::Options options = ttcli::parse_options(args);
    if (options.help || options.version) return options;
    if (!options.profile) {
        if (const char* profile = environment("TTCLI_PROFILE");
            profile != nullptr && *profile != '\0') {
            options.profile = profile;
        }
    }
    ttcli::Layer layer;
    const std::string path = ttcli::config_path(environment);
    std::optional<std::string> config;
    if (!path.empty()) {
        config = ttcli::private_file(path, "the config file", ttcli::MAX_CONFIG_BYTES);
    }
    if (config) {
        layer = ttcli::layer_from_config(*config, path, options.profile);
    } else if (options.profile) {
        throw ttcli::UsageError{
            "no profile \"" + common::visible(*options.profile) + "\": there is no config file " +
            (path.empty() ? std::string("(HOME is not set)") : common::visible(path))};
    }
    layer.apply(ttcli::layer_from_environment(environment));
    layer.apply(options.given);
    options.apply(layer);
    return options;
}

// The login password: TTCLI_PASSWORD, the password file's first line, or asked. None without
// a username (a guest login).
std::string login_password(const ttcli::Options& options, std::optional<std::string>& given) {
    if (given) {
        std::string password = *given;
        common::Console::wipe(*given);
        return password;
    }
    if (options.password_file) {
        return ttcli::first_line_of_private_file(*options.password_file, "the password file",
                                                 ttcli::MAX_PASSWORD_FILE_BYTES);
    }
    if (options.username.empty()) return {};
    return ask_on_terminal("password: ", true);
}

// A failure before any command ran, as one line and, with --json, one JSON object.
int fail_early(const ttcli::Options& options, std::string_view step, const std::string& line,
               int status, const std::optional<tt::ServerError>& refusal = std::nullopt) {
    std::cerr << "ttcli: " << line << '\n';
    if (options.json) {
        ttcli::JsonLine json;
        json.text("command", step).text("status", refusal ? "refused" : "failed");
        if (refusal) {
            json.object("error", ttcli::JsonLine()
                                     .number("number", refusal->number)
                                     .text("message", tt::from_wire(refusal->message)));
        } else {
            json.text("reason", line);
        }
        std::cout << json.str() << std::endl;
    }
    return status;
}

int run(const ttcli::Options& options, std::optional<std::string>& password_from_env,
        const common::LockedSecret* new_password) {
    const std::string& name = options.command.front();
    const ttcli::Command* command = ttcli::find_command(name);
    if (command == nullptr) {
        throw ttcli::UsageError{common::visible(name) + ": unknown command"};
    }
    if (command->scope == ttcli::Scope::offline) {
        const ttcli::Args args =
            ttcli::read_args(*command, {options.command.begin() + 1, options.command.end()});
        std::cout << ttcli::help_page(args);
        return EXIT_DONE;
    }
    // What shell and watch take (their options) is read before the login.
    const ttcli::Args top_args =
        command->scope == ttcli::Scope::top_level
            ? ttcli::read_args(*command, {options.command.begin() + 1, options.command.end()})
            : ttcli::Args{};
    const bool terminal_shell =
        name == "shell" && ::isatty(STDIN_FILENO) != 0 && ::isatty(STDOUT_FILENO) != 0;
    std::string password = login_password(options, password_from_env);
    // Before any other thread starts, so that every thread leaves the signals to it. On a
    // terminal the shell ends on a signal as watch does, so that the line editor gives the
    // terminal its settings back.
    std::optional<common::StopSignals> signals;
    if (name == "watch" || terminal_shell) signals.emplace();

    std::optional<tt::TlsOptions> tls;
    if (options.tls) tls = tt::TlsOptions{!options.tls_no_verify, options.tls_ca, {}};
    tt::TeamTalkServer server(options.host, options.port, tls);
    server.limits.connect = options.timeout;
    server.limits.welcome = options.timeout;
    server.limits.tls_handshake = options.timeout;
    server.limits.login = options.timeout;
    ttcli::ServerNotes notes;
    server.on_diagnostic(
        [&notes](tt::Diagnostic kind, std::string_view text) { notes.handle(kind, text); });
    // --timeout bounds the run from the connect on; the deadline gives the connection up when
    // it passes, which ends whatever waits on it (the login's own limit may be the server's
    // longer user time-out).
    ttcli::Deadline deadline([&server] { server.disconnect(); });
    if (signals) signals->on_stop([&server] { server.disconnect(); });
    // Before the server goes, no stop may reach it: clearing the action waits for one that
    // runs on the signals' thread.
    struct ForgetServer {
        std::optional<common::StopSignals>& signals;
        ~ForgetServer() {
            if (signals) signals->on_stop({});
        }
    } const forget_server{signals};
    const std::string where =
        common::visible(options.host) + " port " + std::to_string(options.port);
    const auto no_login = [&](const std::string& reason) {
        return fail_early(options, "login", "cannot log in to " + where + ": " + reason,
                          EXIT_NO_LOGIN);
    };
    const std::string timed_out =
        "no answer within " + ttcli::format_seconds(options.timeout) + " (--timeout)";
    deadline.arm(options.timeout);
    try {
        server.connect();
        server.login(tt::Plain{options.nickname}, tt::Plain{options.username}, tt::Plain{password},
                     "ttcli", "5.6", TTCLI_VERSION);
    } catch (const tt::LoginRefused& refused) {
        common::Console::wipe(password);
        return fail_early(options, "login",
                          "login refused: " + common::visible(tt::from_wire(refused.message())) +
                              " (error " + std::to_string(refused.number()) + ")",
                          EXIT_NO_LOGIN, tt::ServerError{refused.number(), refused.message(), {}});
    } catch (const tt::Error& failure) {
        common::Console::wipe(password);
        if (signals && signals->requested()) return EXIT_DONE;
        return no_login(deadline.expired() ? timed_out : common::visible(failure.what()));
    }
    common::Console::wipe(password);
    if (deadline.expired()) return no_login(timed_out);
    if (signals && signals->requested()) return EXIT_DONE;
    if (server.logged_out || server.disconnecting) return no_login("the connection ended");

    ttcli::Cli cli(server, options, std::cout, std::cerr, ::isatty(STDOUT_FILENO) != 0,
                   terminal_prompter(), {new_password}, &deadline, notes);
    int status = EXIT_DONE;
    if (name == "watch") {
        deadline.disarm();
        try {
            cli.watch();
        } catch (const tt::Error& lost) {
            if (!signals->requested()) {
                status = cli.report(
                    "watch", "connection lost: " + where + ": " + common::visible(lost.what()),
                    EXIT_FAILED, 0);
            }
        }
        if (status == EXIT_DONE && server.logged_out) {
            status = cli.report("watch", "the server logged ttcli out", EXIT_FAILED, 0);
        }
    } else if (name == "shell") {
        // Each line is bounded by --timeout on its own.
        deadline.disarm();
        ttcli::ShellSettings shell;
        shell.terminal = terminal_shell;
        shell.watch = top_args.flag("--watch");
        if (terminal_shell) shell.history = ttcli::history_path(environment);
        status = ttcli::run_shell(server, cli, std::cerr, shell, STDIN_FILENO);
    } else {
        status = cli.run(options.command);
    }
    if (const auto line = notes.unreadable_line()) std::cerr << "ttcli: " << *line << '\n';
    // Every command has had its answer, so the server has read every line: the connection
    // ends with the server object.
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    // The secrets leave the environment block first, before any other thread starts, so that
    // neither /proc/PID/environ nor a program started later shows them.
    std::optional<std::string> password = common::take_secret_from_environment("TTCLI_PASSWORD");
    std::optional<common::LockedSecret> new_password;
    if (auto taken = common::take_secret_from_environment("TTCLI_NEW_PASSWORD")) {
        new_password.emplace(*taken);
        common::Console::wipe(*taken);
    }
    const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0));
    ttcli::Options options;
    // Where the options cannot be read, a script that asked for JSON still gets its failure
    // as JSON.
    options.json = std::find_if(args.begin(), args.end(), [](const std::string& arg) {
                       return arg == "-j" || arg == "--json";
                   }) != args.end();
    try {
        options = settings(args);
        if (options.help) {
            std::cout << ttcli::help_text();
            return EXIT_DONE;
        }
        if (options.version) {
            std::cout << "ttcli " << TTCLI_VERSION << '\n';
            return EXIT_DONE;
        }
        if (options.tls_no_verify) {
            std::cerr << "ttcli: warning: --tls-no-verify: the server's certificate is not "
                         "checked, so the connection can be intercepted\n";
        }
        return run(options, password, new_password ? &*new_password : nullptr);
    } catch (const ttcli::UsageError& usage) {
        if (password) common::Console::wipe(*password);
        std::cerr << "ttcli: " << usage.message << '\n' << ttcli::usage_line() << '\n';
        if (options.json) {
            std::cout << ttcli::JsonLine()
                             .text("command", options.command.empty() ? "" : options.command[0])
                             .text("status", "usage")
                             .text("reason", usage.message)
                             .str()
                      << std::endl;
        }
        return EXIT_USAGE;
    } catch (const std::exception& failure) {
        if (password) common::Console::wipe(*password);
        std::cerr << "ttcli: " << common::visible(failure.what()) << '\n';
        return EXIT_FAILED;
    }
}
