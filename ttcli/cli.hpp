// Cli: runs ttcli's commands on one logged-in connection and prints their answers.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "options.hpp"
#include "tt/reply.hpp"
#include "tt/server.hpp"

namespace ttcli {

/// A command that the server refused or that ttcli could not carry out: status 1, with one
/// line on standard error.
struct Failure {
    std::string message;
};

/// Exit statuses.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NO_LOGIN = 3;

/// Reads a secret (the new account's password) when the environment holds none.
using AskSecret = std::function<std::string(std::string_view prompt)>;

/// Runs commands on a server that has logged in; writes answers to `out` and each failure as
/// one line to `err`.
class Cli {
  public:
    Cli(tt::TeamTalkServer& server, const Options& options, std::ostream& out, std::ostream& err,
        AskSecret ask_secret)
        : server_(server),
          options_(options),
          out_(out),
          err_(err),
          ask_secret_(std::move(ask_secret)) {}

    /// Runs one command given as words; answers its exit status.
    int run(const std::vector<std::string>& words);

    /// Prints every event that arrives until the connection ends or is given up.
    void watch();

  private:
    // Sends with a completion handler and runs the event loop until the reply has come or
    // the time-out has passed. `send` gets the handler and hands it to the command.
    tt::Reply wait_for(const std::function<void(tt::Completion)>& send);
    // The same, with a refusal or a lost connection thrown as Failure.
    tt::Reply expect_done(const std::function<void(tt::Completion)>& send);
    // The id of the one cached user that `word` names ("#ID" or a nickname).
    std::int64_t user_id(std::string_view word) const;
    // The id of the cached channel that `word` names ("#ID" or a path).
    std::int64_t channel_id(std::string_view word) const;

    void dispatch(const std::string& command, const std::vector<std::string>& args);
    void done(std::string_view command);
    // Prints rows: aligned columns for people, or the JSON objects.
    void table(const std::vector<std::vector<std::string>>& rows,
               const std::vector<std::string>& json);

    void list_channels();
    void list_users();
    void list_accounts();
    void list_bans();
    void show_stats();
    void show_server(const std::vector<std::string>& args);
    void make_channel(const std::vector<std::string>& args);
    void add_account(const std::vector<std::string>& args);
    void ban(const std::string& command, const std::vector<std::string>& args);

    tt::TeamTalkServer& server_;
    const Options& options_;
    std::ostream& out_;
    std::ostream& err_;
    AskSecret ask_secret_;
};

}  // namespace ttcli
