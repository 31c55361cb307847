// ttcli's settings: the options before the command, the environment and the config file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ttcli {

/// A wrong command line, environment or config file: ttcli ends with status 2.
struct UsageError {
    /// What is wrong, for a person.
    std::string message;
};

/// A setting of the connection that each source may give, or leave to the next one.
struct Layer {
    /// The settings, each as its option names it (--host, --port, ...); nothing where this
    /// source leaves it to the next.
    ///@{
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> nickname;
    std::optional<bool> tls;
    std::optional<std::string> tls_ca;
    std::optional<double> timeout;
    std::optional<std::string> password_file;
    ///@}

    /// Takes every setting that `over` gives.
    void apply(const Layer& over);
};

/// The settings of a run: the connection, the output, the command and its words.
struct Options {
    /// The connection and the output, each as its option names it.
    ///@{
    std::string host = "127.0.0.1";
    std::uint16_t port = 10333;
    std::string username;
    std::string nickname = "ttcli";
    bool tls = false;
    std::string tls_ca;
    bool tls_no_verify = false;
    bool json = false;
    double timeout = 10.0;
    std::optional<std::string> password_file;
    ///@}
    /// The config file's profile that --profile or TTCLI_PROFILE names.
    std::optional<std::string> profile;
    /// --help, --version.
    ///@{
    bool help = false;
    bool version = false;
    ///@}
    /// What the command line gave; the environment and the config file fill in the rest.
    Layer given;
    /// The command and its own words; empty with --help or --version.
    std::vector<std::string> command;

    /// Sets the connection from `layer`, whatever it gives.
    void apply(const Layer& layer);
};

/// An option that comes before the command.
struct GlobalOption {
    /// "-H", or empty.
    std::string_view short_name;
    /// "--host".
    std::string_view name;
    /// What its value stands for ("HOST"); empty for a flag.
    std::string_view value;
    /// What it does.
    std::string_view help;
};

/// Every option that comes before the command, in the order that the help lists them.
const std::vector<GlobalOption>& global_options();

/// Reads the arguments after the program's name into `given` and the other fields; the
/// connection is still the default's. Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

/// Looks up an environment variable: its value, or null.
using Environment = std::function<const char*(const char*)>;

/// The settings that TTCLI_HOST, TTCLI_PORT, TTCLI_USERNAME, TTCLI_NICKNAME and TTCLI_TLS
/// give. Throws UsageError for a value that is not one.
Layer layer_from_environment(const Environment& environment);

/// The settings of a config file's `text`: its lines before any [section], then those of the
/// section [profile] where a profile is named. `path` names the file in errors. Throws
/// UsageError for a line that is not `key = value`, an unknown key, a password, or a profile
/// that the file does not have.
Layer layer_from_config(std::string_view text, std::string_view path,
                        const std::optional<std::string>& profile);

/// The config file: $XDG_CONFIG_HOME/ttcli/config, or ~/.config/ttcli/config; empty where
/// neither variable is set.
std::string config_path(const Environment& environment);

/// One line that shows how ttcli is called.
const char* usage_line();

}  // namespace ttcli
