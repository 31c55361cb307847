// ttcli: runs commands on a TeamTalk 5 server for its operators and for scripts.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "cli.hpp"
#include "common/console.hpp"
#include "common/signals.hpp"
#include "common/visible.hpp"
#include "options.hpp"
#include "tt/errors.hpp"
#include "tt/server.hpp"
#include "words.hpp"

namespace {

using ttcli::EXIT_DONE;
using ttcli::EXIT_FAILED;
using ttcli::EXIT_NO_LOGIN;
using ttcli::EXIT_USAGE;

// A secret asked on the terminal without echo: standard input where it is one, else the
// controlling terminal (so that `shell` can read its commands from a pipe).
std::string ask_on_terminal(std::string_view prompt) {
    int fd = STDIN_FILENO;
    bool opened = false;
    if (::isatty(fd) == 0) {
        fd = ::open("/dev/tty", O_RDWR | O_CLOEXEC);  // NOLINT(cppcoreguidelines-pro-type-vararg)
        if (fd < 0) {
            throw ttcli::UsageError{"no terminal to ask a password on: set it in the environment"};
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
        return console.ask_secret(prompt);
    } catch (const common::EndOfInput&) {
        throw ttcli::UsageError{"no password given"};
    }
}

// The login password: TTCLI_PASSWORD, the password file's first line, or asked. None without
// a username (a guest login).
std::string login_password(const ttcli::Options& options) {
    // Read before any other thread starts, so that nothing changes the environment meanwhile.
    const char* given = std::getenv("TTCLI_PASSWORD");  // NOLINT(concurrency-mt-unsafe)
    if (given != nullptr) return given;
    if (options.password_file) {
        std::ifstream file(*options.password_file);
        std::string line;
        if (!file || (!std::getline(file, line) && !file.eof())) {
            throw ttcli::UsageError{"cannot read the password file " +
                                    common::visible(*options.password_file)};
        }
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line;
    }
    if (options.username.empty()) return {};
    return ask_on_terminal("password: ");
}

bool known_command(const std::string& name) {
    static const std::vector<std::string> names{
        "channels", "users",      "say",        "tell",  "broadcast", "move",
        "kick",     "mkchannel",  "rmchannel",  "topic", "op",        "deop",
        "accounts", "addaccount", "delaccount", "bans",  "ban",       "unban",
        "stats",    "server",     "shell",      "watch"};
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs the lines of standard input; the status of the last failure, or 0.
int run_shell(ttcli::Cli& cli) {
    int status = EXIT_DONE;
    std::string line;
    while (std::getline(std::cin, line)) {
        const std::optional<std::vector<std::string>> words = ttcli::split_words(line);
        if (!words) {
            std::cerr << "ttcli: a quote is left open: " << common::visible(line) << '\n';
            status = EXIT_USAGE;
            continue;
        }
        const int done = cli.run(*words);
        if (done != EXIT_DONE) status = done;
    }
    return status;
}

int run(const ttcli::Options& options) {
    const std::string& command = options.command.front();
    if (!known_command(command)) {
        throw ttcli::UsageError{common::visible(command) + ": unknown command"};
    }
    std::string password = login_password(options);
    // Before any other thread starts, so that every thread leaves the signals to it.
    std::optional<common::StopSignals> signals;
    if (command == "watch") signals.emplace();

    std::optional<tt::TlsOptions> tls;
    if (options.tls) tls = tt::TlsOptions{!options.tls_no_verify, options.tls_ca, {}};
    tt::TeamTalkServer server(options.host, options.port, tls);
    server.limits.connect = options.timeout;
    server.limits.welcome = options.timeout;
    server.limits.tls_handshake = options.timeout;
    server.limits.login = options.timeout;
    server.on_diagnostic({});
    if (signals) signals->on_stop([&server] { server.disconnect(); });
    // Before the server goes, no stop may reach it: clearing the action waits for one that
    // runs on the signals' thread.
    struct ForgetServer {
        std::optional<common::StopSignals>& signals;
        ~ForgetServer() {
            if (signals) signals->on_stop({});
        }
    } const forget_server{signals};
    try {
        server.connect();
        server.login(tt::Plain{options.nickname}, tt::Plain{options.username}, tt::Plain{password},
                     "ttcli", "5.6", TTCLI_VERSION);
    } catch (const tt::LoginRefused& refused) {
        common::Console::wipe(password);
        std::cerr << "ttcli: login refused: " << common::visible(refused.message()) << " (error "
                  << refused.number() << ")\n";
        return EXIT_NO_LOGIN;
    } catch (const tt::Error& failure) {
        common::Console::wipe(password);
        if (signals && signals->requested()) return EXIT_DONE;
        std::cerr << "ttcli: cannot log in to " << common::visible(options.host) << " port "
                  << options.port << ": " << common::visible(failure.what()) << '\n';
        return EXIT_NO_LOGIN;
    }
    common::Console::wipe(password);

    ttcli::Cli cli(server, options, std::cout, std::cerr, ask_on_terminal);
    int status = EXIT_DONE;
    if (command == "watch") {
        try {
            cli.watch();
        } catch (const tt::Error& lost) {
            if (signals->requested()) return EXIT_DONE;
            std::cerr << "ttcli: watch: " << common::visible(lost.what()) << '\n';
            return EXIT_FAILED;
        }
        if (server.logged_out) {
            std::cerr << "ttcli: watch: the server logged ttcli out\n";
            return EXIT_FAILED;
        }
        return EXIT_DONE;
    }
    if (command == "shell") {
        status = run_shell(cli);
    } else {
        status = cli.run(options.command);
    }
    // Every command has had its answer, so the server has read every line: the connection
    // ends with the server object.
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const ttcli::Options options =
            ttcli::parse_options({argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)});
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
        return run(options);
    } catch (const ttcli::UsageError& usage) {
        std::cerr << "ttcli: " << usage.message << '\n' << ttcli::usage_line() << '\n';
        return EXIT_USAGE;
    } catch (const std::exception& failure) {
        std::cerr << "ttcli: " << common::visible(failure.what()) << '\n';
        return EXIT_FAILED;
    }
}
