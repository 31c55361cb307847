// Making outside text safe to print on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace common {

/// True for a character that steers a terminal or reorders what it shows rather than being
/// shown: the C0 controls, DEL, the C1 controls (U+0080 to U+009F) and the bidirectional
/// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069).
bool steers_terminal(char32_t code_point) noexcept;

/// `text` with every character that steers_terminal() shown as an escape (\e, \a, \r, \t, \n,
/// \x00, \x7f; \u0080 to \u009f for the C1 controls, \u202e and the like for the bidirectional
/// ones) and every byte that is not part of well-formed UTF-8 as \xNN, so that printing it
/// cannot move the cursor, set the title, ring the bell, forge a line or turn the rest of a
/// line around. Printable text keeps its form, non-ASCII included.
std::string visible(std::string_view text);

}  // namespace common
