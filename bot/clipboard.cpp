/*
 * Reads clipboard text by running external tools without a shell. clipboard_tools picks their
 * argument lists from the display variables, and read_clipboard tries them in order. run_tool
 * spawns each one with standard input and error on /dev/null, collecting its output through a pipe
 * until end of file or a deadline. Only a missing tool moves on to the next; the first tool that
 * runs decides the result, whether text, no text or a timeout.
 */
#include "clipboard.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

namespace heckler {

namespace {

// A file descriptor that closes itself.
class Fd {
  public:
    explicit Fd(int fd = -1) noexcept : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    [[nodiscard]] int get() const noexcept { return fd_; }
    // Setting -1 after the close makes a second reset, or the destructor after one, do nothing.
    void reset() noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_;
};

// printed means the tool exited with status 0, possibly with no output; missing means the spawn
// gave ENOENT or the child exited with 127.
enum class Outcome { printed, failed, missing, timed_out };

struct Run {
    Outcome outcome = Outcome::failed;
    std::string out;
};

// Runs argv[0] from PATH with exactly the arguments given. Its standard input and error are
// /dev/null, its output comes back through a pipe, and it inherits none of our descriptors
// (the server connection among them) where the C library can promise that.
Run run_tool(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
    // posix_spawnp takes char pointers, so these point into argv's strings, which outlive the
    // spawn; the trailing nullptr ends the list.
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    std::array<int, 2> ends{};
    // A failed pipe gives back the default Run, whose outcome is failed.
    if (::pipe(ends.data()) != 0) return {};
    Fd read_end(ends[0]);
    Fd write_end(ends[1]);
    ::fcntl(read_end.get(), F_SETFD, FD_CLOEXEC);
    ::fcntl(write_end.get(), F_SETFD, FD_CLOEXEC);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // dup2 gives the child a standard output without close-on-exec, while both original pipe ends
    // close at exec, so that copy is the only end the child keeps.
    posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
    // On glibc 2.34 and later, this closes every descriptor above standard error in the child.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif
    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Only ENOENT counts as a missing tool; any other spawn error is a failure.
    if (spawned != 0) return {spawned == ENOENT ? Outcome::missing : Outcome::failed, {}};
    // The parent drops its write end so that read sees end of file once the child closes its
    // output; otherwise the loop would run until the deadline.
    write_end.reset();

    Run run{Outcome::printed, {}};
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::array<char, 4096> chunk{};
    for (;;) {
        // The time left is worked out again on each pass, so signals and partial reads never
        // stretch the limit.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            run.outcome = Outcome::timed_out;
            ::kill(pid, SIGKILL);
            break;
        }
        pollfd waiting{read_end.get(), POLLIN, 0};
        const int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno != EINTR) {
            run.outcome = Outcome::failed;
            ::kill(pid, SIGKILL);
            break;
        }
        // A poll that timed out or was interrupted goes round again, and the check above then
        // marks timed_out.
        if (ready <= 0) continue;
        const ssize_t got = ::read(read_end.get(), chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        // Zero is end of file; any other read error also ends the loop, and the exit status below
        // then decides the outcome.
        if (got <= 0) break;
        run.out.append(chunk.data(), static_cast<std::size_t>(got));
    }
    int status = 0;
    // The child is always reaped, after a kill too, and an interrupted wait is repeated.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Only a run still marked printed is judged by its exit status; a timeout or poll failure
    // keeps its outcome.
    if (run.outcome == Outcome::printed && (!WIFEXITED(status) || WEXITSTATUS(status) != 0)) {
        // posix_spawnp may report a missing program as exit status 127 of the child.
        run.outcome =
            WIFEXITED(status) && WEXITSTATUS(status) == 127 ? Outcome::missing : Outcome::failed;
    }
    return run;
}

}  // namespace

std::vector<std::vector<std::string>> clipboard_tools(const char* wayland_display,
                                                      const char* display) {
    std::vector<std::vector<std::string>> tools;
#if defined(__APPLE__)
    (void)wayland_display;
    (void)display;
    tools.push_back({"pbpaste"});
#else
    // An unset or empty variable adds no tool; on macOS pbpaste is the only tool.
    if (wayland_display != nullptr && *wayland_display != '\0') {
        tools.push_back({"wl-paste", "--no-newline"});
    }
    if (display != nullptr && *display != '\0') {
        tools.push_back({"xclip", "-selection", "clipboard", "-o"});
        tools.push_back({"xsel", "--clipboard", "--output"});
    }
#endif
    return tools;
}

ClipboardText read_clipboard(const std::vector<std::vector<std::string>>& tools,
                             std::chrono::milliseconds limit) {
    if (tools.empty()) {
        return {{}, "no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set"};
    }
    for (const auto& tool : tools) {
        Run run = run_tool(tool, limit);
        switch (run.outcome) {
            case Outcome::missing:
                continue;
            case Outcome::timed_out:
                // A timeout ends the search instead of trying the next tool.
                return {{}, tool[0] + " did not answer in time; the clipboard counts as empty"};
            case Outcome::printed:
                // Empty output from a tool that exited with 0 falls through and reads as an empty
                // clipboard, the same as a failure.
                if (!run.out.empty()) return {std::move(run.out), {}};
                [[fallthrough]];
            case Outcome::failed:
                return {{}, "the clipboard holds no text"};
        }
    }
    // Every tool was missing: the message names them all, for example "wl-paste, xclip, xsel".
    std::string names;
    for (const auto& tool : tools) {
        names += (names.empty() ? "" : ", ") + tool[0];
    }
    return {{}, "no clipboard tool found (" + names + ")"};
}

ClipboardText read_clipboard() {
    // Reading these two variables only decides which clipboard to ask; nothing in the program
    // changes the environment, so reading it from any thread is safe.
    const char* wayland = std::getenv("WAYLAND_DISPLAY");  // NOLINT(concurrency-mt-unsafe)
    const char* x11 = std::getenv("DISPLAY");              // NOLINT(concurrency-mt-unsafe)
    return read_clipboard(clipboard_tools(wayland, x11));
}

}  // namespace heckler
