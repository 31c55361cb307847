// The diagnostic handler that a program gets unless it sets its own (the one place where the
// library writes to the process's standard streams), and the excerpts of server text that
// diagnostics quote.
#include "tt/diagnostics.hpp"

#include <iostream>
#include <string>

namespace tt {

std::string quoted(std::string_view text) {
    if (text.size() <= MAX_QUOTED_BYTES) return std::string(text);
    // A UTF-8 character is never split: the cut moves back over up to three continuation
    // bytes to where the character begins. Bytes that are not UTF-8 may be cut anywhere.
    std::size_t cut = MAX_QUOTED_BYTES;
    for (int back = 0; back < 3 && (static_cast<unsigned char>(text[cut]) & 0xC0U) == 0x80U;
         ++back) {
        --cut;
    }
    return std::string(text.substr(0, cut)) + "... [cut from " + std::to_string(text.size()) +
           " bytes]";
}

void print_diagnostic(Diagnostic kind, std::string_view text) {
    std::ostream& out = kind == Diagnostic::keepalive_stopped ? std::cerr : std::cout;
    // One write for the line, so that lines that threads print at once do not mix.
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    out << line << std::flush;
}

}  // namespace tt
