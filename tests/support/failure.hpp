// what(): the text of a failure that a callback was handed, for comparing in tests.
#pragma once

#include <exception>
#include <string>

namespace tt::test {

/// The failure's what(), or "" for none.
inline std::string what(const std::exception_ptr& failure) {
    if (!failure) return "";
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    }
}

}  // namespace tt::test
