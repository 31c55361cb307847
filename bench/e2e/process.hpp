// A client program under test, started as a child with its console answers piped in, and what
// the kernel tells about it in /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

/// Counters of one process, summed over its threads where the kernel keeps them per thread.
struct ProcStats {
    std::uint64_t voluntary_switches = 0;  ///< sleeps: each one a wake-up later
    double cpu_seconds = 0;                ///< user + system time of all threads
    std::uint64_t rss_kib = 0;             ///< VmRSS
    std::uint64_t hwm_kib = 0;             ///< VmHWM, the peak of VmRSS
    int threads = 0;
};

/// Reads the counters of `pid`; nothing when the process is gone.
std::optional<ProcStats> read_proc_stats(pid_t pid);

/// Keeps the calling thread, and the threads and children it starts later, on one CPU.
void pin_to_cpu(int cpu);

/// A child program: its standard input gets `answers` and is then closed, its standard output
/// goes to /dev/null and its standard error to an unnamed file that `stderr_text` reads. With
/// `cpu`, it runs on that CPU alone.
class Child {
  public:
    Child(const std::string& path, const std::vector<std::string>& args, const std::string& answers,
          std::optional<int> cpu = std::nullopt);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    /// Kills the child if it still runs.
    ~Child();

    [[nodiscard]] pid_t pid() const noexcept { return pid_; }
    /// True while the child has not exited.
    bool running();
    /// Waits up to `limit` for the child to exit and gives back its exit status, or -signal
    /// when a signal ended it; kills it and gives back nothing when the time runs out.
    std::optional<int> wait_exit(std::chrono::milliseconds limit);
    /// Everything the child wrote to standard error so far.
    [[nodiscard]] std::string stderr_text() const;

  private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    int stderr_fd_ = -1;  // the child's standard error, an unnamed file
};

}  // namespace e2e
