#include "options.hpp"

#include <charconv>
#include <cmath>
#include <string_view>

namespace ttcli {

namespace {

// The value of the option at args[i], from "--name=value" or the next word.
std::string value_of(const std::vector<std::string>& args, std::size_t& i, std::string_view name,
                     const std::optional<std::string>& inline_value) {
    if (inline_value) return *inline_value;
    if (i + 1 >= args.size()) throw UsageError{std::string(name) + " needs a value"};
    return args[++i];
}

}  // namespace

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() < 2 || arg[0] != '-') {
            options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        std::string name = arg;
        std::optional<std::string> inline_value;
        if (const auto eq = arg.find('='); eq != std::string::npos) {
            name = arg.substr(0, eq);
            inline_value = arg.substr(eq + 1);
        }
        const auto flag = [&] {
            if (inline_value) throw UsageError{name + " takes no value"};
            return true;
        };
        if (name == "--help" || name == "-h") {
            options.help = flag();
        } else if (name == "--version") {
            options.version = flag();
        } else if (name == "--tls") {
            options.tls = flag();
        } else if (name == "--tls-no-verify") {
            options.tls_no_verify = flag();
        } else if (name == "--json") {
            options.json = flag();
        } else if (name == "--host") {
            options.host = value_of(args, i, name, inline_value);
            if (options.host.empty()) throw UsageError{"--host needs a host"};
        } else if (name == "--port") {
            const std::string text = value_of(args, i, name, inline_value);
            unsigned port = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
            if (ec != std::errc{} || end != text.data() + text.size() || port == 0 ||
                port > 65535) {
                throw UsageError{"--port needs a port from 1 to 65535, not \"" + text + "\""};
            }
            options.port = static_cast<std::uint16_t>(port);
        } else if (name == "--username") {
            options.username = value_of(args, i, name, inline_value);
        } else if (name == "--nickname") {
            options.nickname = value_of(args, i, name, inline_value);
        } else if (name == "--tls-ca") {
            options.tls_ca = value_of(args, i, name, inline_value);
        } else if (name == "--password-file") {
            options.password_file = value_of(args, i, name, inline_value);
        } else if (name == "--timeout") {
            const std::string text = value_of(args, i, name, inline_value);
            double seconds = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
            if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
                seconds <= 0) {
                throw UsageError{"--timeout needs a number of seconds above 0, not \"" + text +
                                 "\""};
            }
            options.timeout = seconds;
        } else if (name == "--password") {
            throw UsageError{
                "no password on the command line: set TTCLI_PASSWORD or use --password-file"};
        } else {
            throw UsageError{"unknown option " + name};
        }
    }
    if (options.help || options.version) {
        options.command.clear();
    } else if (options.command.empty()) {
        throw UsageError{"a command is needed"};
    }
    if ((options.tls_no_verify || !options.tls_ca.empty()) && !options.tls) options.tls = true;
    return options;
}

const char* usage_line() {
    return "usage: ttcli [OPTIONS] COMMAND [ARGUMENTS] (ttcli --help)";
}

const char* help_text() {
    return R"(usage: ttcli [OPTIONS] COMMAND [ARGUMENTS]
       ttcli [OPTIONS] shell    commands from standard input, one a line
       ttcli [OPTIONS] watch    print every event until SIGINT or SIGTERM

Options (before the command):
  --host HOST            server (default 127.0.0.1)
  --port PORT            TCP port (default 10333)
  --username NAME        account to log in with
  --nickname NAME        nickname (default ttcli)
  --tls                  encrypted server
  --tls-ca FILE          trusted certificates (PEM) for the server's certificate
  --tls-no-verify        do not check the server's certificate
  --json                 one JSON object a line
  --timeout SECONDS      longest wait to connect, log in or for an answer
                         (default 10)
  --password-file FILE   the password is the file's first line
  --help, --version
The password comes from TTCLI_PASSWORD, or --password-file, or is asked
on the terminal without echo. It is never taken on the command line.

USER is a nickname or #ID. CHANNEL is a path such as /Lobby/ or #ID.

Commands:
  channels                      list channels: id, path, topic, users
                                  ttcli channels
  users                         list users: id, nickname, username, channel
                                  ttcli --json users
  say CHANNEL TEXT              text to a channel
                                  ttcli say /Lobby/ "hello all"
  tell USER TEXT                private text
                                  ttcli tell alice "see you"
  broadcast TEXT                text to every user
                                  ttcli broadcast "restart at 22:00"
  move USER CHANNEL             ttcli move alice /Music/
  kick USER [CHANNEL]           out of CHANNEL, or off the server
                                  ttcli kick '#12' /Lobby/
  mkchannel PATH [--topic T] [--password P] [--max-users N] [--temporary]
                                  ttcli mkchannel /Lobby/Quiet/ --topic "no music"
  rmchannel CHANNEL             ttcli rmchannel /Lobby/Quiet/
  topic CHANNEL TEXT            ttcli topic /Lobby/ "welcome"
  op USER CHANNEL               ttcli op alice /Lobby/
  deop USER CHANNEL             ttcli deop alice /Lobby/
  accounts                      list accounts: username, type, note
                                  ttcli accounts
  addaccount NAME [--admin] [--note TEXT]
                                password from TTCLI_NEW_PASSWORD, or asked
                                  TTCLI_NEW_PASSWORD=... ttcli addaccount carol
  delaccount NAME               ttcli delaccount carol
  bans                          list bans
                                  ttcli bans
  ban USER | ban --username NAME | ban --ip ADDRESS
                                  ttcli ban --ip 192.0.2.7
  unban --username NAME | unban --ip ADDRESS
                                  ttcli unban --username carol
  stats                         the server's counters
                                  ttcli stats
  server [--name NAME] [--motd TEXT] [--user-timeout SECONDS]
                                show, or change and show
                                  ttcli server --motd "be nice"
  shell                         echo 'say /Lobby/ "hi"' | ttcli shell
  watch                         ttcli --json watch

Exit status: 0 done, 1 refused or failed, 2 usage error,
3 could not connect or log in.
)";
}

}  // namespace ttcli
