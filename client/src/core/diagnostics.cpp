// The one place where the library writes to the process's standard streams: the diagnostic
// handler that a program gets unless it sets its own.
#include "tt/diagnostics.hpp"

#include <iostream>

namespace tt {

void print_diagnostic(Diagnostic kind, std::string_view text) {
    std::ostream& out = kind == Diagnostic::keepalive_stopped ? std::cerr : std::cout;
    out << text << std::endl;
}

}  // namespace tt
