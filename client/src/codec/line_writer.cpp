/*
 * Builds one line of the wire form in a caller's string: a LineWriter puts the event word first,
 * and each add() appends a space, the key, an equals sign and the value. Whole numbers and
 * all-digit texts go bare, other texts between double quotes, and lists in brackets with commas
 * between items. A plain Text is escaped here; a Text already in wire form is copied after
 * wire_fault() checks it, and keys must pass is_word(), but those checks run only while checked_
 * is set. first_special() is the scan that both the check and the escaping rest on, and for_key()
 * prefixes the key to each ArgumentError.
 */
#include "tt/line_writer.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <iterator>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "tt/codec.hpp"
#include "tt/errors.hpp"
#include "wire.hpp"

namespace tt {
namespace {

bool is_special(char c) noexcept {
    return c == '"' || c == '\\' || c == '\r' || c == '\n' || c == '\0';
}

// Where the first double quote, backslash, CR, LF or NUL of `text` stands, or its size. Most
// texts hold none, so the scan takes 16 bytes a step.
std::size_t first_special(std::string_view text) noexcept {
    std::size_t i = 0;
#if defined(__SSE2__)
    // Each pattern holds one of the five characters in all 16 lanes, so any byte of a chunk that
    // equals one of them sets its byte of hits to all ones.
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i lf = _mm_set1_epi8('\n');
    const __m128i nul = _mm_setzero_si128();
    for (; i + 16 <= text.size(); i += 16) {
        const __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
        const __m128i hits = _mm_or_si128(
            _mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, cr), _mm_cmpeq_epi8(chunk, lf)),
                         _mm_cmpeq_epi8(chunk, nul)));
        // movemask takes the top bit of each byte, so bit n is set when byte n hit; the lowest set
        // bit is the first hit, e.g. mask 0b1000 gives i + 3.
        if (const int mask = _mm_movemask_epi8(hits); mask != 0) {
            return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
        }
    }
#endif
    // The bytes left after the last full 16, or all of them without SSE2, are tested one by one.
    for (; i < text.size(); ++i) {
        if (is_special(text[i])) return i;
    }
    return text.size();
}

// Why `text` is no valid wire form, or nullptr when it is.
const char* wire_fault(std::string_view text) noexcept {
    // Bytes before the first special one cannot fault, so the scan starts there. For example, \"
    // passes, but in \\" the first backslash escapes the second, and the quote after them is an
    // unescaped fault.
    for (std::size_t i = first_special(text); i < text.size(); ++i) {
        switch (text[i]) {
            case '"':
                return "a double quote that no backslash escapes";
            case '\r':
            case '\n':
                return "a line break";
            case '\0':
                return "a NUL byte";
            case '\\':
                if (i + 1 == text.size()) return "a backslash at its end";
                if (const char next = text[i + 1];
                    next != '"' && next != '\\' && next != 'n' && next != 'r') {
                    return "a backslash that escapes nothing it may escape";
                }
                // Skips the escaped character so that it is read neither as a bare quote nor as
                // the start of another escape.
                ++i;
                break;
            default:
                break;
        }
    }
    return nullptr;
}

// A key or event: printable ASCII without the characters that end or open a value.
bool is_word(std::string_view word) noexcept {
    // Only bytes 0x21 to 0x7E count, so a space, a control byte or any byte of a UTF-8 character
    // makes the word invalid, as does the empty string.
    return !word.empty() && std::all_of(word.begin(), word.end(), [](char c) {
        return c > ' ' && c < 0x7F && c != '"' && c != '=' && c != '\\';
    });
}

void check_word(const char* what, std::string_view word) {
    if (!is_word(word)) {
        throw ArgumentError(std::string(what) + " \"" + to_wire(word) +
                            R"(" is not one word of printable ASCII without '"', '=' or '\')");
    }
}

void check_text(std::string_view text) {
    if (const char* fault = wire_fault(text)) {
        throw ArgumentError(std::string("a text in wire form may not hold ") + fault +
                            " (tt::Plain is written as plain text)");
    }
}

// A plain text escaped as it goes into `out`: no escape holds a NUL, so none may come.
void append_plain(std::string& out, std::string_view plain) {
    // append_escaped copies a NUL unchanged, so a NUL is refused here, before any byte of this
    // text goes into out.
    if (plain.find('\0') != std::string_view::npos) {
        throw ArgumentError("a text may not hold a NUL byte");
    }
    detail::append_escaped(out, plain);
}

// The text as it stands between the quotes: checked wire form, or escaped plain text.
void append_body(std::string& out, Text text, bool checked) {
    if (text.plain()) {
        append_plain(out, text.view());
        return;
    }
    // A wire text is copied unchanged, so checked decides whether a text with, say, an unescaped
    // quote may reach out.
    if (checked) check_text(text.view());
    out += text.view();
}

void append_text_as(std::string& out, Text text, bool checked) {
    // A text of digits alone goes without quotes, so the text "42" is written exactly as the
    // number 42 would be; it holds no special byte, so neither escaping nor checking could change
    // it.
    if (detail::all_digits(text.view())) {
        out += text.view();
        return;
    }
    out += '"';
    append_body(out, text, checked);
    out += '"';
}

void append_list_as(std::string& out, const List& list, bool checked) {
    out += '[';
    bool first = true;
    for (const auto& item : list) {
        if (!first) out += ',';
        first = false;
        if (const auto* number = std::get_if<std::int64_t>(&item)) {
            detail::append_number(out, *number);
            continue;
        }
        const auto& text = std::get<std::string>(item);
        // The server splits a list at every comma, quotes or not.
        if (checked && text.find(',') != std::string::npos) {
            throw ArgumentError("a text in a list may not hold a comma");
        }
        append_text_as(out, Text(text), checked);
    }
    out += ']';
}

// Names the key whose value was refused, in the message of the error.
template <class Write>
void for_key(std::string_view key, Write&& write) {
    // The key is put before the message, e.g. "name: a text in wire form may not hold a line
    // break"; other exceptions pass through unchanged.
    try {
        write();
    } catch (const ArgumentError& e) {
        throw ArgumentError(std::string(key) + ": " + e.what());
    }
}

// " key=" and a whole number, or the opening quote of a text, put together on the stack so
// that the line grows by one append: most keys are a few bytes, and so are most numbers.
class Piece {
  public:
    // Longer keys go through start() instead. The array has 64 bytes: a space, 40 key bytes and
    // '=' leave 22, and the longest int64, -9223372036854775808, takes 20.
    static constexpr std::size_t KEY_ROOM = 40;

    explicit Piece(std::string_view key) noexcept {
        *end_++ = ' ';
        end_ = std::copy(key.begin(), key.end(), end_);
        *end_++ = '=';
    }
    void number(std::int64_t value) noexcept {
        end_ = std::to_chars(end_, std::end(bytes_), value).ptr;
    }
    void quote() noexcept { *end_++ = '"'; }
    void append_to(std::string& out) const {
        out.append(bytes_, static_cast<std::size_t>(end_ - bytes_));
    }

  private:
    char bytes_[KEY_ROOM + 24];  // room for " key=" and any whole number
    char* end_ = bytes_;
};

}  // namespace

