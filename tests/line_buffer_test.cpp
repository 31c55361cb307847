/*
 * Tests for LineBuffer. Bytes go in through append() or through prepare() and commit().
 * next_line() then hands out each complete line that ends in CR LF. When no whole line is held it
 * reports incomplete, and it reports overflow once for each line longer than MAX_LINE_BYTES,
 * dropping that line whole. The frame() helper drains next_line() after every piece, so any split
 * of one stream must give the same lines. Other tests check that reads ending mid-line reuse the
 * same storage, and check the line_length(), take() and take_all() path.
 */
#include "transport/line_buffer.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using tt::detail::LineBuffer;
using tt::detail::MAX_LINE_BYTES;

// The lines handed out, in order, and how many overflow results came between them.
struct Framed {
    std::vector<std::string> lines;
    int overflows = 0;
};

// Everything that next_line() hands out after each piece of `pieces` is appended.
Framed frame(const std::vector<std::string>& pieces) {
    // One buffer serves all the pieces, so a line split across pieces is joined before it is
    // handed out.
    LineBuffer buffer;
    Framed out;
    for (const auto& piece : pieces) {
        buffer.append(piece);
        // Draining stops only on incomplete. An overflow does not stop it, so lines that follow a
        // dropped one in the same piece are still read.
        for (;;) {
            std::string_view line;
            const auto next = buffer.next_line(line);
            if (next == LineBuffer::Next::incomplete) break;
            if (next == LineBuffer::Next::overflow) {
                ++out.overflows;
            } else {
                out.lines.emplace_back(line);
            }
        }
    }
    return out;
}

// A lone CR or LF is part of a line; only CR LF ends one.
const std::string STREAM = "a\r\n\r\nbc\rd\ne\r\n\n\r\r\nlast=\"x y\"\r\n";
// "bc\rd\ne\r\n" stays one line because a lone CR and a lone LF do not end a line. "\n\r\r\n" is
// LF, CR, then the CR LF that ends it.
const std::vector<std::string> STREAM_LINES = {"a\r\n", "\r\n", "bc\rd\ne\r\n", "\n\r\r\n",
                                               "last=\"x y\"\r\n"};

TEST(LineBufferTest, SplitAtEveryOffsetGivesTheSameLines) {
    // Cuts run from 0 to the full size inclusive, so the test covers an empty first or last piece
    // and a cut between the CR and LF of every line.
    for (std::size_t cut = 0; cut <= STREAM.size(); ++cut) {
        SCOPED_TRACE("cut at " + std::to_string(cut));
        const auto framed = frame({STREAM.substr(0, cut), STREAM.substr(cut)});
        EXPECT_EQ(framed.lines, STREAM_LINES);
        EXPECT_EQ(framed.overflows, 0);
    }
}

TEST(LineBufferTest, ByteByByteGivesTheSameLines) {
    std::vector<std::string> bytes;
    for (const char c : STREAM)
        bytes.emplace_back(1, c);
    EXPECT_EQ(frame(bytes).lines, STREAM_LINES);
}

TEST(LineBufferTest, UnevenChunksAcrossGrowthAndCompaction) {
    // Lines of many lengths in chunks of many sizes move and grow the storage repeatedly.
    std::string stream;
    std::vector<std::string> expected;
    // The padding is i*37 % 5000 x's, from 0 to 4999 bytes. For example, i = 200 gives 7400 % 5000
    // = 2400.
    for (std::size_t i = 0; i < 3000; ++i) {
        std::string line = "line " + std::to_string(i) + " " + std::string(i * 37 % 5000, 'x');
        line += "\r\n";
        stream += line;
        expected.push_back(line);
    }
    std::vector<std::string> pieces;
    for (std::size_t at = 0, i = 0; at < stream.size(); ++i) {
        // Piece sizes run from 1 to 70000 bytes: i = 0 gives 1, i = 1 gives 7920. substr()
        // shortens the final piece.
        const std::size_t size = 1 + i * 7919 % 70000;
        pieces.push_back(stream.substr(at, size));
        at += size;
    }
    EXPECT_EQ(frame(pieces).lines, expected);
}

