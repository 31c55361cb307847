// LockedSecret: a secret kept in memory that is never swapped out and is wiped when it goes.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace common {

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

}  // namespace common
