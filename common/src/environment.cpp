#include "common/environment.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

namespace common {

std::optional<std::string> take_secret_from_environment(const char* name) {
    const std::string_view key(name);
    std::optional<std::string> value;
    // Every entry of that name, since a process may have been started with it twice; the first
    // is the one that getenv() answers.
    std::vector<char*> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        if (text.size() <= key.size() || text.substr(0, key.size()) != key ||
            text[key.size()] != '=') {
            continue;
        }
        if (!value) value.emplace(text.substr(key.size() + 1));
        entries.push_back(*entry);
    }
    ::unsetenv(name);  // NOLINT(concurrency-mt-unsafe): no other thread runs yet
    // unsetenv() takes the entries out of `environ` and leaves their bytes where they stand (in
    // the block the process started with): name and value are overwritten there, after it, since
    // it finds the entries by their names.
    for (char* entry : entries) {
        explicit_bzero(entry, std::strlen(entry));
    }
    return value;
}

}  // namespace common