void detail::append_escaped(std::string& out, std::string_view plain) {
    // Each step copies the run before the next special byte in one append and then writes that
    // byte's escape; the text a"b goes in as a, then \", then b.
    for (std::size_t start = 0; start < plain.size();) {
        const std::size_t at = first_special(plain.substr(start)) + start;
        out.append(plain.substr(start, at - start));
        if (at == plain.size()) break;
        switch (plain[at]) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            default:
                out += plain[at];  // a NUL, which has no escape
        }
        start = at + 1;
    }
}

void detail::append_list_as_held(std::string& out, const List& list) {
    append_list_as(out, list, false);
}

bool is_wire_text(std::string_view text) noexcept {
    return wire_fault(text) == nullptr;
}

// out_ refers to the caller's string, which must outlive the writer. The event is checked before
// anything is appended, so a refused event leaves the string unchanged.
LineWriter::LineWriter(std::string& out, std::string_view event) : out_(out) {
    check_word("event", event);
    out_ += event;
}

void LineWriter::start(std::string_view key) {
    out_ += ' ';
    out_ += key;
    out_ += '=';
}

LineWriter& LineWriter::add(std::string_view key, const ParamValue& value) {
    // Numbers and texts go to their own overloads, so only a list is written here.
    if (const auto* number = value.if_int()) return add(key, *number);
    if (const auto* text = value.if_text()) return add(key, Text(*text));
    // The key is checked outside for_key, so a refused key's message is not prefixed with that
    // key.
    if (checked_) check_word("key", key);
    for_key(key, [&] {
        start(key);
        append_list_as(out_, *value.if_list(), checked_);
    });
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, Text text) {
    if (checked_) check_word("key", key);
    for_key(key, [&] {
        // A key too long for Piece, or an all-digit text that is written bare, takes the plain
        // path through start().
        if (key.size() > Piece::KEY_ROOM || detail::all_digits(text.view())) {
            start(key);
            append_text_as(out_, text, checked_);
            return;
        }
        // A wire text is checked before the piece goes in, and append_body is then passed false so
        // that it is not checked twice.
        if (checked_ && !text.plain()) check_text(text.view());
        Piece piece(key);
        piece.quote();
        piece.append_to(out_);
        append_body(out_, text, false);
        out_ += '"';
    });
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, std::int64_t number) {
    if (checked_) check_word("key", key);
    // A number cannot be refused, so no for_key is needed. With key n and -5, the piece " n=-5"
    // goes into the line in one append.
    if (key.size() > Piece::KEY_ROOM) {
        start(key);
        detail::append_number(out_, number);
        return *this;
    }
    Piece piece(key);
    piece.number(number);
    piece.append_to(out_);
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, const List& list) {
    if (checked_) check_word("key", key);
    for_key(key, [&] {
        start(key);
        append_list_as(out_, list, checked_);
    });
    return *this;
}

void detail::append_number(std::string& out, std::int64_t number) {
    char digits[24];
    // 24 bytes hold any int64, which needs at most 20, so ec is never an error and is not looked
    // at.
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), number);
    out.append(digits, end);
}

void detail::append_value(std::string& out, const ParamValue& value) {
    if (const auto* number = value.if_int()) {
        append_number(out, *number);
    } else if (const auto* text = value.if_text()) {
        // Texts and lists are always checked here, whatever a writer's checked_ would be.
        append_text_as(out, Text(*text), true);
    } else {
        append_list_as(out, *value.if_list(), true);
    }
}

void detail::write_as_held(std::string& out, std::string_view event, const ParamMap& params) {
    // Each entry is added in the map's order through a writer built with AsHeld, so the line shows
    // the values as the map holds them.
    LineWriter writer(out, event, LineWriter::AsHeld{});
    for (const auto& [key, value] : params) {
        writer.add(key, value);
    }
}

}  // namespace tt
