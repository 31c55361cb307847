#include "secret.hpp"

#include <sys/mman.h>

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace heckler {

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

void erase_from_environment(const char* name) {
    const std::string_view wanted(name);
    std::vector<char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.size() > wanted.size() && text.starts_with(wanted) && text[wanted.size()] == '=') {
            entries.push_back(*entry);
        }
    }
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): before other threads start
    // unsetenv() only takes the pointers out of `environ`; the bytes stay where they were.
    for (char* entry : entries) {
        explicit_bzero(entry, std::strlen(entry));
    }
}

}  // namespace heckler
