/*
 * Lays out tables by shown characters rather than bytes: characters() walks text with
 * common::utf8_step, cut_to() uses that count to shorten a cell, and print_table() copies the
 * header and rows, cuts cells on a terminal, measures each column, then writes every row padded to
 * those widths.
 */
#include "table.hpp"

#include <algorithm>

#include "common/utf8.hpp"

namespace ttcli {

namespace {

constexpr std::string_view ELLIPSIS = "\xE2\x80\xA6";  // U+2026

}  // namespace

std::size_t characters(std::string_view text) noexcept {
    std::size_t count = 0;
    while (!text.empty()) {
        text.remove_prefix(common::utf8_step(text).length);
        ++count;
    }
    return count;
}

std::string cut_to(std::string_view text, std::size_t width) {
    if (characters(text) <= width) return std::string(text);
    if (width == 0) return {};
    std::size_t bytes = 0;
    // Keeps width - 1 characters and gives the last place to the ellipsis, so "abcdef" cut to 3
    // becomes "ab…".
    for (std::size_t kept = 0; kept + 1 < width; ++kept) {
        bytes += common::utf8_step(text.substr(bytes)).length;
    }
    return std::string(text.substr(0, bytes)) + std::string(ELLIPSIS);
}

void print_table(std::ostream& out, const Table& table, bool terminal) {
    std::vector<std::vector<std::string>> lines;
    lines.reserve(table.rows.size() + 1);
    if (!table.header.empty()) lines.push_back(table.header);
    lines.insert(lines.end(), table.rows.begin(), table.rows.end());
    if (terminal) {
        for (auto& line : lines) {
            for (auto& cell : line) {
                cell = cut_to(cell, MAX_COLUMN_WIDTH);
            }
        }
    }
    std::vector<std::size_t> widths;
    for (const auto& line : lines) {
        widths.resize(std::max(widths.size(), line.size()));
        for (std::size_t i = 0; i < line.size(); ++i) {
            // A width only grows and never passes MAX_COLUMN_WIDTH, so clamp's low bound stays at
            // or under its high one; an uncut longer cell counts as 40.
            widths[i] = std::clamp(characters(line[i]), widths[i], MAX_COLUMN_WIDTH);
        }
    }
    std::string text;
    for (const auto& line : lines) {
        text.clear();
        for (std::size_t i = 0; i < line.size(); ++i) {
            text += line[i];
            if (i + 1 == line.size()) break;
            const std::size_t shown = characters(line[i]);
            // A cell showing 5 in a column of 8 gets 5 blanks; a cell as wide as its column or
            // wider still gets 2.
            text.append(shown < widths[i] ? widths[i] - shown + 2 : 2, ' ');
        }
        out << text << '\n';
    }
    out.flush();
}

}  // namespace ttcli
