// The data connection of a channel file, driven by hand: what goes out when, and how each
// way of ending ends it.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "core/transfer.hpp"

namespace {

using tt::Reply;
using tt::Sink;
using tt::Source;
using tt::detail::Clock;
using tt::detail::Transfer;

// A fixed moment. Every call below passes its own time, so no result depends on the real clock.
const auto T0 = Clock::time_point{} + std::chrono::hours(1);
// The server greeting; the transfer writes nothing before it has read this line.
constexpr std::string_view WELCOME =
    "teamtalk userid=5 servername=\"tt5test\" maxusers=1000 maxiplogins=0 usertimeout=60 "
    "protocol=\"5.14\"\r\n";

// Byte i is 'a' + (i*7)%26, so bytes 0, 1 and 2 are 'a', 'h' and 'o', and the sequence repeats
// every 26 bytes. Lost, doubled or reordered chunks therefore change the result.
std::string pattern(std::size_t n) {
    std::string bytes(n, '\0');
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<char>('a' + (i * 7) % 26);
    return bytes;
}

// A source over `bytes` that hands out at most `most` bytes a call.
Source source_of(const std::string& bytes, std::size_t most, std::int64_t size = -1) {
    // The read position is shared through shared_ptr so every copy of the lambda held by the
    // Source advances the same counter. `bytes` is captured by reference and must outlive the
    // source.
    auto at = std::make_shared<std::size_t>(0);
    return Source::chunks(
        [&bytes, most, at](std::span<char> into) {
            // Once *at reaches bytes.size() this returns 0. With an announced size larger than
            // bytes, that is where the source ends early.
            const auto n = std::min({into.size(), most, bytes.size() - *at});
            std::copy_n(bytes.data() + *at, n, into.data());
            *at += n;
            return n;
        },
        size < 0 ? static_cast<std::int64_t>(bytes.size()) : size);
}

// Everything that the transfer writes now, taken in pieces of at most `most` bytes.
std::string drain(Transfer& transfer, std::size_t most = SIZE_MAX, Clock::time_point now = T0) {
    std::string written;
    // Each pass takes at most `most` bytes of the pending output and reports only that count to
    // handle_written, like a socket that accepts part of a write. The loop stops when poll_output
    // has nothing left.
    for (auto out = transfer.poll_output(); !out.empty(); out = transfer.poll_output()) {
        const auto n = std::min(most, out.size());
        written.append(out.substr(0, n));
        transfer.handle_written(n, now);
    }
    return written;
}

// Feeds `bytes` in pieces of `piece` bytes.
void feed(Transfer& transfer, std::string_view bytes, std::size_t piece) {
    // Cutting the input into `piece`-byte parts checks that lines split across reads are still
    // parsed; every part arrives at T0.
    while (!bytes.empty()) {
        const auto n = std::min(piece, bytes.size());
        transfer.handle_input(bytes.substr(0, n), T0);
        bytes.remove_prefix(n);
    }
}

TEST(TransferTest, AnUploadWritesExactlyTheFileAfterTheAnswerHowEverTheBytesAreCut) {
    struct Case {
        std::size_t size;
        std::size_t source_piece;  // the most the source hands out a call
        std::size_t input_piece;   // how the server's lines are cut
        std::size_t write_piece;   // the most the socket takes a call
    };
    // For example, {26, 3, 1, 5} has the source hand out 3 bytes a call, the server's lines arrive
    // one byte at a time, and the socket takes 5 bytes a write. The other cases sit exactly at,
    // just over and at twice plus five of CHUNK_BYTES.
    const std::vector<Case> cases = {
        {26, 26, 1000, SIZE_MAX},
        {26, 3, 1, 5},
        {Transfer::CHUNK_BYTES, Transfer::CHUNK_BYTES, 7, SIZE_MAX},
        {2 * Transfer::CHUNK_BYTES + 5, 1000, 2, 4096},
        {Transfer::CHUNK_BYTES + 1, Transfer::CHUNK_BYTES * 4, 1000, 65535},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << "size " << c.size << ", source " << c.source_piece << ", input "
                     << c.input_piece << ", writes " << c.write_piece);
        const auto file = pattern(c.size);
        std::vector<std::int64_t> progress;
        Transfer transfer(
            7, "k3y", source_of(file, c.source_piece),
            [&](std::int64_t done, std::int64_t total) {
                EXPECT_EQ(total, static_cast<std::int64_t>(c.size));
                progress.push_back(done);
            },
            30.0);
        transfer.handle_open(T0);
        EXPECT_EQ(drain(transfer), "");  // nothing before the greeting
        feed(transfer, WELCOME, c.input_piece);
        EXPECT_EQ(drain(transfer, c.write_piece),
                  "sendfile transferid=7 filetxkey=\"k3y\" id=1\r\n");
        feed(transfer,
             "begin id=1\r\nfiledeliver filesize=" + std::to_string(c.size) +
                 " filename=\"f.bin\"\r\n",
             c.input_piece);
        // begin and filedeliver have arrived, but the file must not start before "end id=1" closes
        // the answer.
        EXPECT_EQ(drain(transfer), "");  // the answer has not ended
        feed(transfer, "end id=1\r\n", c.input_piece);
        // The whole file follows the answer, cut by write_piece, with no framing around it.
        EXPECT_EQ(drain(transfer, c.write_piece), file);
        EXPECT_FALSE(transfer.wants_output());
        EXPECT_FALSE(transfer.finished());  // not before the server confirms
        ASSERT_FALSE(progress.empty());
        EXPECT_EQ(progress.back(), static_cast<std::int64_t>(c.size));
        // Progress never goes down, and its last report equals the file size checked just above.
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        feed(transfer, "filecompleted\r\n", c.input_piece);
        ASSERT_TRUE(transfer.finished());
        EXPECT_TRUE(transfer.outcome().done()) << transfer.outcome().failure();
    }
}

