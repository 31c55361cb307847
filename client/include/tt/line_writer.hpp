// LineWriter: writes one protocol line, parameter by parameter, in wire form.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "tt/param.hpp"
#include "tt/text.hpp"

namespace tt {

/// @addtogroup codec
/// @{

namespace detail {
// Writes `event` and `params` as held, unchecked: a line rebuilt from what was received, for
// reading, never for sending (codec/wire.hpp).
void write_as_held(std::string& out, std::string_view event, const ParamMap& params);
}  // namespace detail

/// Appends one line to a string: the event word, then ` key=value` for each parameter added,
/// each value written by its kind (a whole number in decimal, an all-digit text bare, any other
/// text between double quotes, a list in square brackets). No line end is written.
/// build_tt_message() and every client command write their lines through it.
///
/// Nothing that it is given shapes the line except as the one value it is: it throws
/// ArgumentError for a text in wire form that is not valid wire form (is_wire_text()), for a
/// key or event that is no single word (printable ASCII without `"`, `=` or `\`), and for a
/// list text that holds a comma. What it appended before that stays in `out`: a caller that
/// catches the error discards the line.
class LineWriter {
  public:
    /// Appends `event` to `out`; the parameters follow it there.
    LineWriter(std::string& out, std::string_view event);

    /// Appends ` key=value`, the value written by its kind.
    LineWriter& add(std::string_view key, const ParamValue& value);
    /// A text in wire form, or Plain text, which is escaped as it is written.
    ///@{
    LineWriter& add(std::string_view key, Text text);
    LineWriter& add(std::string_view key, std::string_view text) { return add(key, Text(text)); }
    LineWriter& add(std::string_view key, const std::string& text) { return add(key, Text(text)); }
    LineWriter& add(std::string_view key, const char* text) { return add(key, Text(text)); }
    ///@}
    /// A whole number, in decimal.
    LineWriter& add(std::string_view key, std::int64_t number);
    /// A list, in square brackets.
    LineWriter& add(std::string_view key, const List& list);

    /// Adds `id` under the key "id" when it is not empty (zero, an empty text or list).
    LineWriter& add_id(const ParamValue& id) { return id.empty() ? *this : add("id", id); }

  private:
    /// @cond
    // A line rebuilt from parameters that were received, written as held and never sent.
    friend void detail::write_as_held(std::string& out, std::string_view event,
                                      const ParamMap& params);
    /// @endcond
    struct AsHeld {};
    LineWriter(std::string& out, std::string_view event, AsHeld) : out_(out), checked_(false) {
        out_ += event;
    }

    void start(std::string_view key);

    std::string& out_;
    bool checked_ = true;
};

/// @}

}  // namespace tt
