#include "tt/codec.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <optional>
#include <unordered_map>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tt/errors.hpp"
#include "tt/line_writer.hpp"
#include "wire.hpp"

namespace tt {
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
    while (const auto n = leading_space(text)) {
        text.remove_prefix(n);
    }
    while (const auto n = trailing_space(text)) {
        text.remove_suffix(n);
    }
    return text;
}

constexpr std::size_t NO_EQUALS = std::string_view::npos;
constexpr std::size_t BLOCK = 64;

// One bit per byte of a block of 64, for each byte that the tokenizer looks for.
struct BlockMasks {
    std::uint64_t space = 0;
    std::uint64_t quote = 0;
    std::uint64_t backslash = 0;
    std::uint64_t equals = 0;
};

BlockMasks classify_block(const char* block) noexcept {
    BlockMasks masks;
#if defined(__SSE2__)
    const __m128i space = _mm_set1_epi8(' ');
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i equals = _mm_set1_epi8('=');
    for (std::size_t k = 0; k < BLOCK / 16; ++k) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(block + 16 * k));
        const auto bits = [&chunk, k](__m128i wanted) {
            const auto mask =
                static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(chunk, wanted)));
            return static_cast<std::uint64_t>(mask) << (16 * k);
        };
        masks.space |= bits(space);
        masks.quote |= bits(quote);
        masks.backslash |= bits(backslash);
        masks.equals |= bits(equals);
    }
#else
    for (unsigned i = 0; i < BLOCK; ++i) {
        const std::uint64_t bit = std::uint64_t{1} << i;
        switch (block[i]) {
            case ' ':
                masks.space |= bit;
                break;
            case '"':
                masks.quote |= bit;
                break;
            case '\\':
                masks.backslash |= bit;
                break;
            case '=':
                masks.equals |= bit;
                break;
            default:
                break;
        }
    }
#endif
    return masks;
}

// Each bit set when an odd number of bits are set at or below it: between an opening quote
// (included) and its closing one.
std::uint64_t prefix_xor(std::uint64_t bits) noexcept {
    for (unsigned shift = 1; shift < BLOCK; shift *= 2) {
        bits ^= bits << shift;
    }
    return bits;
}

// The bits at or above `from` and below `to` (both at most 64).
std::uint64_t bit_range(std::size_t from, std::size_t to) noexcept {
    const std::uint64_t below_to = to >= BLOCK ? ~std::uint64_t{0} : (std::uint64_t{1} << to) - 1;
    const std::uint64_t from_up = from >= BLOCK ? 0 : ~std::uint64_t{0} << from;
    return below_to & from_up;
}

