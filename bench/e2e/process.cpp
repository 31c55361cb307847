#include "process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace e2e {

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::uint64_t status_field(const std::string& status, const char* key) {
    std::size_t at = status.find(key);
    if (at == std::string::npos) return 0;
    return std::strtoull(status.c_str() + at + std::strlen(key), nullptr, 10);
}

}  // namespace

std::optional<ProcStats> read_proc_stats(pid_t pid) {
    const std::string base = "/proc/" + std::to_string(pid);
    ProcStats stats;
    std::string status = read_file(base + "/status");
    if (status.empty()) return std::nullopt;
    stats.rss_kib = status_field(status, "VmRSS:");
    stats.hwm_kib = status_field(status, "VmHWM:");

    // The process's own status counts only its first thread's switches. Each thread's schedstat
    // starts with its time on a CPU in nanoseconds, where stat below counts whole clock ticks
    // (10 ms, commonly): too coarse for a flood that takes a tenth of a second of CPU.
    std::uint64_t cpu_ns = 0;
    bool every_thread_timed = true;
    if (DIR* dir = ::opendir((base + "/task").c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            if (entry->d_name[0] == '.') continue;
            const std::string task = base + "/task/" + entry->d_name;
            stats.voluntary_switches +=
                status_field(read_file(task + "/status"), "\nvoluntary_ctxt_switches:");
            const std::string schedstat = read_file(task + "/schedstat");
            every_thread_timed = every_thread_timed && !schedstat.empty();
            cpu_ns += std::strtoull(schedstat.c_str(), nullptr, 10);
            ++stats.threads;
        }
        ::closedir(dir);
    }
    if (stats.threads > 0 && every_thread_timed) {
        stats.cpu_seconds = static_cast<double>(cpu_ns) / 1e9;
        return stats;
    }

    // Fields 14 and 15 of stat, counted after the command name, which may hold blanks.
    std::string stat = read_file(base + "/stat");
    std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos) return std::nullopt;
    std::istringstream fields(stat.substr(paren + 2));
    std::string skip;
    for (int i = 3; i < 14; ++i)
        fields >> skip;
    unsigned long long utime = 0;
    unsigned long long stime = 0;
    fields >> utime >> stime;
    stats.cpu_seconds =
        static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    return stats;
}

void pin_to_cpu(int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(cpu), &set);
    if (::sched_setaffinity(0, sizeof set, &set) != 0) {
        throw std::runtime_error("cannot pin to CPU " + std::to_string(cpu));
    }
}

Child::Child(const std::string& path, const std::vector<std::string>& args,
             const std::string& answers, std::optional<int> cpu) {
    // The file is read through this descriptor and has no name once the child has it, so
    // nothing else on the machine can remove or replace what the child writes.
    char tmpl[] = "/tmp/e2e-stderr-XXXXXX";
    const int err_fd = ::mkostemp(tmpl, O_CLOEXEC);
    if (err_fd < 0) throw std::runtime_error("mkstemp failed");
    stderr_fd_ = err_fd;

    int in_pipe[2];
    if (::pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, err_fd, 2);

    std::vector<std::string> argv_text{path};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& arg : argv_text)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    int rc = ::posix_spawn(&pid_, path.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc == 0 && cpu) {
        // Before it has read its answers, so its keep-alive thread, started at login, follows.
        cpu_set_t set;
        CPU_ZERO(&set);
        CPU_SET(static_cast<std::size_t>(*cpu), &set);
        ::sched_setaffinity(pid_, sizeof set, &set);
    }
    ::close(in_pipe[0]);
    ::unlink(tmpl);
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(stderr_fd_);
        throw std::runtime_error("cannot start " + path + ": " + std::strerror(rc));
    }
    // Six short lines fit in any pipe buffer, so this write cannot block.
    std::string_view rest = answers;
    while (!rest.empty()) {
        ssize_t n = ::write(in_pipe[1], rest.data(), rest.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(in_pipe[1]);
}

Child::~Child() {
    if (running()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    ::close(stderr_fd_);
}

bool Child::running() {
    if (status_) return false;
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
        status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
        return false;
    }
    return r == 0;
}

std::optional<int> Child::wait_exit(std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (running()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            ::waitpid(pid_, &status, 0);
            status_ = -SIGKILL;
            return std::nullopt;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return status_;
}

std::string Child::stderr_text() const {
    std::string text;
    char chunk[4096];
    for (off_t at = 0;;) {
        const ssize_t n = ::pread(stderr_fd_, chunk, sizeof chunk, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return text;
        text.append(chunk, static_cast<std::size_t>(n));
        at += n;
    }
}

}  // namespace e2e
