// Cli: runs ttcli's commands on one logged-in connection and prints their answers.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "args.hpp"
#include "common/secret.hpp"
#include "deadline.hpp"
#include "json.hpp"
#include "options.hpp"
#include "table.hpp"
#include "tt/answers.hpp"
#include "tt/diagnostics.hpp"
#include "tt/reply.hpp"
#include "tt/server.hpp"

namespace ttcli {

/// A command that the server refused or that ttcli could not carry out: status 1, with one
/// line on standard error (and one JSON object on standard output with --json).
struct Failure {
    /// ttcli's own reason, or the server's message for a refusal.
    std::string message;
    /// The server's refusal, where it refused.
    std::optional<tt::ServerError> refusal;
};

/// Exit statuses.
inline constexpr int EXIT_DONE = 0;
inline constexpr int EXIT_FAILED = 1;
inline constexpr int EXIT_USAGE = 2;
inline constexpr int EXIT_NO_LOGIN = 3;

/// How ttcli asks a person: on the terminal, never from a script.
struct Prompter {
    /// True where a question may be asked: standard input is a terminal.
    std::function<bool()> can_ask;
    /// Writes `prompt` and reads the answer; throws UsageError where nothing can be asked.
    std::function<std::string(std::string_view prompt)> ask;
    /// True where a secret may be asked: standard input or the controlling terminal is a
    /// terminal.
    std::function<bool()> can_ask_secret;
    /// The same as `ask` without echo, for a secret; on the controlling terminal where
    /// standard input is none.
    std::function<std::string(std::string_view prompt)> ask_secret;
    /// Takes a secret out of the environment variable `name` (its bytes wiped there).
    std::function<std::optional<std::string>(const std::string& name)> take_secret;
};

/// What the library tells of the server's lines besides the answers: lines that could not be
/// read, and a cache that reached its bound. Diagnostics may come from any thread.
struct ServerNotes {
    /// Lines that were not UTF-8 or too long to keep.
    std::atomic<std::size_t> unreadable{0};
    /// The cache left something out.
    std::atomic<bool> cache_full{false};

    /// The diagnostic handler that counts them; every other diagnostic is dropped.
    void handle(tt::Diagnostic kind, std::string_view text) noexcept;
    /// "3 lines from the server could not be read", or nothing.
    [[nodiscard]] std::optional<std::string> unreadable_line() const;
};

/// The most bytes of plain text in a text argument: the server cuts a longer one.
inline constexpr std::size_t MAX_TEXT_BYTES = 511;

/// The most items that a listing in pages reads (accounts, bans).
inline constexpr std::size_t MAX_LISTED = 100'000;

/// The secrets that ttcli took out of its environment at the start.
struct Secrets {
    /// The password of new accounts from TTCLI_NEW_PASSWORD, taken at the start.
    const common::LockedSecret* new_password = nullptr;
};

/// Runs commands on a server that has logged in; writes answers to `out` and each failure as
/// one line to `err` (and as one JSON object to `out` with --json).
class Cli {
  public:
    /// `terminal`: `out` is a terminal, so that table cells are cut to fit. `deadline` (may
    /// be null) bounds each command's waits.
    Cli(tt::TeamTalkServer& server, const Options& options, std::ostream& out, std::ostream& err,
        bool terminal, Prompter prompter, Secrets secrets, Deadline* deadline,
        const ServerNotes& notes)
        : server_(server),
          options_(options),
          out_(out),
          err_(err),
          terminal_(terminal),
          prompter_(std::move(prompter)),
          secrets_(secrets),
          deadline_(deadline),
          notes_(notes) {}

    /// Runs one command given as words; answers its exit status. `line` is the line of the
    /// shell's input that holds it, 0 for ttcli's own command.
    int run(const std::vector<std::string>& words, std::size_t line = 0);

    /// Reports a failure that came before a command could run (a line of the shell that
    /// could not be split, say) as run() reports one; answers `status`.
    int report(std::string_view command, const std::string& message, int status, std::size_t line);

    /// Prints every event that arrives until the connection ends or is given up.
    void watch();

    /// Prints one event as `watch` does: a line for people, or one JSON object.
    void print_event(std::string_view event, const tt::ParamMap& params);

    /// Why the connection ended, for a person: the server's logout, or `what` went wrong.
    [[nodiscard]] std::string lost_reason(std::string_view what) const;

