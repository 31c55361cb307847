// libFuzzer target for the line codec. Every input is used twice: as a received line, whose
// parse must hold the codec's promises for any bytes at all, and as a recipe for a ParamMap of
// well-formed wire texts, which must come back from build and parse as the typing rules say.
#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <variant>

#include "oracle_parser.hpp"
#include "tt/codec.hpp"
#include "tt/errors.hpp"

namespace {

void check(bool ok, const char* what, std::string_view input) {
    if (ok) return;
    std::fprintf(stderr, "codec_fuzzer: check failed: %s\ninput (%zu bytes): ", what, input.size());
    for (const char c : input)
        std::fprintf(stderr, "\\x%02x", static_cast<unsigned char>(c));
    std::fprintf(stderr, "\n");
    std::abort();
}

bool same_entries(const tt::ParamMap& a, const tt::ParamMap& b) {
    if (a.size() != b.size()) return false;
    for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j) {
        if (i->first != j->first || i->second != j->second) return false;
    }
    return true;
}

// A plain decoder, written differently from the library's validator, to check it against.
bool reference_utf8(std::string_view bytes) {
    static constexpr std::uint32_t MIN_FOR_LENGTH[] = {0, 0, 0x80, 0x800, 0x10000};
    std::size_t i = 0;
    while (i < bytes.size()) {
        const auto lead = static_cast<unsigned char>(bytes[i]);
        std::size_t len = 1;
        std::uint32_t cp = lead;
        if (lead >= 0x80) {
            if ((lead & 0xE0) == 0xC0) {
                len = 2;
                cp = lead & 0x1Fu;
            } else if ((lead & 0xF0) == 0xE0) {
                len = 3;
                cp = lead & 0x0Fu;
            } else if ((lead & 0xF8) == 0xF0) {
                len = 4;
                cp = lead & 0x07u;
            } else {
                return false;
            }
            if (bytes.size() - i < len) return false;
            for (std::size_t k = 1; k < len; ++k) {
                const auto next = static_cast<unsigned char>(bytes[i + k]);
                if ((next & 0xC0) != 0x80) return false;
                cp = (cp << 6) | (next & 0x3Fu);
            }
            if (cp < MIN_FOR_LENGTH[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                return false;
            }
        }
        i += len;
    }
    return true;
}

// What parsing any line must give: the same result with white space and a line end around it,
// tokens that rebuild the text, keys without an equals sign, an event that survives a build.
void check_received_line(std::string_view line) {
    const auto [event, params] = tt::parse_tt_message(line);

    std::string padded = " \t";
    padded += line;
    padded += "\u3000\r\n";
    const auto [padded_event, padded_params] = tt::parse_tt_message(padded);
    check(padded_event == event && same_entries(padded_params, params),
          "white space around a line changes its parse", line);

    std::string joined;
    bool first = true;
    for (const auto token : tt::split_quoted(line)) {
        if (!first) joined += ' ';
        first = false;
        joined += token;
    }
    check(joined == line, "split_quoted loses or adds characters", line);

    for (const auto& entry : params) {
        check(entry.first.find('=') == std::string::npos, "a key holds an equals sign", line);
    }

    // Parameters end the event's token with a space outside quotes, and build writes the same,
    // or refuses what cannot stay one value.
    if (!params.empty()) {
        try {
            const auto built = tt::build_tt_message(event, params);
            check(tt::parse_tt_message(built).first == event, "a rebuilt line changes its event",
                  line);
        } catch (const tt::ArgumentError&) {
        }
    }

    check(tt::is_valid_utf8(line) == reference_utf8(line), "is_valid_utf8 disagrees", line);
    const auto wire = tt::to_wire(line);
    check(tt::from_wire(wire) == line, "from_wire does not undo to_wire", line);
    check(tt::is_valid_utf8(wire) == tt::is_valid_utf8(line), "to_wire changes validity", line);
}

// The parser of today, which the event loop runs into storage reused from line to line, and the
// line view, against the parser as it stood before (the oracle), on every line of the input and
// on the whole. The storage stays from one input to the next, so lines of every earlier shape
// come before.
void check_against_oracle(std::string_view input) {
    static std::string event;
    static tt::ParamMap params;
    static tt::LineView view;
    static tt::ParamMap from_view;
    const auto compare = [](std::string_view line) {
        tt::parse_tt_message(line, event, params);
        const auto [oracle_event, oracle_params] = oracle::parse(line);
        check(event == oracle_event && same_entries(params, oracle_params),
              "the parser into reused storage disagrees with the oracle", line);
        check(tt::split_quoted(line) == oracle::split(line),
              "split_quoted disagrees with the oracle's tokens", line);

        view.parse(line);
        view.to_params(from_view);
        check(view.event() == oracle_event && same_entries(from_view, oracle_params),
              "the line view's parameters disagree with the oracle", line);
        for (const auto& [key, value] : oracle_params) {
            check(view.at(key) == value, "the line view decodes a value differently", line);
            const auto number = view.get_int(key);
            check(number.has_value() == value.is_int() && (!number || *number == value.as_int()),
                  "the line view's whole number disagrees", line);
            // A text as parsed; a whole number as the digits that stand on the line, which read
            // back as that number; a list is no text.
            const auto text = view.get_text(key);
            check(text.has_value() == !value.is_list(), "the line view's text disagrees", line);
            if (value.is_text()) {
                check(*text == value.as_text(), "the line view's text disagrees", line);
            } else if (value.is_int()) {
                std::int64_t read = 0;
                const auto [end, error] =
                    std::from_chars(text->data(), text->data() + text->size(), read);
                check(error == std::errc() && end == text->data() + text->size() &&
                          read == value.as_int(),
                      "the line view's text of a number is not its digits", line);
            }
            // Under a key whose value is a text, the value is that text however it was written.
            if (tt::is_text_key(key) && text) {
                check(tt::LineView::decode(key, *view.find(key)) == tt::ParamValue(*text),
                      "a text key's value does not decode as its text", line);
            }
        }
        for (const auto& field : view.fields()) {
            check(oracle_params.contains(field.key), "the line view has a key the oracle lacks",
                  line);
        }
    };
    for (std::size_t start = 0; start <= input.size();) {
        const std::size_t end = std::min(input.find('\n', start), input.size());
        compare(input.substr(start, end - start));
        start = end + 1;
    }
    compare(input);
}

// Reads a recipe from the fuzz input; past its end every byte is zero.
class Recipe {
  public:
    explicit Recipe(std::string_view data) : data_(data) {}

    unsigned char byte() {
        if (data_.empty()) return 0;
        const auto b = static_cast<unsigned char>(data_.front());
        data_.remove_prefix(1);
        return b;
    }

    std::string bytes(std::size_t max) {
        const std::size_t wanted = byte() % (max + 1);
        const std::size_t len = std::min(wanted, data_.size());
        std::string out(data_.substr(0, len));
        data_.remove_prefix(len);
        return out;
    }

    std::int64_t number() {
        std::uint64_t bits = 0;
        for (int i = 0; i < 8; ++i)
            bits = (bits << 8) | byte();
        std::int64_t value = 0;
        std::memcpy(&value, &bits, sizeof value);
        return value;
    }

  private:
    std::string_view data_;
};

bool all_digits(std::string_view text) {
    return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// The value that an item or a text written by build comes back as: an all-digit text as the
// number it denotes while that fits, a negative number as its text.
tt::ListItem as_received(const tt::ListItem& sent, bool quoted_text_keeps_quotes) {
    if (const auto* number = std::get_if<std::int64_t>(&sent)) {
        if (*number >= 0) return *number;
        return std::to_string(*number);
    }
    const auto& text = std::get<std::string>(sent);
    if (all_digits(text)) {
        std::int64_t number = 0;
        const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
        if (ec == std::errc{}) return number;
        return text;
    }
    return quoted_text_keeps_quotes ? '"' + text + '"' : text;
}

tt::ParamValue as_received(const tt::ParamValue& sent) {
    if (const auto* list = sent.if_list()) {
        tt::List items;
        for (const auto& item : *list)
            items.push_back(as_received(item, true));
        return items;
    }
    const auto item = sent.is_int() ? tt::ListItem(sent.as_int()) : tt::ListItem(sent.as_text());
    return std::visit([](const auto& value) { return tt::ParamValue(value); },
                      as_received(item, false));
}

// Any text either goes out as one value that reads back as it was sent, with the parameter after
// it untouched, or is refused because it is no valid wire form.
void check_text_stays_one_value(std::string_view line) {
    const std::string text(line);
    std::string built;
    try {
        built = tt::build_tt_message("x", {{"k", text}, {"after", 1}});
    } catch (const tt::ArgumentError&) {
        check(!tt::is_wire_text(text), "the writer refused a text in wire form", line);
        return;
    }
    check(tt::is_wire_text(text) || all_digits(text), "the writer took a text not in wire form",
          line);
    const auto [back_event, back] = tt::parse_tt_message(built);
    const auto* k = back.find("k");
    const auto* after = back.find("after");
    check(back.size() == 2 && k != nullptr && *k == as_received(text) && after != nullptr &&
              *after == tt::ParamValue(1),
          "a text that the writer took does not read back as itself", line);
}

// Keys are words of printable ASCII without the separators of a parameter token.
std::string make_key(Recipe& recipe) {
    std::string key = recipe.bytes(12);
    for (auto& c : key) {
        if (c <= ' ' || c >= 0x7F || c == '=' || c == '"' || c == '\\') c = '_';
    }
    return key.empty() ? "k" : key;
}

// Texts in wire form, made from any plain bytes; a list item holds no comma, since the list
// syntax splits at every comma.
std::string make_text(Recipe& recipe, bool for_list) {
    std::string plain = recipe.bytes(40);
    for (auto& c : plain) {
        if (c == '\0' || (for_list && c == ',')) c = ';';
    }
    return tt::to_wire(plain);
}

void check_built_map(std::string_view data) {
    Recipe recipe(data);
    std::string event(1 + recipe.byte() % 8, 'e');
    for (auto& c : event)
        c = static_cast<char>('a' + recipe.byte() % 26);

    tt::ParamMap sent;
    for (int n = recipe.byte() % 8; n > 0; --n) {
        auto key = make_key(recipe);
        switch (recipe.byte() % 4) {
            case 0:
                sent.set(key, recipe.number());
                break;
            case 1:
                sent.set(key, static_cast<std::int64_t>(recipe.byte()));
                break;
            case 2:
                sent.set(key, make_text(recipe, false));
                break;
            default: {
                tt::List items;
                for (int i = recipe.byte() % 5; i > 0; --i) {
                    if (recipe.byte() % 2 == 0) {
                        items.emplace_back(recipe.number());
                    } else {
                        items.emplace_back(make_text(recipe, true));
                    }
                }
                sent.set(key, std::move(items));
            }
        }
    }

    tt::ParamMap expected;
    for (const auto& [key, value] : sent)
        expected.set(key, as_received(value));
    const auto line = tt::build_tt_message(event, sent);
    const auto [event_back, params_back] = tt::parse_tt_message(line);
    check(event_back == event, "a built event does not parse back", line);
    check(same_entries(params_back, expected), "a built map does not parse back", line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    check_received_line(input);
    check_text_stays_one_value(input);
    check_against_oracle(input);
    check_built_map(input);
    return 0;
}
