// Secrets in memory: a copy that is never swapped out and is wiped when it goes, and a variable
// taken out of the environment without a trace.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace heckler {

/// A copy of a secret (a password, kept to log in again after a lost connection) in memory
/// locked against swapping where the system allows it, and overwritten before it is freed.
class LockedSecret {
  public:
    explicit LockedSecret(std::string_view text);
    ~LockedSecret();
    LockedSecret(const LockedSecret&) = delete;
    LockedSecret& operator=(const LockedSecret&) = delete;

    [[nodiscard]] std::string_view view() const noexcept { return {data_.get(), size_}; }
    /// True when the memory is locked.
    [[nodiscard]] bool locked() const noexcept { return locked_; }

  private:
    std::unique_ptr<char[]> data_;
    std::size_t size_;
    bool locked_ = false;
};

/// Takes the variable `name` out of the environment, every entry of it: each "NAME=value" is
/// removed from `environ` and its bytes are overwritten with zeros where they stand, so that
/// the process's environment block (what /proc/PID/environ shows) no longer holds it either.
/// Pointers that getenv() gave for it then point at zeros. For variables that the process was
/// started with or set with setenv(); call it before other threads start.
void erase_from_environment(const char* name);

}  // namespace heckler
