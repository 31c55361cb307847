// LineWriter: writes one protocol line, parameter by parameter, in wire form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tt/param.hpp"

namespace tt {

/// Appends one line to a string: the event word, then ` key=value` for each parameter added,
/// each value written by its kind (a whole number in decimal, an all-digit text bare, any other
/// text between double quotes, a list in square brackets). Nothing is escaped or tested: texts
/// go out exactly as held, in wire form. No line end is written. build_tt_message() and every
/// client command write their lines through it.
class LineWriter {
  public:
    /// Appends `event` to `out`; the parameters follow it there.
    LineWriter(std::string& out, std::string_view event) : out_(out) { out_ += event; }

    LineWriter& add(std::string_view key, const ParamValue& value);
    LineWriter& add(std::string_view key, std::string_view text);
    LineWriter& add(std::string_view key, const char* text) {
        return add(key, std::string_view(text));
    }
    LineWriter& add(std::string_view key, std::int64_t number);
    LineWriter& add(std::string_view key, const List& list);

    /// Adds `id` under the key "id" when it is not empty (zero, an empty text or list).
    LineWriter& add_id(const ParamValue& id) { return id.empty() ? *this : add("id", id); }

    /// Appends a value alone, as it would follow a key's equals sign.
    static void append_value(std::string& out, const ParamValue& value);
    static void append_text(std::string& out, std::string_view text);
    static void append_number(std::string& out, std::int64_t number);
    static void append_list(std::string& out, const List& list);

  private:
    void start(std::string_view key);

    std::string& out_;
};

}  // namespace tt
