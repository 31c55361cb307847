// The line parser as it stood before the event loop began to parse into reused storage and the
// tokenizer read bit masks of whole blocks, kept as the oracle that the fuzzer holds the parser
// and the line view of today to. Only the fast paths for keys that
// repeat are left out: set() applies the same rule (first place, last value).
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tt/param.hpp"

namespace oracle {

using tt::List;
using tt::ListItem;
using tt::ParamMap;
using tt::ParamValue;

namespace detail {
inline bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}
}  // namespace detail

namespace {

// The white space that the line trim removes besides ASCII white space and the information
// separators (0x09 to 0x0D, 0x1C to 0x20), as UTF-8.
constexpr std::string_view UNICODE_SPACES[] = {
    "\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
    "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200A",
    "\u2028", "\u2029", "\u202F", "\u205F", "\u3000",
};

bool is_ascii_space(unsigned char c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20);
}

// Length of the white-space character that begins `text`, or 0.
std::size_t leading_space(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const auto first = static_cast<unsigned char>(text.front());
    if (first < 0x80) return is_ascii_space(first) ? 1 : 0;
    for (const auto space : UNICODE_SPACES) {
        if (text.starts_with(space)) return space.size();
    }
    return 0;
}

// Length of the white-space character that ends `text`, or 0.
std::size_t trailing_space(std::string_view text) noexcept {
    if (text.empty()) return 0;
    const auto last = static_cast<unsigned char>(text.back());
    if (last < 0x80) return is_ascii_space(last) ? 1 : 0;
    for (const auto space : UNICODE_SPACES) {
        if (text.ends_with(space)) return space.size();
    }
    return 0;
}

std::string_view trim(std::string_view text) noexcept {
    while (const auto n = leading_space(text))
        text.remove_prefix(n);
    while (const auto n = trailing_space(text))
        text.remove_suffix(n);
    return text;
}

bool is_special(char c) noexcept {
    return c == ' ' || c == '"' || c == '\\';
}

// Position of the first space, double quote or backslash at or after `i`, or a position at or
// past the end. Lines are mostly plain text, so this skips sixteen bytes at a time where it can.
std::size_t next_special(std::string_view text, std::size_t i) noexcept {
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (i + 16 <= text.size()) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hits =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, space), _mm_cmpeq_epi8(chunk, quote)),
                         _mm_cmpeq_epi8(chunk, backslash));
        const auto mask = static_cast<unsigned>(_mm_movemask_epi8(hits));
        if (mask != 0) return i + static_cast<std::size_t>(std::countr_zero(mask));
        i += 16;
    }
#endif
    while (i < text.size() && !is_special(text[i]))
        ++i;
    return i;
}

// Calls `emit` with each token of `text`: a space outside double quotes separates tokens, a
// double quote flips the quote flag unless a backslash escapes it, and a backslash escapes the
// character after it, so `\\` before a closing quote is an escaped backslash, not an escape
// of the quote. Empty tokens are emitted too.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
    std::size_t start = 0;
    bool quoted = false;
    for (auto i = next_special(text, 0); i < text.size(); i = next_special(text, i + 1)) {
        const char c = text[i];
        if (c == '\\') {
            ++i;  // the escaped character is plain, whatever it is
        } else if (c == '"') {
            quoted = !quoted;
        } else if (!quoted) {
            emit(text.substr(start, i - start));
            start = i + 1;
        }
    }
    emit(text.substr(start));
}

// The whole number that an all-digit text denotes; nothing for any other text and for one
// too large for 64 bits, which stays a text and so builds back bare and unchanged.
std::optional<std::int64_t> whole_number(std::string_view text) noexcept {
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::int64_t>::max();
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        if (!detail::is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (LIMIT - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return static_cast<std::int64_t>(value);
}

ListItem parse_item(std::string_view item) {
    if (const auto number = whole_number(item)) return *number;
    return std::string(item);
}

ParamValue parse_value(std::string_view raw) {
    if (raw.size() >= 2 && raw.front() == '[' && raw.back() == ']') {
        const auto first = raw.find_first_not_of("[]");
        if (first == std::string_view::npos) return List{};
        raw = raw.substr(first, raw.find_last_not_of("[]") - first + 1);
        List items;
        items.reserve(static_cast<std::size_t>(std::count(raw.begin(), raw.end(), ',')) + 1);
        for (;;) {
            const auto comma = raw.find(',');
            items.push_back(parse_item(raw.substr(0, comma)));
            if (comma == std::string_view::npos) break;
            raw.remove_prefix(comma + 1);
        }
        return items;
    }
    if (const auto number = whole_number(raw)) return *number;
    if (!raw.empty() && raw.front() == '"' && raw.back() == '"') {
        return raw.size() < 2 ? std::string() : std::string(raw.substr(1, raw.size() - 2));
    }
    return std::string(raw);
}

}  // namespace

// The tokens of `text`, as the tokenizer that reads a byte at a time cuts it.
inline std::vector<std::string_view> split(std::string_view text) {
    std::vector<std::string_view> tokens;
    for_each_token(text, [&tokens](std::string_view token) { tokens.push_back(token); });
    return tokens;
}

std::pair<std::string, ParamMap> parse(std::string_view line) {
    std::pair<std::string, ParamMap> result;
    line = trim(line);
    const auto add = [&](std::string_view key, ParamValue value) {
        result.second.set(key, std::move(value));
    };
    bool first = true;
    for_each_token(line, [&](std::string_view token) {
        if (first) {
            result.first = token;
            first = false;
            return;
        }
        const auto eq = token.find('=');
        if (eq == std::string_view::npos) return;  // a bare word or an empty token
        add(token.substr(0, eq), parse_value(token.substr(eq + 1)));
    });
    return result;
}

}  // namespace oracle