    /// The commands of the table, each with its words read against its entry.
    ///@{
    void channels(const Args& args);
    void users(const Args& args);
    void say(const Args& args);
    void join(const Args& args);
    void leave(const Args& args);
    void tell(const Args& args);
    void broadcast(const Args& args);
    void move(const Args& args);
    void kick(const Args& args);
    void mkchannel(const Args& args);
    void rmchannel(const Args& args);
    void topic(const Args& args);
    void op(const Args& args);
    void deop(const Args& args);
    void accounts(const Args& args);
    void addaccount(const Args& args);
    void delaccount(const Args& args);
    void bans(const Args& args);
    void ban(const Args& args);
    void unban(const Args& args);
    void stats(const Args& args);
    void server(const Args& args);
    void raw(const Args& args);
    void help(const Args& args);
    void files(const Args& args);
    void upload(const Args& args);
    void download(const Args& args);
    void rmfile(const Args& args);
    ///@}

  private:
    using Clock = std::chrono::steady_clock;

    // While it lives, a person is asked: the time it takes counts neither against the run
    // (the deadline stands still) nor against the command.
    class Question {
      public:
        explicit Question(Cli& cli) : cli_(cli), pause_(cli.deadline_) {}
        ~Question() { cli_.started_ += Clock::now() - asked_; }
        Question(const Question&) = delete;
        Question& operator=(const Question&) = delete;

      private:
        Cli& cli_;
        Deadline::Pause pause_;
        Clock::time_point asked_ = Clock::now();
    };

    // The one seam to the library's commands: call-and-wait, within the armed deadline or,
    // without one, within --timeout of the command's start. A refusal of the library, a lost
    // connection and a time-out are thrown as Failure; `send` gets the handler.
    tt::Reply call(const std::function<void(tt::Completion)>& send);
    // The same, with a refusal or a lost connection thrown as Failure.
    tt::Reply expect_done(const std::function<void(tt::Completion)>& send);
    // `reply`, or its refusal or lost connection thrown as Failure.
    tt::Reply checked(tt::Reply reply) const;
    // Every account, in pages; `cut` says why the listing stopped early, if it did.
    std::vector<tt::Account> all_accounts(std::optional<std::string>& cut);
    // The id of the one cached user that `word` names ("#ID" or a nickname).
    [[nodiscard]] std::int64_t user_id(std::string_view word) const;
    // The id of the cached channel that `word` names ("#ID" or a path).
    [[nodiscard]] std::int64_t channel_id(std::string_view word) const;
    // Asks on a terminal whether to go on; without a terminal, or when the answer is no,
    // refuses. `--yes` answers for the person.
    void confirm(const Args& args, const std::string& what);
    // A new password (of an account, of a channel): asked twice on the terminal.
    std::string ask_new_secret(const std::string& what);
    // A channel's password from the environment variable that --password-env names, or asked
    // once on a terminal where the channel needs one; empty otherwise.
    std::string channel_password(const Args& args, const tt::Channel& channel);
    // Joins `channel`, with its password from the options or the terminal when it has one.
    void join_channel(const Args& args, std::int64_t channel);
    // True for an administrator's session, which may talk in any channel.
    [[nodiscard]] bool administrator() const;

    // A JSON object that starts with the shell's line number.
    [[nodiscard]] JsonLine json() const;
    void done();
    void status_line(std::string_view status, const JsonLine& fields);
    // Prints a table for people, or the JSON objects.
    void table(const Table& rows, const std::vector<std::string>& objects);
    // A listing from the cache that may miss what passed the cache's bound.
    void check_cache_bound(std::size_t listed, std::size_t bound, std::string_view kind);

    void send_text(std::string_view what, const std::string& text,
                   const std::function<void(tt::Text, tt::Completion)>& send);
    void op_status(const Args& args, bool make);
    void ban_user(const Args& args);

    tt::TeamTalkServer& server_;
    const Options& options_;
    std::ostream& out_;
    std::ostream& err_;
    bool terminal_;
    Prompter prompter_;
    Secrets secrets_;
    Deadline* deadline_;
    const ServerNotes& notes_;
    // The command that runs, and its line in the shell (0 outside it).
    std::string command_;
    std::size_t line_ = 0;
    // When the command started, less the time that questions to a person took.
    Clock::time_point started_ = Clock::now();
};

/// The page that `help [COMMAND]` prints; throws UsageError for an unknown command.
std::string help_page(const Args& args);

/// `text` checked as a text argument: at most MAX_TEXT_BYTES bytes. Throws UsageError,
/// naming `what`.
void check_text_size(std::string_view what, std::string_view text);

}  // namespace ttcli
