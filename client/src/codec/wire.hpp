// Private helpers of the codec: the digits that make a value a whole number, and the pieces of
// a line that the library writes itself.
#pragma once

#include <algorithm>
#include <cstdint>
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

/// Appends `plain` in wire form: a double quote as \", a backslash as \\, a line feed as \n and
/// a carriage return as \r; everything else as it is.
void append_escaped(std::string& out, std::string_view plain);

/// A list as on the wire, its texts written as held and not checked: for showing a value, never
/// for a line that is sent.
void append_list_as_held(std::string& out, const List& list);

/// A whole number in decimal.
void append_number(std::string& out, std::int64_t number);

/// A value alone, as it follows a key's equals sign, checked as LineWriter::add() checks it
/// (ArgumentError).
void append_value(std::string& out, const ParamValue& value);

}  // namespace tt::detail