TEST(TransferTest, ADownloadTakesExactlyTheAnnouncedBytesHowEverTheyAreCut) {
    for (const std::size_t size : {std::size_t{1}, std::size_t{26}, Transfer::CHUNK_BYTES + 3}) {
        for (const std::size_t piece : {std::size_t{1}, std::size_t{1000}, std::size_t{1} << 20}) {
            // Feeding the large file one byte a call is skipped; with 1-byte pieces only the 1-
            // and 26-byte files run.
            if (size > 1000 && piece == 1) continue;
            SCOPED_TRACE(testing::Message() << "size " << size << ", pieces of " << piece);
            const auto file = pattern(size);
            std::string got;
            bool committed = false;
            Transfer transfer(
                3, "key",
                Sink::chunks([&](std::string_view b) { got += b; }, [&] { committed = true; }), {},
                30.0);
            transfer.handle_open(T0);
            feed(transfer, WELCOME, piece);
            EXPECT_EQ(drain(transfer), "recvfile transferid=3 filetxkey=\"key\" id=1\r\n");
            feed(transfer,
                 "begin id=1\r\nfileready transferid=3 filesize=" + std::to_string(size) +
                     "\r\nend id=1\r\n",
                 piece);
            // After the answer with fileready and its size, the download asks for the bytes under
            // the next id, 2.
            EXPECT_EQ(drain(transfer), "filedeliver id=2\r\n");
            EXPECT_EQ(transfer.total(), static_cast<std::int64_t>(size));
            // What follows the file is no part of it.
            feed(transfer, file + "begin id=2\r\nend id=2\r\n", piece);
            ASSERT_TRUE(transfer.finished());
            EXPECT_TRUE(transfer.outcome().done()) << transfer.outcome().failure();
            // The sink's commit runs only after every announced byte has arrived.
            EXPECT_TRUE(committed);
            EXPECT_EQ(got, file);
        }
    }
}

