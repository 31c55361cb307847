// The line codec: protocol lines to and from an event name and a ParamMap.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tt/param.hpp"

namespace tt {

/// Parses one received line (with or without its CR LF) into its event name, exactly as on
/// the wire, and its parameters. Texts keep their wire form; no input makes it fail.
std::pair<std::string, ParamMap> parse_tt_message(std::string_view line);

/// The same, into `event` and `params`, whose storage it reuses: the event loop parses every
/// line into the same two, so that lines of one shape take no allocation.
void parse_tt_message(std::string_view line, std::string& event, ParamMap& params);

/// Builds the line for `event` and `params`, without a line end. Texts go out exactly as held.
std::string build_tt_message(std::string_view event, const ParamMap& params);

/// Splits a line at every space outside double quotes; a backslash escapes the character
/// after it. Always gives at least one token; tokens keep every character but the separators.
std::vector<std::string_view> split_quoted(std::string_view text);

/// Splits one parameter token at its first equals sign into key and raw value. A token
/// without an equals sign gives the whole token as key and an empty value.
std::pair<std::string_view, std::string_view> split_parts(std::string_view token);

/// Converts plain text to wire form: a double quote becomes \", a backslash \\, a line feed
/// \n and a carriage return \r. Use it for text that did not come from the server.
std::string to_wire(std::string_view plain);

/// Converts wire form back to plain text: the reverse of to_wire. Other escapes are kept.
std::string from_wire(std::string_view wire);

/// The most bytes of a text that a TeamTalk 5 server keeps: it cuts a longer text (a message's
/// content, say) to this many bytes of plain text, at a character boundary.
inline constexpr std::size_t MAX_TEXT_BYTES = 511;

/// How many bytes the plain text that `wire` stands for takes: each escape \" \\ \n \r is one.
std::size_t plain_size(std::string_view wire) noexcept;

/// The longest start of `wire` whose plain text takes at most `bytes` bytes. It ends at a
/// character boundary and never inside an escape, so it is itself a text in wire form.
std::string_view cut_text(std::string_view wire, std::size_t bytes) noexcept;

/// True when `bytes` is well-formed UTF-8 (no overlong forms, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

}  // namespace tt
