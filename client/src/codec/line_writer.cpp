#include "tt/line_writer.hpp"

#include <charconv>
#include <iterator>

#include "wire.hpp"

namespace tt {

void LineWriter::start(std::string_view key) {
    out_ += ' ';
    out_ += key;
    out_ += '=';
}

LineWriter& LineWriter::add(std::string_view key, const ParamValue& value) {
    start(key);
    append_value(out_, value);
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, std::string_view text) {
    start(key);
    append_text(out_, text);
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, std::int64_t number) {
    start(key);
    append_number(out_, number);
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, const List& list) {
    start(key);
    append_list(out_, list);
    return *this;
}

void LineWriter::append_number(std::string& out, std::int64_t number) {
    char digits[24];
    const auto [end, ec] = std::to_chars(std::begin(digits), std::end(digits), number);
    out.append(digits, end);
}

void LineWriter::append_text(std::string& out, std::string_view text) {
    if (detail::all_digits(text)) {
        out += text;
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void LineWriter::append_list(std::string& out, const List& list) {
    out += '[';
    bool first = true;
    for (const auto& item : list) {
        if (!first) out += ',';
        first = false;
        if (const auto* number = std::get_if<std::int64_t>(&item)) {
            append_number(out, *number);
        } else {
            append_text(out, std::get<std::string>(item));
        }
    }
    out += ']';
}

void LineWriter::append_value(std::string& out, const ParamValue& value) {
    if (const auto* number = value.if_int()) {
        append_number(out, *number);
    } else if (const auto* text = value.if_text()) {
        append_text(out, *text);
    } else {
        append_list(out, *value.if_list());
    }
}

}  // namespace tt
