// ttcli's command line: the options before the command, and its help.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ttcli {

/// A wrong command line: ttcli ends with status 2.
struct UsageError {
    std::string message;
};

/// The options that come before the command, the command and its words.
struct Options {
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
    bool help = false;
    bool version = false;
    /// The command and its own words; empty with --help or --version.
    std::vector<std::string> command;
};

/// Reads the arguments after the program's name. Throws UsageError.
Options parse_options(const std::vector<std::string>& args);

/// The text of --help: every command with an example.
const char* help_text();
/// One line that shows how ttcli is called.
const char* usage_line();

}  // namespace ttcli