// How a transfer ends when something goes wrong: the server's input after the greeting, and
// whether the connection then ends.
TEST(TransferTest, EveryFailureEndsItOnceWithTheReason) {
    struct Case {
        const char* name;
        bool upload;
        std::string answer;  // after the greeting
        bool close;          // the server closes the connection afterwards
        Reply::Status status;
        std::string reason;  // a part of the reason, or the server's message
    };
    // For example, "short download" announces filesize=6, delivers "abc" and closes, which ends as
    // lost "after 3 of 6 bytes". "another size" is an upload of 6 bytes to a server that expects
    // 9.
    const std::vector<Case> cases = {
        {"refused upload", true,
         "begin id=1\r\nerror number=3012 message=\"File already exists\"\r\nend id=1\r\n", false,
         Reply::Status::refused, "File already exists"},
        {"unknown transfer, no frame", false,
         "error number=3008 message=\"File transfer not found\"\r\n", false, Reply::Status::refused,
         "File transfer not found"},
        {"another size", true,
         "begin id=1\r\nfiledeliver filesize=9 filename=\"f\"\r\nend id=1\r\n", false,
         Reply::Status::lost, "expects 9 bytes"},
        {"no size", false, "begin id=1\r\nend id=1\r\n", false, Reply::Status::lost,
         "without the file's size"},
        {"closed before the answer", true, "begin id=1\r\n", true, Reply::Status::lost,
         "before it answered"},
        {"short download", false,
         "begin id=1\r\nfileready transferid=1 filesize=6\r\nend id=1\r\nabc", true,
         Reply::Status::lost, "after 3 of 6 bytes"},
        {"upload never confirmed", true,
         "begin id=1\r\nfiledeliver filesize=6 filename=\"f\"\r\nend id=1\r\n", true,
         Reply::Status::lost, "before it confirmed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto file = pattern(6);
        std::string got;
        bool committed = false;
        auto transfer = c.upload ? Transfer(1, "k", source_of(file, 6), {}, 30.0)
                                 : Transfer(1, "k",
                                            Sink::chunks([&](std::string_view b) { got += b; },
                                                         [&] { committed = true; }),
                                            {}, 30.0);
        transfer.handle_open(T0);
        transfer.handle_input(WELCOME, T0);
        drain(transfer);
        transfer.handle_input(c.answer, T0);
        drain(transfer);
        // Only cases where the server ends the connection call handle_input_end. The others must
        // already have ended from the input alone.
        if (c.close) transfer.handle_input_end(T0);
        ASSERT_TRUE(transfer.finished());
        EXPECT_EQ(transfer.outcome().status, c.status);
        const auto why = transfer.outcome().failure();
        EXPECT_NE(why.find(c.reason), std::string::npos) << why;
        // No failure may commit the sink, so a partial download is never kept.
        EXPECT_FALSE(committed);
        // Once ended it stays so, and nothing more goes out.
        transfer.handle_input("filecompleted\r\n", T0);
        EXPECT_EQ(transfer.outcome().status, c.status);
        EXPECT_TRUE(transfer.poll_output().empty());
    }
}

TEST(TransferTest, ASourceThatEndsEarlyOrFailsFailsTheUpload) {
    const auto file = pattern(10);
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "ends early");
        // Either the source throws on its first read of an announced 10 bytes, or it announces 20
        // bytes but holds 10, handed out 4 at a time.
        auto source =
            throws
                ? Source::chunks(
                      [](std::span<char>) -> std::size_t { throw std::runtime_error("disk gone"); },
                      10)
                : source_of(file, 4, 20);
        Transfer transfer(1, "k", std::move(source), {}, 30.0);
        transfer.handle_open(T0);
        transfer.handle_input(WELCOME, T0);
        drain(transfer);
        transfer.handle_input(
            "begin id=1\r\nfiledeliver filesize=" + std::string(throws ? "10" : "20") +
                " filename=\"f\"\r\nend id=1\r\n",
            T0);
        const auto written = drain(transfer);
        ASSERT_TRUE(transfer.finished());
        EXPECT_TRUE(transfer.outcome().lost());
        EXPECT_NE(transfer.outcome().reason.find(throws ? "disk gone" : "ended after 10 of 20"),
                  std::string::npos)
            << transfer.outcome().reason;
        // A throwing source writes nothing. The early end has already sent its 10 bytes before the
        // read returned 0.
        EXPECT_EQ(written, throws ? "" : file);
    }
}

