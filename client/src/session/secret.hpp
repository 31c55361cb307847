// Private helper: clearing memory that held a secret.
#pragma once

#include <cstring>  // explicit_bzero
#include <string>

namespace tt::detail {

/// Overwrites the text's bytes with zeros in a way the compiler may not drop, then empties it.
inline void wipe(std::string& secret) noexcept {
    explicit_bzero(secret.data(), secret.size());
    secret.clear();
}

}  // namespace tt::detail
