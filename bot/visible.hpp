// Making outside text safe to print on a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace heckler {

/// `text` with every control character shown as an escape (\e, \a, \r, \t, \n, \x00, \x7f, and
/// \u0080 to \u009f for the C1 controls) and every byte that is not part of well-formed UTF-8
/// as \xNN, so that printing it cannot move the cursor, set the title, ring the bell or forge a
/// line. Printable text keeps its form, non-ASCII included.
std::string visible(std::string_view text);

/// The length of the well-formed UTF-8 sequence that starts `text` (no overlong forms, no
/// surrogates, nothing past U+10FFFF), or 0 when it starts with none.
std::size_t utf8_sequence_length(std::string_view text) noexcept;

}  // namespace heckler
