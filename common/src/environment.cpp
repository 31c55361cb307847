#include "common/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace common {

std::optional<std::string> take_secret_from_environment(const char* name) {
    const std::string_view key(name);
    std::optional<std::string> value;
    // Every entry of that name, since a process may have been started with it twice; the first
    // is the one that getenv() answers.
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.size() <= key.size() || text.substr(0, key.size()) != key ||
            text[key.size()] != '=') {
            continue;
        }
        char* const bytes = *entry + key.size() + 1;
        const std::size_t length = text.size() - key.size() - 1;
        if (!value) value.emplace(bytes, length);
        explicit_bzero(bytes, length);
    }
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    return value;
}

}  // namespace common