TEST(LineBufferTest, ReadsThatEndInTheMiddleOfALineTakeNoNewStorage) {
    // As a socket fills it: each read takes what arrived, which may end anywhere in a line.
    constexpr std::size_t CHUNK = 64 * 1024;
    const std::string line = "messagedeliver type=2 srcuserid=3 content=\"hi\"\r\n";
    LineBuffer buffer;
    std::size_t capacity = 0;
    std::size_t lines = 0;
    // Each round writes arrived % CHUNK bytes, capped by the room that prepare() gives. arrived
    // grows by 4099, so the amount lands at ever different offsets within a line.
    for (std::size_t arrived = 1; arrived < 3 * CHUNK; arrived += 4099) {
        const auto room = buffer.prepare(CHUNK);
        if (capacity == 0) capacity = buffer.capacity();
        std::size_t n = 0;
        // Every whole line has already been taken, so buffer.size() is the length of the held
        // partial line, and indexing from it continues the repeated line where it stopped.
        for (; n < std::min(arrived % CHUNK, room.size()); ++n)
            room[n] = line[(buffer.size() + n) % line.size()];
        buffer.commit(n);
        for (std::string_view taken; buffer.next_line(taken) == LineBuffer::Next::line;) {
            ASSERT_EQ(taken, line);
            ++lines;
        }
        // The capacity seen after the first prepare() must hold for every round. Keeping a partial
        // line and asking again for CHUNK must not grow the storage.
        EXPECT_EQ(buffer.capacity(), capacity) << "after " << lines << " lines";
    }
    EXPECT_GT(lines, 1000U);
}

TEST(LineBufferTest, LineLengthAndTakeLeaveTheRestBuffered) {
    LineBuffer buffer;
    buffer.append("one\r\ntw");
    // line_length() counts the first complete line with its CR LF, here 5. It is 0 while only "tw"
    // or "two\r" is held.
    ASSERT_EQ(buffer.line_length(), 5U);
    EXPECT_EQ(buffer.take(5), "one\r\n");
    EXPECT_EQ(buffer.line_length(), 0U);
    buffer.append("o\r");
    EXPECT_EQ(buffer.line_length(), 0U);
    buffer.append("\n");
    EXPECT_EQ(buffer.line_length(), 5U);
    EXPECT_EQ(buffer.take_all(), "two\r\n");
    EXPECT_TRUE(buffer.empty());
}

TEST(LineBufferTest, LinesLongerThanTheLimitAreDroppedWholeAndReportedOnce) {
    // at_limit is exactly MAX_LINE_BYTES long counting its CR LF, and over is one byte longer, so
    // the limit includes the line ending.
    const std::string at_limit = std::string(MAX_LINE_BYTES - 2, 'a') + "\r\n";
    const std::string over = std::string(MAX_LINE_BYTES - 1, 'b') + "\r\n";
    const std::string huge = std::string(3 * MAX_LINE_BYTES, 'c') + "\r\n";
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        std::vector<std::string> lines;
        int overflows;
    };
    const std::vector<Case> cases = {
        {"a line of exactly the limit passes", {at_limit, "next\r\n"}, {at_limit, "next\r\n"}, 0},
        {"one byte over, arriving whole", {over + "next\r\n"}, {"next\r\n"}, 1},
        {"one byte over, in two pieces",
         {over.substr(0, 1000), over.substr(1000) + "x\r\n"},
         {"x\r\n"},
         1},
        {"a huge line in 64 KiB pieces", {}, {"after\r\n"}, 1},
        // The CR that ends a dropped stretch may begin the CR LF that ends the line.
        {"CR LF split after the limit",
         {std::string(MAX_LINE_BYTES, 'd') + "\r", "\nafter\r\n"},
         {"after\r\n"},
         1},
        {"two long lines in a row", {over + over + "ok\r\n"}, {"ok\r\n"}, 2},
    };
    // Each case is copied so that the huge case can fill in its pieces below.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        // Empty pieces mark the huge case. Its stream of 3*MAX_LINE_BYTES + 2 + 7 bytes is fed in
        // 64 KiB slices.
        if (c.pieces.empty()) {
            const std::string stream = huge + "after\r\n";
            for (std::size_t at = 0; at < stream.size(); at += 65536) {
                c.pieces.push_back(stream.substr(at, 65536));
            }
        }
        const auto framed = frame(c.pieces);
        EXPECT_EQ(framed.lines, c.lines);
        EXPECT_EQ(framed.overflows, c.overflows);
    }
}

}  // namespace
