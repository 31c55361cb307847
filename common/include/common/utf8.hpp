// Stepping through UTF-8 text one character at a time, on the library's decoder.
#pragma once

#include <cstddef>
#include <string_view>

namespace common {

/// One step through text: a character, or one byte that starts no well-formed sequence.
struct Utf8Step {
    /// Bytes taken: the sequence's length, or 1 for a byte that is not UTF-8.
    std::size_t length = 0;
    /// The character, or the lone byte's value when `valid` is false.
    char32_t code_point = 0;
    /// False for a byte that starts no well-formed sequence.
    bool valid = false;
};

/// The step at the start of `text`, which must not be empty (tt::utf8_sequence_length decides
/// what is well-formed).
Utf8Step utf8_step(std::string_view text) noexcept;

}  // namespace common
