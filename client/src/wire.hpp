// Private helpers shared by the codec and ParamValue: writing values in wire form.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

#include "tt/param.hpp"

namespace tt::detail {

inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

/// At least one character, every one an ASCII digit.
inline bool all_digits(std::string_view text) noexcept {
    return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

void append_number(std::string& out, std::int64_t number);
/// A text bare when all-digit, else between double quotes, as it is held.
void append_text(std::string& out, std::string_view text);
void append_list(std::string& out, const List& list);
void append_value(std::string& out, const ParamValue& value);

}  // namespace tt::detail