// Calls `emit(token, equals)` with each token of `text`, where `equals` is the position of the
// token's first equals sign or NO_EQUALS. A space outside double quotes separates tokens, a
// double quote flips the quote flag unless a backslash escapes it, and a backslash escapes the
// character after it, so `\\` before a closing quote is an escaped backslash, not an escape of
// the quote. Empty tokens are emitted too. The text is read in blocks of 64 bytes, each turned
// into bit masks once, so that the cost goes with the tokens rather than with the bytes.
template <class Emit>
void for_each_token(std::string_view text, Emit&& emit) {
    std::size_t start = 0;           // where the current token begins
    std::size_t equals = NO_EQUALS;  // its first equals sign, once one is seen
    bool escape_first = false;       // a backslash at the end of one block escapes the next byte
    std::uint64_t in_quotes = 0;     // all ones when a block begins inside quotes
    std::array<char, BLOCK> last{};
    for (std::size_t base = 0; base < text.size(); base += BLOCK) {
        const char* block = text.data() + base;
        if (text.size() - base < BLOCK) {
            // The last block is padded with bytes that the tokenizer does not look for.
            last.fill('\0');
            std::memcpy(last.data(), block, text.size() - base);
            block = last.data();
        }
        const BlockMasks masks = classify_block(block);
        std::uint64_t escaped = escape_first ? 1 : 0;
        escape_first = false;
        for (std::uint64_t escapes = masks.backslash & ~escaped; escapes != 0;) {
            const auto at = static_cast<unsigned>(std::countr_zero(escapes));
            if (at == BLOCK - 1) {
                escape_first = true;
                break;
            }
            // The byte after it is escaped, and an escaped backslash escapes nothing.
            escaped |= std::uint64_t{2} << at;
            escapes &= ~(std::uint64_t{3} << at);
        }
        const std::uint64_t quoted = prefix_xor(masks.quote & ~escaped) ^ in_quotes;
        in_quotes = (quoted >> (BLOCK - 1)) != 0 ? ~std::uint64_t{0} : 0;
        const auto first_equals = [&](std::size_t end) {
            if (equals != NO_EQUALS) return;
            const std::size_t from = start > base ? start - base : 0;
            if (const auto bits = masks.equals & bit_range(from, end); bits != 0) {
                equals = base + static_cast<std::size_t>(std::countr_zero(bits));
            }
        };
        for (auto separators = masks.space & ~escaped & ~quoted; separators != 0;
             separators &= separators - 1) {
            const auto at = static_cast<std::size_t>(std::countr_zero(separators));
            first_equals(at);
            emit(text.substr(start, base + at - start),
                 equals == NO_EQUALS ? NO_EQUALS : equals - start);
            start = base + at + 1;
            equals = NO_EQUALS;
        }
        first_equals(BLOCK);
    }
    emit(text.substr(start), equals == NO_EQUALS ? NO_EQUALS : equals - start);
}

