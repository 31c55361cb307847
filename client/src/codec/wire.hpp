// Private helpers of the codec: the digits that make a value a whole number.
#pragma once

#include <algorithm>
#include <string_view>

namespace tt::detail {

inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

/// At least one character, every one an ASCII digit.
inline bool all_digits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

}  // namespace tt::detail
