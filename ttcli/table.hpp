// Tables for people: a header row and aligned columns, kept narrow on a terminal.
#pragma once

#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace ttcli {

/// The widest that a column is padded to, in characters; on a terminal a longer cell is cut
/// to it.
inline constexpr std::size_t MAX_COLUMN_WIDTH = 40;

/// Rows of cells under a header; every cell already safe to print (common::visible()).
struct Table {
    std::vector<std::string> header;
    std::vector<std::vector<std::string>> rows;
};

/// How many characters `text` shows: one per UTF-8 sequence or stray byte.
std::size_t characters(std::string_view text) noexcept;

/// `text` cut to at most `width` characters, the last of them "…" where something was cut.
std::string cut_to(std::string_view text, std::size_t width);

/// Writes the header (none where it is empty) and the rows, columns two blanks apart and padded to
/// the widest cell up to MAX_COLUMN_WIDTH, the last column unpadded. On a `terminal` a cell wider
/// than that is cut with "…"; elsewhere it is kept whole and pushes only its own row out of line.
void print_table(std::ostream& out, const Table& table, bool terminal);

}  // namespace ttcli
