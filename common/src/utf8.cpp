#include "common/utf8.hpp"

#include "tt/codec.hpp"

namespace common {

Utf8Step utf8_step(std::string_view text) noexcept {
    const auto first = static_cast<unsigned char>(text.front());
    const std::size_t length = tt::utf8_sequence_length(text);
    if (length == 0) return {1, first, false};
    if (length == 1) return {1, first, true};
    // The lead byte keeps 7 - length bits; each continuation byte adds six.
    char32_t code_point = first & (0x7FU >> length);
    for (std::size_t i = 1; i < length; ++i) {
        code_point = (code_point << 6U) | (static_cast<unsigned char>(text[i]) & 0x3FU);
    }
    return {length, code_point, true};
}

}  // namespace common
