// Transcripts of the session against a server that speaks as the real one does: one test per
// file of tests/transcripts/ (see support/transcript.hpp for the format).
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/transcript.hpp"

namespace {

namespace fs = std::filesystem;

// The names of the transcripts, found when the tests are listed.
std::vector<std::string> transcript_files() {
    std::vector<std::string> files;
    std::error_code error;
    // The error_code overload of directory_iterator does not throw: a missing or unreadable folder
    // gives an empty list. This list is built while the tests are registered, and
    // TheFolderHoldsTranscripts then reports the empty list.
    for (const auto& entry : fs::directory_iterator(HECKLER_TRANSCRIPTS, error)) {
        // Only files ending in .transcript become tests; any other file in the folder is ignored.
        if (entry.path().extension() == ".transcript") {
            files.push_back(entry.path().filename().string());
        }
    }
    // Directory order is unspecified, so sorting keeps the test instances in the same order from
    // run to run.
    std::sort(files.begin(), files.end());
    return files;
}

class TranscriptTest : public testing::TestWithParam<std::string> {};

TEST_P(TranscriptTest, PlaysAsWritten) {
    // The parameter holds only the file name, so the test name stays short; the folder is joined
    // back on here.
    const fs::path file = fs::path(HECKLER_TRANSCRIPTS) / GetParam();
    // Each failure is reported on its own, at the transcript's path and at the line that differed,
    // so one run shows every difference. The cast is needed because the line is a size_t.
    for (const auto& failure : tt::test::run_transcript_file(file)) {
        ADD_FAILURE_AT(file.c_str(), static_cast<int>(failure.line)) << failure.message;
    }
}

// Test names may hold only letters, digits and underscores. The stem is used with every other
// character made '_', so "join-leave.transcript" becomes join_leave.
INSTANTIATE_TEST_SUITE_P(Transcripts, TranscriptTest, testing::ValuesIn(transcript_files()),
                         [](const testing::TestParamInfo<std::string>& file) {
                             std::string name = fs::path(file.param).stem().string();
                             std::replace_if(
                                 name.begin(), name.end(),
                                 [](char c) {
                                     // The cast to unsigned char keeps bytes above 127 from
                                     // reaching isalnum as negative values. Such bytes also become
                                     // '_'.
                                     return std::isalnum(static_cast<unsigned char>(c)) == 0;
                                 },
                                 '_');
                             return name;
                         });

// An empty or missing folder instantiates no PlaysAsWritten test and would pass silently; this
// test makes that case fail.
TEST(TranscriptFilesTest, TheFolderHoldsTranscripts) {
    EXPECT_FALSE(transcript_files().empty()) << "no .transcript file in " << HECKLER_TRANSCRIPTS;
}

// The player itself: a transcript that says something else than the session does fails, at
// the line that differs, and says what differed.
struct Wrong {
    const char* name;
    const char* steps;  // after the welcome and the login, from line 10 on
    std::size_t line;   // 0: the transcript holds
    const char* says;   // a part of the message
};

// A welcome and a login that the server accepts: lines 1 to 9 of every case below.
constexpr std::string_view WELCOMED = R"(recv teamtalk userid=2 usertimeout=60
send ping
call login nickname="bot" username="bot" password="pw" client="c" -> login
send login nickname="bot" username="bot" password="pw" clientname="c" protocol="5.6" version="1.0" id=1
recv begin id=1
recv accepted userid=2 nickname="bot" usertype=1
recv addchannel chanid=1 channel="/"
recv end id=1
done login
)";

TEST(TranscriptPlayerTest, ATranscriptThatDiffersFailsAtItsLine) {
    const std::vector<Wrong> cases = {
        {"a transcript that holds", R"(call join "/" -> j
send join chanid=1 password="" id=2
recv begin id=2
recv end id=2
done j)",
         0, ""},
        {"a wrong send", R"(call join "/" -> j
send join chanid=1 password="x" id=2
recv begin id=2
recv end id=2
done j)",
         11,
         "expected: send join chanid=1 password=\"x\" id=2\n"
         "  written:  send join chanid=1 password=\"\" id=2"},
        {"a line never written", "send ping", 10, "the session wrote nothing more"},
        {"a line written and not expected", "call leave\nat 1", 10, "written:  send leave"},
        {"a missing done", R"(call leave -> l
send leave id=2
recv begin id=2
recv end id=2
recv ok
done l)",
         13, "unexpected: done l events=[]"},
        {"a done that does not come", "call leave -> l\nsend leave id=2\ndone l", 12,
         "nothing happened\n  expected: done l"},
        {"another outcome", R"(call leave -> l
send leave id=2
recv begin id=2
recv error number=3002 message="Not in channel"
recv end id=2
done l)",
         15, R"(happened: refused l 3002 "Not in channel" events=[error])"},
        {"an unexpected diagnostic",
         "recv error number=1001 message=\"Command not recognized\"\nat 1", 10,
         R"(unexpected: diagnostic server_error "error (1001): Command not recognized")"},
        {"an event other than expected", "recv joined chanid=1\nevent Joined 2 \"/\"", 11,
         R"(happened: event Joined 1 "/")"},
        {"a handler without its outcome", "call leave -> l", 10,
         "the handler l has no outcome step"},
        {"a step that cannot be read", "frobnicate", 10, "no step frobnicate"},
        {"a call that cannot be read", R"(call join "/" "" "x")", 10,
         "join takes 2 arguments, not 3"},
        {"unexpected at the end", "call leave", 10, "at the end of the transcript"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto failures = tt::test::run_transcript(std::string(WELCOMED) + c.steps);
        if (c.line == 0) {
            // The streamed message is evaluated only when the expectation fails, so front() is
            // reached only when there is at least one failure.
            EXPECT_TRUE(failures.empty())
                << failures.front().line << ": " << failures.front().message;
            continue;
        }
        // ASSERT returns from the whole test, so after a wrong count the remaining cases are
        // skipped and failures[0] is never read from an empty vector.
        ASSERT_EQ(failures.size(), 1U);
        EXPECT_EQ(failures[0].line, c.line) << failures[0].message;
        // The check is a substring search, so `says` only needs to be a part of the message.
        EXPECT_NE(failures[0].message.find(c.says), std::string::npos) << failures[0].message;
    }
}

}  // namespace
