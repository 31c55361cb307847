// The bot's diagnostic lines: made safe for a terminal, and a burst kept to a few lines and a
// count. Times are given, not waited for.
#include "diagnostic_printer.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <sstream>
#include <string>

namespace {

using heckler::DiagnosticPrinter;
using tt::Diagnostic;
using namespace std::chrono_literals;

// Each test gets its own printer, writing to two string streams in place of the terminal. Members
// are built in declaration order, so both streams exist before `printer_` takes them. `t0_` is
// read once and every time in a test is an offset from it, so nothing depends on how long the test
// runs.
class DiagnosticPrinterTest : public testing::Test {
  protected:
    // The lines printed on standard output since the last call.
    std::string out() { return take(out_); }
    // The lines printed on standard error since the last call.
    std::string err() { return take(err_); }

    // Hands back what the stream holds and empties it, so each check sees only what was printed
    // after the one before it.
    static std::string take(std::ostringstream& stream) {
        std::string text = stream.str();
        stream.str("");
        return text;
    }

    const DiagnosticPrinter::Clock::time_point t0_ = DiagnosticPrinter::Clock::now();
    std::ostringstream out_;
    std::ostringstream err_;
    DiagnosticPrinter printer_{out_, err_};
};

TEST_F(DiagnosticPrinterTest, ServerTextIsMadeSafeAndGoesToItsStream) {
    // The escape byte comes out as `\e` and the bell as `\a`, so server text cannot drive the
    // terminal. Server errors go to standard output and a stopped keep-alive to standard error.
    printer_.print(Diagnostic::server_error, "error (1): \x1b[2J\a", t0_);
    printer_.print(Diagnostic::keepalive_stopped, "keep-alive stopped: gone", t0_);
    EXPECT_EQ(out(), "error (1): \\e[2J\\a\n");
    EXPECT_EQ(err(), "keep-alive stopped: gone\n");
}

TEST_F(DiagnosticPrinterTest, ABurstPrintsTenLinesAndCountsTheRestOnceItsMinuteIsOver) {
    for (int n = 0; n < 4221; ++n)
        printer_.print(Diagnostic::undecodable_line, "failed to decode line: " + std::to_string(n),
                       t0_ + n * 10ms);
    std::string ten;
    for (int n = 0; n < 10; ++n)
        ten += "failed to decode line: " + std::to_string(n) + "\n";
    EXPECT_EQ(out(), ten);
    printer_.tick(t0_ + 59s);
    EXPECT_EQ(out(), "");
    // The count comes out when the minute from the burst's start is over, not before, with a
    // thousands separator.
    printer_.tick(t0_ + 60s);
    EXPECT_EQ(out(), "... and 4,211 more lines that could not be decoded in the last minute\n");
    // With nothing left counted, a later tick prints nothing.
    printer_.tick(t0_ + 200s);
    EXPECT_EQ(out(), "");
    // The next line starts a new burst, and is printed.
    printer_.print(Diagnostic::undecodable_line, "failed to decode line: again", t0_ + 201s);
    EXPECT_EQ(out(), "failed to decode line: again\n");
}

TEST_F(DiagnosticPrinterTest, KindsCountApartAndALineAfterTheMinuteTellsTheCountFirst) {
    // Each kind has its own budget of ten lines, so 12 of each leaves 2 of each counted.
    for (int n = 0; n < 12; ++n) {
        printer_.print(Diagnostic::undecodable_line, "u", t0_);
        printer_.print(Diagnostic::server_error, "e", t0_);
    }
    // Drops the twenty lines already printed.
    out();
    // Printing after the minute reports that kind's count before the line itself. The other kind's
    // count is left for `finish()`.
    printer_.print(Diagnostic::server_error, "e", t0_ + 61s);
    EXPECT_EQ(out(), "... and 2 more errors from the server in the last minute\ne\n");
    printer_.finish();
    EXPECT_EQ(out(), "... and 2 more lines that could not be decoded in the last minute\n");
    // A second `finish()` has nothing left to report.
    printer_.finish();
    EXPECT_EQ(out(), "");
}

}  // namespace
