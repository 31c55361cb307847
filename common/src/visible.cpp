#include "common/visible.hpp"

#include <array>

#include "common/utf8.hpp"

namespace common {
namespace {

constexpr std::array<char, 16> HEX = {'0', '1', '2', '3', '4', '5', '6', '7',
                                      '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};

// Writes `digits` hex digits, most significant first. For example 0x202E with 4 digits gives
// "202e"; bits above the digit count are dropped.
void append_hex(std::string& out, std::string_view prefix, char32_t value, int digits) {
    out += prefix;
    for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) {
        out += HEX[(value >> static_cast<unsigned>(shift)) & 0xFU];
    }
}

}  // namespace

bool steers_terminal(char32_t code_point) noexcept {
    return code_point < 0x20 || (code_point >= 0x7F && code_point <= 0x9F) ||
           (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

std::string visible(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        // Tests the char itself, so bytes from 0x80 up, negative where char is signed, fall
        // through to the UTF-8 step.
        if (text.front() >= 0x20 && text.front() < 0x7F) {  // the common case: printable ASCII
            out += text.front();
            text.remove_prefix(1);
            continue;
        }
        const Utf8Step step = utf8_step(text);
        const char32_t c = step.code_point;
        // A lone byte's value is below 0x100, so two digits hold it.
        if (!step.valid) {
            append_hex(out, "\\x", c, 2);
        } else if (!steers_terminal(c)) {
            out.append(text.substr(0, step.length));
        } else if (c >= 0x80) {
            // Every flagged code point from 0x80 up is below 0x10000, so four digits hold it.
            append_hex(out, "\\u", c, 4);
        } else {
            switch (c) {
                case '\a':
                    out += "\\a";
                    break;
                case '\b':
                    out += "\\b";
                    break;
                case '\t':
                    out += "\\t";
                    break;
                case '\n':
                    out += "\\n";
                    break;
                case '\v':
                    out += "\\v";
                    break;
                case '\f':
                    out += "\\f";
                    break;
                case '\r':
                    out += "\\r";
                    break;
                case 0x1B:
                    out += "\\e";
                    break;
                // The other C0 controls and DEL, for example NUL as \x00 and DEL as \x7f.
                default:
                    append_hex(out, "\\x", c, 2);
            }
        }
        // The step is at least one byte, so the loop always moves on.
        text.remove_prefix(step.length);
    }
    return out;
}

}  // namespace common
