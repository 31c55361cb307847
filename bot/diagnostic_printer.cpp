/*
 * Keeps each kind of library diagnostic short with one Burst per kind, held in a vector indexed by
 * the kind's numeric value and grown on first use. print, tick and finish each hold one mutex for
 * their whole work. keepalive_stopped lines and their counts go to the error stream, every other
 * kind to the standard one.
 */
#include "diagnostic_printer.hpp"

#include <string>

#include "common/visible.hpp"

namespace heckler {
namespace {

std::string_view lines_of(tt::Diagnostic kind) {
    switch (kind) {
        case tt::Diagnostic::server_error:
            return "errors from the server";
        case tt::Diagnostic::undecodable_line:
            return "lines that could not be decoded";
        case tt::Diagnostic::overlong_line:
            return "lines too long to keep";
        case tt::Diagnostic::malformed_event:
            return "malformed events";
        default:
            // Kinds without wording of their own share this one in their count line.
            return "lines of the same kind";
    }
}

}  // namespace

Burst& DiagnosticPrinter::burst(tt::Diagnostic kind) {
    const auto at = static_cast<std::size_t>(kind);
    // The vector grows to hold the kind's index with default Bursts: the first diagnostic of value
    // 3 makes slots 0 to 3.
    if (at >= bursts_.size()) bursts_.resize(at + 1);
    return bursts_[at];
}

void DiagnosticPrinter::tell(tt::Diagnostic kind, std::size_t held_back) {
    if (held_back == 0) return;
    std::ostream& to = kind == tt::Diagnostic::keepalive_stopped ? err_ : out_;
    to << "... and " << grouped(held_back) << " more " << lines_of(kind) << " in the last minute"
       << std::endl;
}

void DiagnosticPrinter::print(tt::Diagnostic kind, std::string_view text, Clock::time_point now) {
    const std::lock_guard hold(lock_);
    const auto turn = burst(kind).admit(now);
    // The count of the kind's ended burst is told before its next line, which may then itself be
    // held back.
    tell(kind, turn.held_back);
    if (!turn.print) return;
    std::ostream& to = kind == tt::Diagnostic::keepalive_stopped ? err_ : out_;
    to << common::visible(text) << std::endl;
}

void DiagnosticPrinter::tick(Clock::time_point now) {
    const std::lock_guard hold(lock_);
    for (std::size_t k = 0; k < bursts_.size(); ++k) {
        // Slots of kinds never printed hold a count of 0, so tell writes nothing for them.
        tell(static_cast<tt::Diagnostic>(k), bursts_[k].due(now));
    }
}

void DiagnosticPrinter::finish() {
    const std::lock_guard hold(lock_);
    for (std::size_t k = 0; k < bursts_.size(); ++k) {
        tell(static_cast<tt::Diagnostic>(k), bursts_[k].finish());
    }
}

}  // namespace heckler
