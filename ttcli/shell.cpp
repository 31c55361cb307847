#include "shell.hpp"

// libedit's readline interface; its callback form reads one character at a time, so that the
// event loop that reads the connection decides when input is read.
#include <editline/readline.h>
#include <poll.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/console.hpp"
#include "common/visible.hpp"
#include "history.hpp"
#include "tt/errors.hpp"
#include "words.hpp"

namespace ttcli {

namespace {

constexpr const char* PROMPT = "ttcli> ";
// Lines of history kept.
constexpr int HISTORY_LINES = 1000;

class Shell {
  public:
    Shell(tt::TeamTalkServer& server, Cli& cli, std::ostream& err, const ShellSettings& settings,
          int input)
        : server_(server), cli_(cli), err_(err), settings_(settings), input_(input) {}

    int run();
    // The line that libedit hands over; nothing at the end of the input.
    void edited(char* text);

  private:
    void read_piped();
    void read_terminal();
    void line(std::string text);
    void end_input();
    void remember(const std::string& text);
    void show(std::string_view event, const tt::ParamMap& params);

    tt::TeamTalkServer& server_;
    Cli& cli_;
    std::ostream& err_;
    const ShellSettings& settings_;
    int input_;
    std::string pending_;  // piped input after the last whole line
    std::size_t number_ = 0;
    int status_ = EXIT_DONE;
    bool ended_ = false;
    bool editing_ = false;  // the prompt and the typed text are on the terminal
    bool keep_history_ = false;
};

// The lines that frame and end a command's reply: how a command ended is ttcli's own answer.
bool reply_frame(std::string_view event) {
    return event == "begin" || event == "end" || event == "ok" || event == "error";
}

// The shell whose lines libedit hands over: its callback takes no argument of the caller's.
Shell* edited_by = nullptr;

void on_edited_line(char* text) {
    if (edited_by != nullptr) edited_by->edited(text);
}

// Set where the terminal ended the input while it was not in the editor's hands (a Ctrl-D
// typed while a command ran reaches no editor: the terminal's driver ends the read).
bool terminal_ended = false;

// Reads one character for libedit, from standard input, unbuffered.
int read_key(FILE*) {
    unsigned char key = 0;
    for (;;) {
        const ssize_t got = ::read(STDIN_FILENO, &key, 1);
        if (got == 1) return key;
        if (got < 0 && errno == EINTR) continue;
        terminal_ended = true;
        return EOF;
    }
}

// Line editing on the terminal while it lives; the terminal's own settings come back after.
class Editor {
  public:
    explicit Editor(Shell& shell) {
        edited_by = &shell;
        rl_callback_handler_install(PROMPT, on_edited_line);
    }
    ~Editor() {
        rl_callback_handler_remove();
        edited_by = nullptr;
    }
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;
};

int Shell::run() {
    std::optional<Editor> editor;
    if (settings_.terminal) {
        // Before libedit starts: the program's own signal handling stays (libedit installs no
        // handlers), and libedit reads through read_key().
        rl_catch_signals = 0;
        terminal_ended = false;
        rl_getc_function = read_key;
        using_history();
        stifle_history(HISTORY_LINES);
        if (!settings_.history.empty()) {
            keep_history_ = make_private_file(settings_.history);
            if (keep_history_) {
                read_history(settings_.history.c_str());
            } else {
                const std::string reason = std::generic_category().message(errno);
                err_ << "ttcli: the history cannot be kept in " +
                            common::visible(settings_.history) + ": " + reason
                     << '\n';
            }
        }
        editor.emplace(*this);
        editing_ = true;
    }
    server_.watch(input_, [this] { settings_.terminal ? read_terminal() : read_piped(); });
    struct Unwatch {
        tt::TeamTalkServer& server;
        int fd;
        ~Unwatch() { server.unwatch(fd); }
    } const unwatch{server_, input_};
    const tt::TeamTalkServer::Callback on_event =
        [this](tt::TeamTalkServer&, std::string_view event, tt::ParamMap& params) {
            if (settings_.watch && !event.empty() && !reply_frame(event)) show(event, params);
        };
    std::optional<std::string> lost;
    try {
        while (!ended_ && !server_.disconnecting && !server_.logged_out) {
            server_.handle_messages(1.0, on_event);
        }
    } catch (const tt::Error& failure) {
        lost = failure.what();
    }
    // The terminal gets its settings back before anything more is written.
    if (editor && !ended_) std::fputs("\n", stdout);
    editor.reset();
    if (server_.logged_out) return cli_.report("shell", cli_.lost_reason(""), EXIT_NO_LOGIN, 0);
    if (lost) return cli_.report("shell", cli_.lost_reason(*lost), EXIT_NO_LOGIN, 0);
    return status_;
}

void Shell::read_piped() {
    std::array<char, 4096> buffer{};
    const ssize_t got = ::read(input_, buffer.data(), buffer.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return;
    if (got <= 0) {
        if (!pending_.empty()) line(std::exchange(pending_, {}));
        return end_input();
    }
    pending_.append(buffer.data(), static_cast<std::size_t>(got));
    ::explicit_bzero(buffer.data(), buffer.size());
    for (std::size_t end = pending_.find('\n'); !ended_ && end != std::string::npos;
         end = pending_.find('\n')) {
        std::string text = pending_.substr(0, end);
        pending_.erase(0, end + 1);
        line(std::move(text));
    }
}

void Shell::read_terminal() {
    // A terminal that hung up stays readable for ever: its end is the end of the input.
    pollfd state{input_, POLLIN, 0};
    if (::poll(&state, 1, 0) > 0 && (state.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return end_input();
    }
    rl_callback_read_char();
    if (terminal_ended && !ended_) {
        std::fputs("\n", stdout);
        end_input();
    }
}

void Shell::edited(char* text) {
    if (text == nullptr) {
        std::fputs("\n", stdout);
        return end_input();
    }
    std::string copy(text);
    ::explicit_bzero(text, std::strlen(text));
    std::free(text);  // libedit allocated it
    // The terminal is the command's while it runs (a question, a table); the prompt comes
    // back, fresh, after it.
    rl_callback_handler_remove();
    editing_ = false;
    line(std::move(copy));
    editing_ = true;
    if (!ended_) rl_callback_handler_install(PROMPT, on_edited_line);
}

void Shell::line(std::string text) {
    ++number_;
    if (settings_.terminal) remember(text);
    const auto words = shell_words(text);
    // The line itself is never echoed: it may hold a secret.
    const int done = words ? cli_.run(*words, number_)
                           : cli_.report("", "a quote is left open", EXIT_USAGE, number_);
    if (done != EXIT_DONE) status_ = done;
    common::Console::wipe(text);
}

void Shell::remember(const std::string& text) {
    if (text.find_first_not_of(" \t") == std::string::npos || may_hold_secret(text)) return;
    add_history(text.c_str());
    if (keep_history_) write_history(settings_.history.c_str());
}

void Shell::end_input() {
    ended_ = true;
    server_.unwatch(input_);
    server_.stop_loop();
}

void Shell::show(std::string_view event, const tt::ParamMap& params) {
    if (editing_) {
        // The event takes the prompt's line; the prompt and what was typed come back under it.
        std::fputs("\r\x1b[K", stdout);
        std::fflush(stdout);
    }
    cli_.print_event(event, params);
    if (editing_) rl_forced_update_display();
}

}  // namespace

int run_shell(tt::TeamTalkServer& server, Cli& cli, std::ostream& err,
              const ShellSettings& settings, int input) {
    Shell shell(server, cli, err, settings, input);
    return shell.run();
}

std::optional<std::vector<std::string>> shell_words(const std::string& line) {
    const std::size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 3, "raw") == 0 &&
        (line.size() == start + 3 || line[start + 3] == ' ' || line[start + 3] == '\t')) {
        const std::size_t rest = line.find_first_not_of(" \t", start + 3);
        if (rest == std::string::npos) return std::vector<std::string>{"raw"};
        return std::vector<std::string>{"raw", line.substr(rest)};
    }
    return split_words(line);
}

}  // namespace ttcli