// The whole number that an all-digit text denotes; nothing for any other text and for one
// too large for 64 bits, which stays a text and so builds back bare and unchanged.
std::optional<std::int64_t> whole_number(std::string_view text) noexcept {
    constexpr std::uint64_t LIMIT = std::numeric_limits<std::int64_t>::max();
    // Eighteen digits never reach the limit: the usual ids and counts take the short way.
    constexpr std::size_t SAFE_DIGITS = 18;
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    if (text.size() <= SAFE_DIGITS) {
        for (const char c : text) {
            const auto digit = static_cast<std::uint64_t>(static_cast<unsigned char>(c) - '0');
            if (digit > 9) return std::nullopt;
            value = value * 10 + digit;
        }
        return static_cast<std::int64_t>(value);
    }
    for (const char c : text) {
        if (!detail::is_digit(c)) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        if (value > (LIMIT - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return static_cast<std::int64_t>(value);
}

// A number from 0 to 63 that equal keys share and different keys rarely do: a hash of the
// key's length and of its first, middle and last characters.
unsigned key_shape(std::string_view key) noexcept {
    if (key.empty()) return 0;
    const auto at = [&key](std::size_t i) {
        return static_cast<std::uint32_t>(static_cast<unsigned char>(key[i]));
    };
    const std::uint32_t mix = static_cast<std::uint32_t>(key.size()) ^ (at(0) << 8U) ^
                              (at(key.size() / 2) << 16U) ^ (at(key.size() - 1) << 24U);
    return (mix * 0x9E3779B1U) >> 26U;
}

ListItem parse_item(std::string_view item) {
    if (const auto number = whole_number(item)) return *number;
    return std::string(item);
}

// Hashes keys held as strings and looked up as views alike.
struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const noexcept {
        return std::hash<std::string_view>{}(key);
    }
};

// The items of a list value: `raw` begins with "[" and ends with "]".
List parse_list(std::string_view raw) {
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

}  // namespace

namespace {

// What a raw value stands for: a whole number, a list (its raw text) or a text (its wire form,
// the quotes around it taken off).
struct Decoded {
    enum class Kind { number, text, list } kind;
    std::int64_t number = 0;
    std::string_view text;
};

Decoded classify(std::string_view raw) noexcept {
    const char first = raw.empty() ? '\0' : raw.front();
    if (first == '[' && raw.size() >= 2 && raw.back() == ']') {
        return {Decoded::Kind::list, 0, raw};
    }
    // Only a value that starts with a digit can be a whole number.
    if (first >= '0' && first <= '9') {
        if (const auto number = whole_number(raw)) return {Decoded::Kind::number, *number, {}};
    } else if (first == '"' && raw.back() == '"') {
        raw = raw.size() < 2 ? std::string_view() : raw.substr(1, raw.size() - 2);
    }
    return {Decoded::Kind::text, 0, raw};
}

// Calls `on_event` with the event of `line` and `on_field` with the key and raw value of each
// parameter token, in order.
template <class OnEvent, class OnField>
void cut_line(std::string_view line, OnEvent&& on_event, OnField&& on_field) {
    bool first = true;
    for_each_token(trim(line), [&](std::string_view token, std::size_t equals) {
        if (first) {
            on_event(token);
            first = false;
            return;
        }
        if (equals == NO_EQUALS) return;  // a bare word or an empty token
        on_field(token.substr(0, equals), token.substr(equals + 1));
    });
}

}  // namespace

/// Writes parsed parameters into a map, into the storage of the entries and texts that it
/// keeps from earlier lines.
class ParamWriter {
  public:
    /// Starts `params` afresh, with room for the parameters of a line of `line_size` bytes.
    ParamWriter(ParamMap& params, std::size_t line_size) : params_(params) {
        params.clear();
        // Room guessed from the line's length (a parameter takes a dozen bytes or more) and
        // capped, so that no line makes the parser reserve entries that it never fills.
        constexpr std::size_t BYTES_PER_ENTRY = 12;
        constexpr std::size_t MAX_RESERVED_ENTRIES = 32;
        params.entries_.reserve(std::min(line_size / BYTES_PER_ENTRY + 1, MAX_RESERVED_ENTRIES));
    }

    /// Writes the value that `raw` stands for into `value`.
    static void assign(ParamValue& value, std::string_view raw) {
        auto& stored = value.value_;
        const Decoded decoded = classify(raw);
        switch (decoded.kind) {
            case Decoded::Kind::list:
                stored = parse_list(raw);
                return;
            case Decoded::Kind::number:
                stored = decoded.number;
                return;
            case Decoded::Kind::text:
                if (auto* text = std::get_if<std::string>(&stored)) {
                    text->assign(decoded.text);
                } else {
                    stored.emplace<std::string>(decoded.text);
                }
                return;
        }
    }

    /// Sets `key` to the value of `raw`: a repeated key takes the new value in its first place.
    void add(std::string_view key, std::string_view raw) {
        auto& params = params_;
        if (params.size_ < INDEXED_FROM) {
            const auto bit = std::uint64_t{1} << key_shape(key);
            if ((seen_ & bit) != 0) {
                if (auto* present = params.find(key)) {
                    assign(*present, raw);
                    return;
                }
            }
            seen_ |= bit;
            append(key, raw);
            return;
        }
        if (index_.empty()) {
            for (std::size_t i = 0; i < params.size_; ++i) {
                index_.emplace(params.entries_[i].first, i);
            }
        }
        if (const auto it = index_.find(key); it != index_.end()) {
            assign(params.entries_[it->second].second, raw);
        } else {
            index_.emplace(key, params.size_);
            append(key, raw);
        }
    }

  private:
    // A line with more keys than any record has gets a hash index, so that a hostile line of
    // many thousand parameters still parses in linear time.
    static constexpr std::size_t INDEXED_FROM = 32;

    void append(std::string_view key, std::string_view raw) {
        ParamMap::Entry& entry = params_.append_slot();
        entry.first.assign(key);
        assign(entry.second, raw);
    }

    ParamMap& params_;
    // One bit per key shape seen so far: a key whose bit is clear cannot be a repeat, so it is
    // appended without searching the keys before it.
    std::uint64_t seen_ = 0;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

std::pair<std::string, ParamMap> parse_tt_message(std::string_view line) {
    std::pair<std::string, ParamMap> result;
    parse_tt_message(line, result.first, result.second);
    return result;
}

void parse_tt_message(std::string_view line, std::string& event, ParamMap& params) {
    ParamWriter writer(params, line.size());
    cut_line(
        line, [&event](std::string_view name) { event.assign(name); },
        [&writer](std::string_view key, std::string_view raw) { writer.add(key, raw); });
}

void LineView::parse(std::string_view line) {
    fields_.clear();
    cut_line(
        line, [this](std::string_view name) { event_ = name; },
        [this](std::string_view key, std::string_view raw) {
            fields_.push_back({key, raw});
        });
}

const std::string_view* LineView::find(std::string_view key) const noexcept {
    // The last appearance of a key is the one that counts.
    const auto last = std::find_if(fields_.rbegin(), fields_.rend(),
                                   [key](const Field& field) { return field.key == key; });
    return last == fields_.rend() ? nullptr : &last->raw;
}

std::optional<std::int64_t> LineView::decode_int(std::string_view raw) noexcept {
    const Decoded decoded = classify(raw);
    if (decoded.kind != Decoded::Kind::number) return std::nullopt;
    return decoded.number;
}

std::optional<std::string_view> LineView::decode_text(std::string_view raw) noexcept {
    const Decoded decoded = classify(raw);
    switch (decoded.kind) {
        case Decoded::Kind::text:
            return decoded.text;
        case Decoded::Kind::number:
            return raw;  // the digits as written, leading zeros included
        case Decoded::Kind::list:
            break;
    }
    return std::nullopt;
}

ParamValue LineView::decode(std::string_view key, std::string_view raw) {
    if (is_text_key(key)) {
        if (const auto text = decode_text(raw)) return {*text};
    }
    return decode(raw);
}

bool is_text_key(std::string_view key) noexcept {
    // In order, for the binary search.
    static constexpr std::array<std::string_view, 24> TEXT_KEYS{
        "channel",    "clientname", "content", "filename", "filetxkey", "initchan",
        "ipaddr",     "message",    "motd",    "motdraw",  "name",      "nickname",
        "note",       "oppassword", "owner",   "param",    "password",  "protocol",
        "servername", "statusmsg",  "topic",   "udpaddr",  "username",  "version"};
    return std::binary_search(TEXT_KEYS.begin(), TEXT_KEYS.end(), key);
}

ParamValue LineView::decode(std::string_view raw) {
    ParamValue value;
    ParamWriter::assign(value, raw);
    return value;
}

std::optional<std::int64_t> LineView::get_int(std::string_view key) const noexcept {
    const auto* raw = find(key);
    return raw != nullptr ? decode_int(*raw) : std::nullopt;
}

std::optional<std::string_view> LineView::get_text(std::string_view key) const noexcept {
    const auto* raw = find(key);
    return raw != nullptr ? decode_text(*raw) : std::nullopt;
}

ParamValue LineView::at(std::string_view key) const {
    if (const auto* raw = find(key)) return decode(*raw);
    throw MissingKeyError("missing parameter: " + std::string(key));
}

void LineView::to_params(ParamMap& params) const {
    // The room to reserve is guessed from the bytes that the parameters span.
    std::size_t size = 0;
    if (!fields_.empty()) {
        const auto& last = fields_.back();
        size = static_cast<std::size_t>(last.raw.data() + last.raw.size() -
                                        fields_.front().key.data());
    }
    ParamWriter writer(params, size);
    for (const auto& field : fields_) {
        writer.add(field.key, field.raw);
    }
}

std::string build_tt_message(std::string_view event, const ParamMap& params) {
    std::string line;
    line.reserve(event.size() + params.size() * 24);
    LineWriter writer(line, event);
    for (const auto& [key, value] : params) {
        writer.add(key, value);
    }
    return line;
}

std::vector<std::string_view> split_quoted(std::string_view text) {
    std::vector<std::string_view> tokens;
    for_each_token(text,
                   [&tokens](std::string_view token, std::size_t) { tokens.push_back(token); });
    return tokens;
}

std::pair<std::string_view, std::string_view> split_parts(std::string_view token) {
    const auto eq = token.find('=');
    if (eq == std::string_view::npos) return {token, {}};
    return {token.substr(0, eq), token.substr(eq + 1)};
}

std::string to_wire(std::string_view plain) {
    std::string out;
    out.reserve(plain.size());
    detail::append_escaped(out, plain);
    return out;
}

std::string from_wire(std::string_view wire) {
    std::string out;
    out.reserve(wire.size());
    for (std::size_t i = 0; i < wire.size(); ++i) {
        const char c = wire[i];
        if (c != '\\' || i + 1 == wire.size()) {
            out += c;
            continue;
        }
        switch (wire[i + 1]) {
            case '"':
                out += '"';
                break;
            case '\\':
                out += '\\';
                break;
            case 'n':
                out += '\n';
                break;
            case 'r':
                out += '\r';
                break;
            default:
                out += c;
                out += wire[i + 1];
        }
        ++i;
    }
    return out;
}

namespace {

// The length in wire bytes of the character or escape that begins `wire` at `i`, and how many
// plain bytes it stands for.
std::pair<std::size_t, std::size_t> unit_at(std::string_view wire, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(wire[i]);
    if (c == '\\' && i + 1 < wire.size()) {
        const char next = wire[i + 1];
        if (next == '"' || next == '\\' || next == 'n' || next == 'r') return {2, 1};
    }
    // A lead byte gives its sequence's length; anything else counts alone.
    std::size_t length = 1;
    if (c >= 0xF0) {
        length = 4;
    } else if (c >= 0xE0) {
        length = 3;
    } else if (c >= 0xC0) {
        length = 2;
    }
    length = std::min(length, wire.size() - i);
    return {length, length};
}

}  // namespace

std::size_t plain_size(std::string_view wire) noexcept {
    std::size_t plain = 0;
    for (std::size_t i = 0; i < wire.size();) {
        const auto [length, bytes] = unit_at(wire, i);
        i += length;
        plain += bytes;
    }
    return plain;
}

std::string_view cut_text(std::string_view wire, std::size_t bytes) noexcept {
    std::size_t plain = 0;
    std::size_t i = 0;
    while (i < wire.size()) {
        const auto [length, size] = unit_at(wire, i);
        if (plain + size > bytes) break;
        plain += size;
        i += length;
    }
    return wire.substr(0, i);
}

namespace {

// The UTF-8 decoder: the length of the well-formed sequence at `p`, which has `left` bytes
// after it, or 0. ASCII is 1.
inline std::size_t sequence_length(const unsigned char* p, std::size_t left) noexcept {
    const unsigned char c = p[0];
    if (c < 0x80) return 1;
    std::size_t length = 0;
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
        length = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        length = 3;
        if (c == 0xE0) lo = 0xA0;  // no overlong forms
        if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        length = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    if (left < length || p[1] < lo || p[1] > hi) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (p[k] < 0x80 || p[k] > 0xBF) return 0;
    }
    return length;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view text) noexcept {
    if (text.empty()) return 0;
    return sequence_length(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

bool is_valid_utf8(std::string_view bytes) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    const auto* const end = p + bytes.size();
    while (p < end) {
        // ASCII runs are the common case: test eight bytes at a time.
        while (end - p >= 8) {
            std::uint64_t chunk;
            std::memcpy(&chunk, p, sizeof chunk);
            if ((chunk & 0x8080808080808080ULL) != 0) break;
            p += 8;
        }
        if (p == end) break;
        const std::size_t length = sequence_length(p, static_cast<std::size_t>(end - p));
        if (length == 0) return false;
        p += length;
    }
    return true;
}

// ---- Event ----

const LineView& Event::line() {
    if (line_ == nullptr) {
        // A line needs an event word to carry its parameters; the view then names the event
        // as this one is named, even when it has no name.
        // The parameters are written as held: they may have come from a received line, whose
        // texts need not be valid wire form.
        own_text_.clear();
        detail::write_as_held(own_text_, "-", *params_);
        own_line_.parse(own_text_);
        own_line_.event_ = name_;
        line_ = &own_line_;
    }
    return *line_;
}

ParamMap& Event::params() {
    if (!built_) {
        line_->to_params(*params_);
        built_ = true;
    }
    return *params_;
}

}  // namespace tt
