#include "common/secret.hpp"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

namespace common {

LockedSecret::LockedSecret(std::string_view text)
    : data_(std::make_unique<char[]>(std::max<std::size_t>(text.size(), 1))), size_(text.size()) {
    // Locked before the secret is written into it, so that it never reaches swap.
    locked_ = ::mlock(data_.get(), std::max<std::size_t>(size_, 1)) == 0;
    std::copy(text.begin(), text.end(), data_.get());
}

LockedSecret::~LockedSecret() {
    explicit_bzero(data_.get(), size_);
    if (locked_) ::munlock(data_.get(), std::max<std::size_t>(size_, 1));
}

}  // namespace common
