/*
 * Writes JSON text: json_string quotes and escapes a string, and JsonLine builds an object in
 * `body_`, which starts as "{" and only gets its closing brace from str(). Each adder writes the
 * separator and key through key(), then the value. append() and object() combine built objects.
 */
#include "json.hpp"

#include <array>
#include <string>
#include <variant>

#include "common/utf8.hpp"
#include "common/visible.hpp"
#include "tt/codec.hpp"

namespace ttcli {

namespace {

// A character of the Basic Multilingual Plane as a JSON escape, \uXXXX.
void append_u(std::string& out, char32_t code_point) {
    static constexpr std::array<char, 16> HEX{'0', '1', '2', '3', '4', '5', '6', '7',
                                              '8', '9', 'a', 'b', 'c', 'd', 'e', 'f'};
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) {
        out += HEX[(code_point >> static_cast<unsigned>(shift)) & 0xFU];
    }
}

}  // namespace

std::string json_string(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80) {
            // Non-ASCII bytes are read as one UTF-8 sequence: an invalid one becomes U+FFFD, one
            // that steers_terminal marks is escaped, any other is copied. In each case the step's
            // length in bytes is skipped.
            const common::Utf8Step step = common::utf8_step(text.substr(i));
            if (!step.valid) {
                out += "\xEF\xBF\xBD";  // U+FFFD
            } else if (common::steers_terminal(step.code_point)) {
                append_u(out, step.code_point);
            } else {
                out += text.substr(i, step.length);
            }
            i += step.length;
            continue;
        }
        switch (c) {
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
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20 || c == 0x7F) {
                    append_u(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
        ++i;
    }
    out += '"';
    return out;
}

void JsonLine::key(std::string_view key) {
    // `body_` longer than "{" means a key is already there, so a comma goes first.
    if (body_.size() > 1) body_ += ", ";
    body_ += json_string(key);
    body_ += ": ";
}

JsonLine& JsonLine::text(std::string_view key, std::string_view value) {
    this->key(key);
    body_ += json_string(value);
    return *this;
}

JsonLine& JsonLine::number(std::string_view key, std::int64_t value) {
    this->key(key);
    body_ += std::to_string(value);
    return *this;
}

JsonLine& JsonLine::null(std::string_view key) {
    this->key(key);
    body_ += "null";
    return *this;
}

JsonLine& JsonLine::boolean(std::string_view key, bool value) {
    this->key(key);
    body_ += value ? "true" : "false";
    return *this;
}

JsonLine& JsonLine::numbers(std::string_view key, const std::vector<std::int64_t>& values) {
    this->key(key);
    body_ += '[';
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (i > 0) body_ += ", ";
        body_ += std::to_string(values[i]);
    }
    body_ += ']';
    return *this;
}

JsonLine& JsonLine::object(std::string_view key, const JsonLine& value) {
    this->key(key);
    // str() closes the nested object with its brace.
    body_ += value.str();
    return *this;
}

JsonLine& JsonLine::append(const JsonLine& other) {
    if (other.body_.size() <= 1) return *this;
    if (body_.size() > 1) body_ += ", ";
    // Copies from offset 1, which leaves out `other`'s "{": {"a": 1 and {"b": 2 give {"a": 1, "b":
    // 2. An object with no keys adds nothing.
    body_.append(other.body_, 1);
    return *this;
}

JsonLine& JsonLine::value(std::string_view key, const tt::ParamValue& value) {
    // A number or a text is written as usual; any other value is read as a list of numbers and
    // texts, with each text decoded and quoted.
    if (const auto* number = value.if_int()) return this->number(key, *number);
    if (const auto* text = value.if_text()) return this->text(key, tt::from_wire(*text));
    this->key(key);
    body_ += '[';
    bool first = true;
    for (const tt::ListItem& item : value.as_list()) {
        if (!first) body_ += ", ";
        first = false;
        if (const auto* number = std::get_if<std::int64_t>(&item)) {
            body_ += std::to_string(*number);
        } else {
            body_ += json_string(tt::from_wire(std::get<std::string>(item)));
        }
    }
    body_ += ']';
    return *this;
}

}  // namespace ttcli