TEST(TransferTest, ATransferWithoutProgressForItsTimeLimitStalls) {
    std::string got;
    Transfer transfer(1, "k", Sink::chunks([&](std::string_view b) { got += b; }), {}, 2.0);
    transfer.handle_open(T0);
    // With a 2-second limit, the first deadline counts from opening.
    ASSERT_EQ(transfer.poll_timeout(), T0 + std::chrono::seconds(2));
    transfer.handle_input(WELCOME, T0 + std::chrono::seconds(1));
    drain(transfer, SIZE_MAX, T0 + std::chrono::seconds(1));
    // The 4 bytes "abcd" arriving at 2 s move the deadline to 4 s. "ef" at 3 s moves it to 5 s, so
    // 3.9 s and 4.9 s pass, and 5 s stalls the transfer at 6 of 10 bytes.
    transfer.handle_input("begin id=1\r\nfileready transferid=1 filesize=10\r\nend id=1\r\nabcd",
                          T0 + std::chrono::seconds(2));
    drain(transfer, SIZE_MAX, T0 + std::chrono::seconds(2));
    // Each byte that moves puts the limit off.
    transfer.handle_timeout(T0 + std::chrono::milliseconds(3900));
    EXPECT_FALSE(transfer.finished());
    transfer.handle_input("ef", T0 + std::chrono::seconds(3));
    transfer.handle_timeout(T0 + std::chrono::milliseconds(4900));
    EXPECT_FALSE(transfer.finished());
    transfer.handle_timeout(T0 + std::chrono::seconds(5));
    ASSERT_TRUE(transfer.finished());
    EXPECT_TRUE(transfer.outcome().lost());
    EXPECT_NE(transfer.outcome().reason.find("stalled"), std::string::npos);
    EXPECT_NE(transfer.outcome().reason.find("after 6 of 10 bytes"), std::string::npos)
        << transfer.outcome().reason;
    // A finished transfer has no deadline left to wait for.
    EXPECT_FALSE(transfer.poll_timeout());
}

TEST(TransferTest, FileNamesThatCouldBePathsAreRefused) {
    // Refused names are empty ones, names with a slash, ".", "..", ".." between backslashes, tab,
    // newline and DEL.
    for (const std::string_view name :
         {"", "a/b", "/abs", "..", ".", "..\\up", "x\\..\\y", "tab\there", "nl\n", "del\x7f"}) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(tt::file_name_problem(name));
    }
    // 256 bytes is refused while 255 is accepted, so the limit is 255 bytes.
    EXPECT_TRUE(tt::file_name_problem(std::string(256, 'x')));
    for (const std::string_view name :
         {"a.txt", "notes..txt", "...", "back\\slash.txt", "q\"uote", "\xc3\xbcn\xc3\xaf.txt"}) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(tt::file_name_problem(name));
    }
    EXPECT_FALSE(tt::file_name_problem(std::string(255, 'x')));
}

TEST(TransferTest, KeysAreRandomHex) {
    const auto a = tt::detail::random_transfer_key();
    const auto b = tt::detail::random_transfer_key();
    // A key is 32 lowercase hex characters. Two calls are expected to differ, which holds with
    // near certainty for random keys.
    EXPECT_EQ(a.size(), 32U);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

}  // namespace
