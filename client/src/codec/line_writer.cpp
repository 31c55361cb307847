#include "tt/line_writer.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>

#include "wire.hpp"

namespace tt {

void LineWriter::start(std::string_view key) {
    out_ += ' ';
    out_ += key;
    out_ += '=';
}

namespace {

// " key=" and a whole number, or the opening quote of a text, put together on the stack so
// that the line grows by one append: most keys are a few bytes, and so are most numbers.
class Piece {
  public:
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

LineWriter& LineWriter::add(std::string_view key, const ParamValue& value) {
    if (const auto* number = value.if_int()) return add(key, *number);
    if (const auto* text = value.if_text()) return add(key, std::string_view(*text));
    start(key);
    append_list(out_, *value.if_list());
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, std::string_view text) {
    if (key.size() > Piece::KEY_ROOM || detail::all_digits(text)) {
        start(key);
        append_text(out_, text);
        return *this;
    }
    Piece piece(key);
    piece.quote();
    piece.append_to(out_);
    out_ += text;
    out_ += '"';
    return *this;
}

LineWriter& LineWriter::add(std::string_view key, std::int64_t number) {
    if (key.size() > Piece::KEY_ROOM) {
        start(key);
        append_number(out_, number);
        return *this;
    }
    Piece piece(key);
    piece.number(number);
    piece.append_to(out_);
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
