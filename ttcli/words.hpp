// Splitting a line of `ttcli shell` into words as a POSIX shell does.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ttcli {

/// The words of `line`: blanks (spaces, tabs) separate them; in single quotes every character
/// is itself; in double quotes a backslash escapes only $ ` " \ and a line end; outside quotes
/// a backslash escapes any character; "" and '' make an empty word; a # that starts a word
/// starts a comment. Nothing (no words) when a quote is left open or a backslash ends the line.
std::optional<std::vector<std::string>> split_words(std::string_view line);

}  // namespace ttcli
