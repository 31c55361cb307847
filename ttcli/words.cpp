/*
 * Splits a line in one pass: `word` gathers the characters of the current word and `in_word`
 * records that one has begun, so quotes around nothing still give an empty word; an open quote or
 * a final backslash returns nothing instead of a partial list.
 */
#include "words.hpp"

namespace ttcli {

std::optional<std::vector<std::string>> split_words(std::string_view line) {
    std::vector<std::string> words;
    std::string word;
    bool in_word = false;  // a word has begun, possibly empty ("")
    for (std::size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        if (c == ' ' || c == '\t') {
            if (in_word) words.push_back(std::move(word));
            word.clear();
            in_word = false;
        } else if (c == '#' && !in_word) {
            break;
        } else if (c == '\\') {
            if (i + 1 == line.size()) return std::nullopt;
            word += line[++i];
            in_word = true;
        } else if (c == '\'') {
            const std::size_t end = line.find('\'', i + 1);
            if (end == std::string_view::npos) return std::nullopt;
            word += line.substr(i + 1, end - i - 1);
            // Jumps to the closing quote; the loop's ++i then steps past it.
            i = end;
            in_word = true;
        } else if (c == '"') {
            bool closed = false;
            for (++i; i < line.size(); ++i) {
                const char d = line[i];
                if (d == '"') {
                    closed = true;
                    break;
                }
                if (d == '\\' && i + 1 < line.size() &&
                    std::string_view("$`\"\\\n").find(line[i + 1]) != std::string_view::npos) {
                    word += line[++i];
                } else {
                    word += d;
                }
            }
            if (!closed) return std::nullopt;
            in_word = true;
        } else {
            word += c;
            in_word = true;
        }
    }
    if (in_word) words.push_back(std::move(word));
    return words;
}

}  // namespace ttcli
