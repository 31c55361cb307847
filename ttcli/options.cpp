/*
 * Turns ttcli's command line, environment and config file into settings. parse_options reads the
 * options before the command into an Options, and puts the connection settings into its `given`
 * Layer. layer_from_environment and layer_from_config each build a Layer from their own source. A
 * Layer holds only what its source set, so Layer::apply lets one layer override another, and
 * Options::apply copies whatever a layer sets over the defaults. Every malformed value ends in a
 * UsageError from port_of, seconds_of or yes_or_no, whose message names the option, the variable
 * or the file and line.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "common/visible.hpp"

namespace ttcli {

namespace {

// Accepts only a whole decimal number from 1 to 65535 with nothing around it. from_chars reads no
// sign and no blanks for an unsigned type, so "+80", " 80" and "80x" fail, "70000" fails the
// bound, and "0" fails as well.
std::uint16_t port_of(std::string_view where, std::string_view text) {
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (ec != std::errc{} || end != text.data() + text.size() || port == 0 || port > 65535) {
        throw UsageError{std::string(where) + " needs a port from 1 to 65535, not \"" +
                         common::visible(text) + "\""};
    }
    return static_cast<std::uint16_t>(port);
}

// Accepts a decimal number such as "2.5" or "1e1". from_chars also parses "inf" and "nan", which
// isfinite turns away, and zero or a negative fails, so the result is always finite and above 0.
double seconds_of(std::string_view where, std::string_view text) {
    double seconds = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
    if (ec != std::errc{} || end != text.data() + text.size() || !std::isfinite(seconds) ||
        seconds <= 0) {
        throw UsageError{std::string(where) + " needs a number of seconds above 0, not \"" +
                         common::visible(text) + "\""};
    }
    return seconds;
}

// Matches exactly and is case-sensitive, so "Yes" or "TRUE" is an error. An empty value counts as
// no, so an empty TTCLI_TLS or a bare "tls =" switches TLS off rather than failing.
bool yes_or_no(std::string_view where, std::string_view text) {
    if (text == "1" || text == "yes" || text == "true" || text == "on") return true;
    if (text.empty() || text == "0" || text == "no" || text == "false" || text == "off") {
        return false;
    }
    throw UsageError{std::string(where) + " needs yes or no, not \"" + common::visible(text) +
                     "\""};
}

// Drops spaces, tabs and carriage returns at both ends, so a CR LF config file reads like an LF
// one; blanks inside are kept.
std::string_view trimmed(std::string_view text) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
    while (!text.empty() && blank(text.front())) {
        text.remove_prefix(1);
    }
    while (!text.empty() && blank(text.back())) {
        text.remove_suffix(1);
    }
    return text;
}

}  // namespace

// A field that `over` leaves empty keeps this layer's value, so applying A and then B gives B's
// settings where B has them and A's elsewhere.
void Layer::apply(const Layer& over) {
    if (over.host) host = over.host;
    if (over.port) port = over.port;
    if (over.username) username = over.username;
    if (over.nickname) nickname = over.nickname;
    if (over.tls) tls = over.tls;
    if (over.tls_ca) tls_ca = over.tls_ca;
    if (over.timeout) timeout = over.timeout;
    if (over.password_file) password_file = over.password_file;
}

void Options::apply(const Layer& layer) {
    if (layer.host) host = *layer.host;
    if (layer.port) port = *layer.port;
    if (layer.username) username = *layer.username;
    if (layer.nickname) nickname = *layer.nickname;
    if (layer.tls) tls = *layer.tls;
    if (layer.tls_ca) tls_ca = *layer.tls_ca;
    if (layer.timeout) timeout = *layer.timeout;
    if (layer.password_file) password_file = *layer.password_file;
    // This runs after every apply, not only when the layer sets tls. --tls-no-verify or any CA
    // file turns TLS on, even over a "tls = no" in this layer.
    if (tls_no_verify || !tls_ca.empty()) tls = true;
}

// The table is built on the first call and lives for the whole run, so the views it hands out stay
// valid. parse_options looks options up here, so an option that is not in this table is refused as
// unknown.
const std::vector<GlobalOption>& global_options() {
    static const std::vector<GlobalOption> options{
        {"-H", "--host", "HOST", "server (default 127.0.0.1)"},
        {"-p", "--port", "PORT", "TCP port (default 10333)"},
        {"-u", "--username", "NAME", "account to log in with"},
        {"", "--nickname", "NAME", "nickname (default ttcli)"},
        {"", "--profile", "NAME", "a profile of the config file"},
        {"", "--tls", "", "encrypted server"},
        {"", "--tls-ca", "FILE", "certificates (PEM) that the server's must chain to"},
        {"", "--tls-no-verify", "", "do not check the server's certificate"},
        {"-j", "--json", "", "JSON lines: one JSON object a line"},
        {"", "--timeout", "SECONDS", "bound of the whole run (default 10)"},
        {"", "--password-file", "FILE", "the password is the file's first line"},
        {"-h", "--help", "", "this help"},
        {"", "--version", "", "the version"},
    };
    return options;
}

Options parse_options(const std::vector<std::string>& args) {
    Options options;
    Layer& given = options.given;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The first word that is not an option, or is a lone "-", starts the command. That word
        // and every word after it go to `command` unread, so options written after the command
        // belong to the command.
        if (arg.size() < 2 || arg[0] != '-') {
            options.command.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
            break;
        }
        // "--name=value", "--name value", "-Xvalue" or "-X value".
        std::string name = arg;
        std::optional<std::string> inline_value;
        // A long option splits at its first '='. A short one longer than two characters keeps its
        // first two as the name, so "-p10333" is -p with 10333. Short flags do not combine: "-jh"
        // is -j with the value "h", which is refused because -j takes none.
        if (arg.rfind("--", 0) == 0) {
            if (const auto eq = arg.find('='); eq != std::string::npos) {
                name = arg.substr(0, eq);
                inline_value = arg.substr(eq + 1);
            }
        } else if (arg.size() > 2) {
            name = arg.substr(0, 2);
            inline_value = arg.substr(2);
        }
        const auto& table = global_options();
        const auto option = std::find_if(table.begin(), table.end(), [&](const GlobalOption& o) {
            return o.name == name || (!o.short_name.empty() && o.short_name == name);
        });
        // --password is checked before the unknown-option check, so even "--password=x" gets a
        // message that points to ways of giving a password other than on the command line.
        if (name == "--password") {
            throw UsageError{
                "no password on the command line: set TTCLI_PASSWORD or use --password-file"};
        }
        if (option == table.end()) throw UsageError{"unknown option " + common::visible(name)};
        const std::string_view long_name = option->name;
        if (option->value.empty()) {
            if (inline_value) throw UsageError{std::string(long_name) + " takes no value"};
            if (long_name == "--help") options.help = true;
            if (long_name == "--version") options.version = true;
            // --tls goes to `given` like the other connection settings; --tls-no-verify, --json,
            // --help and --version are set on Options directly.
            if (long_name == "--tls") given.tls = true;
            if (long_name == "--tls-no-verify") options.tls_no_verify = true;
            if (long_name == "--json") options.json = true;
            continue;
        }
        // With no inline value, the next word is taken whatever it is, even one that starts with
        // '-': "-u -j" logs in as "-j".
        if (!inline_value && i + 1 >= args.size()) {
            throw UsageError{std::string(long_name) + " needs a value"};
        }
        std::string value = inline_value ? *inline_value : args[++i];
        if (long_name == "--host") {
            if (value.empty()) throw UsageError{"--host needs a host"};
            given.host = value;
        } else if (long_name == "--port") {
            given.port = port_of("--port", value);
        } else if (long_name == "--username") {
            given.username = value;
        } else if (long_name == "--nickname") {
            given.nickname = value;
        } else if (long_name == "--profile") {
            options.profile = value;
        } else if (long_name == "--tls-ca") {
            given.tls_ca = value;
        } else if (long_name == "--timeout") {
            given.timeout = seconds_of("--timeout", value);
        } else if (long_name == "--password-file") {
            given.password_file = value;
        }
    }
    // --help or --version drops any command, so "ttcli --help status" only shows help; otherwise a
    // run with no command is refused.
    if (options.help || options.version) {
        options.command.clear();
    } else if (options.command.empty()) {
        throw UsageError{"a command is needed"};
    }
    return options;
}

Layer layer_from_environment(const Environment& environment) {
    Layer layer;
    // An unset variable becomes nullopt, which is kept apart from one that is set but empty.
    const auto value = [&](const char* name) -> std::optional<std::string> {
        const char* text = environment(name);
        if (text == nullptr) return std::nullopt;
        return std::string(text);
    };
    // An empty TTCLI_HOST, TTCLI_PORT or TTCLI_NICKNAME counts as unset, while an empty
    // TTCLI_USERNAME is kept and gives an empty username.
    if (auto host = value("TTCLI_HOST"); host && !host->empty()) layer.host = std::move(host);
    if (const auto port = value("TTCLI_PORT"); port && !port->empty()) {
        layer.port = port_of("TTCLI_PORT", *port);
    }
    if (auto username = value("TTCLI_USERNAME")) layer.username = std::move(username);
    if (auto nickname = value("TTCLI_NICKNAME"); nickname && !nickname->empty()) {
        layer.nickname = std::move(nickname);
    }
    if (const auto tls = value("TTCLI_TLS")) layer.tls = yes_or_no("TTCLI_TLS", *tls);
    return layer;
}

Layer layer_from_config(std::string_view text, std::string_view path,
                        const std::optional<std::string>& profile) {
    Layer common_part;
    Layer chosen;
    bool found = false;
    // Where the lines now read go: before any section, into every profile; in the section of
    // the profile asked for, into it; elsewhere, nowhere.
    Layer* into = &common_part;
    // Line numbers for errors start at 1, so the third line is reported as "path:3".
    std::size_t number = 0;
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view raw = text.substr(0, end);
        // Removes the line together with its '\n'. The last line may lack one, and a final '\n'
        // leaves the text empty, so no empty line is counted after it.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        ++number;
        const std::string where = std::string(path) + ":" + std::to_string(number);
        const std::string_view line = trimmed(raw);
        if (line.empty() || line.front() == '#') continue;
        // Any section header, even one that is not wanted, ends the common part, and the lines of
        // other sections are still checked but then dropped. With profile "work", "[home]" sets
        // `into` to null and "[ work ]" trims to "work" and sets it to `chosen`.
        if (line.front() == '[') {
            if (line.back() != ']') throw UsageError{where + ": a section is [NAME]"};
            const std::string_view name = trimmed(line.substr(1, line.size() - 2));
            const bool wanted = profile && name == *profile;
            // Once set, `found` stays true, and a second section with the same name also goes into
            // `chosen`.
            found = found || wanted;
            into = wanted ? &chosen : nullptr;
            continue;
        }
        const std::size_t eq = line.find('=');
        if (eq == std::string_view::npos) throw UsageError{where + ": not a line KEY = VALUE"};
        const std::string_view key = trimmed(line.substr(0, eq));
        const std::string_view value = trimmed(line.substr(eq + 1));
        const std::string what = where + ": " + std::string(key);
        // Any key that contains "password", other than password-file, is refused before the
        // unknown-key check, even in a section that is skipped.
        if (key.find("password") != std::string_view::npos && key != "password-file") {
            throw UsageError{where +
                             ": ttcli takes no password from its config file "
                             "(password-file = FILE, or TTCLI_PASSWORD)"};
        }
        // Each line is parsed into its own Layer first, so a bad value fails even outside the
        // chosen profile, and a key that is repeated overrides its earlier value.
        Layer line_layer;
        if (key == "host") {
            if (value.empty()) throw UsageError{what + " needs a host"};
            line_layer.host = std::string(value);
        } else if (key == "port") {
            line_layer.port = port_of(what, value);
        } else if (key == "username") {
            line_layer.username = std::string(value);
        } else if (key == "nickname") {
            line_layer.nickname = std::string(value);
        } else if (key == "tls") {
            line_layer.tls = yes_or_no(what, value);
        } else if (key == "tls-ca") {
            line_layer.tls_ca = std::string(value);
        } else if (key == "timeout") {
            line_layer.timeout = seconds_of(what, value);
        } else if (key == "password-file") {
            line_layer.password_file = std::string(value);
        } else {
            throw UsageError{where + ": unknown key \"" + common::visible(key) + "\""};
        }
        if (into != nullptr) into->apply(line_layer);
    }
    if (profile && !found) {
        throw UsageError{"no profile \"" + common::visible(*profile) + "\" in " +
                         common::visible(path)};
    }
    // The profile wins over the common lines wherever they stand in the file: lines after a
    // section header never reach `common_part`, and `chosen` is applied last.
    common_part.apply(chosen);
    return common_part;
}

// XDG_CONFIG_HOME counts only when it is an absolute path; a relative or empty one falls through
// to HOME.
std::string config_path(const Environment& environment) {
    const char* config_home = environment("XDG_CONFIG_HOME");
    if (config_home != nullptr && config_home[0] == '/') {
        return std::string(config_home) + "/ttcli/config";
    }
    const char* home = environment("HOME");
    if (home != nullptr && home[0] != '\0') return std::string(home) + "/.config/ttcli/config";
    return {};
}

const char* usage_line() {
    return "usage: ttcli [OPTIONS] COMMAND [ARGUMENTS] (ttcli --help)";
}

}  // namespace ttcli
