// What waits to be written: the outbox's bound in bytes, and the client's backlog under a
// server that reads nothing, with no socket and no waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/outbox.hpp"
#include "support/hand_session.hpp"
#include "tt/limits.hpp"

namespace {

using namespace std::chrono_literals;
using tt::detail::LineKind;
using tt::detail::Outbox;
using Clock = tt::detail::Clock;
using Lines = std::vector<std::string>;

Lines lines_of(std::string_view bytes) {
    Lines lines;
    for (std::size_t end; (end = bytes.find("\r\n")) != std::string_view::npos;) {
        lines.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + 2);
    }
    return lines;
}

// Everything the outbox has, written by a socket that takes it all.
Lines drain(Outbox& box, Clock::time_point now) {
    std::string all;
    while (!box.empty()) {
        const std::string_view bytes = box.bytes();
        all += bytes;
        box.consume(bytes.size(), now);
    }
    return lines_of(all);
}

std::string insult(int i) {
    std::string line = "insult " + std::to_string(i) + " ";
    line.resize(100, 'x');
    return line;
}

// Whether the insults in `lines` are those that came first and those that came last, in order:
// what waited longest gave way, and only that.
bool oldest_gave_way(const Lines& lines) {
    std::vector<int> kept;
    for (const auto& line : lines) {
        if (line.starts_with("insult ")) kept.push_back(std::stoi(line.substr(7)));
    }
    int gaps = 0;
    for (std::size_t i = 1; i < kept.size(); ++i) {
        if (kept[i] <= kept[i - 1]) return false;
        if (kept[i] != kept[i - 1] + 1) ++gaps;
    }
    return gaps <= 1;
}

TEST(OutboxTest, PastTheByteBoundTheOldestDroppableLinesGiveWayAndNothingElse) {
    // A server that reads nothing while insults keep coming, a command now and then.
    constexpr std::size_t BOUND = Outbox::WRITE_AHEAD + 16 * 1024;
    constexpr int INSULTS = 5000;
    Outbox box(BOUND);
    const auto now = Clock::now();
    Lines commands;
    std::size_t command_bytes = 0;
    std::size_t most = 0;
    for (int i = 0; i < INSULTS; ++i) {
        box.add(insult(i), LineKind::droppable, now);
        if (i % 100 == 99) {
            commands.push_back("join chanid=" + std::to_string(i));
            command_bytes += commands.back().size() + 2;
            box.add(commands.back(), LineKind::command, now);
        }
        most = std::max(most, box.backlog().bytes);
    }
    EXPECT_LE(most, BOUND + command_bytes);
    const auto backlog = box.backlog();
    EXPECT_GT(backlog.dropped, 0U);
    EXPECT_EQ(backlog.lines, box.waiting());

    const Lines written = drain(box, now);
    Lines commands_written;
    std::size_t insults_written = 0;
    for (const auto& line : written) {
        if (line.starts_with("join ")) commands_written.push_back(line);
        if (line.starts_with("insult ")) ++insults_written;
    }
    EXPECT_EQ(commands_written, commands);
    EXPECT_EQ(insults_written + backlog.dropped, std::size_t{INSULTS});
    EXPECT_EQ(written.back(), commands.back());  // the last insult came before it
    EXPECT_TRUE(oldest_gave_way(written));
    EXPECT_EQ(box.backlog().bytes, 0U);
    EXPECT_EQ(box.backlog().dropped, backlog.dropped);
}

TEST(OutboxTest, ASlowReaderHoldsLinesBackUntilItTakesTheBytesBefore) {
    Outbox box;
    const auto now = Clock::now();
    const std::string line(1000, 'c');
    int added = 0;
    while (box.waiting() == 0) {
        box.add(line, LineKind::command, now);
        ++added;
    }
    // What the socket has not taken is enough: the rest waits, with no time to wait for.
    EXPECT_GE(box.bytes().size(), Outbox::WRITE_AHEAD);
    EXPECT_FALSE(box.next_turn());
    for (int i = 0; i < 100; ++i, ++added)
        box.add(line, LineKind::command, now);
    EXPECT_EQ(box.backlog().lines, box.waiting());
    EXPECT_EQ(box.backlog().bytes, std::size_t(added) * (line.size() + 2));
    // As the socket takes bytes, the lines behind them join in order; none is dropped.
    EXPECT_EQ(drain(box, now), Lines(static_cast<std::size_t>(added), line));
    EXPECT_EQ(box.waiting(), 0U);
    EXPECT_EQ(box.backlog().dropped, 0U);
}

// A logged-in session whose server the test plays, and whose stream takes nothing.
class BacklogTest : public testing::Test {
  protected:
    void logged_in(const std::string& accepted) {
        client.on_diagnostic([](tt::Diagnostic, std::string_view) {});
        hand.open({}, t);
        hand.says("teamtalk userid=2 usertimeout=600\r\n", t);
        client.login({"bot", "bot", "pw", "test"}, [this](const tt::Reply&) { in = true; });
        hand.says("begin id=1\r\n" + accepted + "\r\nend id=1\r\n", t);
        ASSERT_TRUE(in);
        hand.take_lines();
    }

    Clock::time_point t = Clock::now();
    tt::test::HandSession hand;
    tt::Session& client = hand.session;
    bool in = false;
};

TEST_F(BacklogTest, AServerThatReadsNothingCostsAMebibyteAtMostOfDroppableLines) {
    logged_in("accepted userid=2 usertype=1 cmdflood=[0,0]");
    hand.room = 0;
    constexpr int LINES = 20'000;  // 2 MB of insults
    std::size_t most = 0;
    Lines commands;
    for (int i = 0; i < LINES; ++i) {
        {
            const tt::Session::DroppableLines droppable(client);
            client.send(insult(i));
        }
        if (i % 1000 == 999) {
            commands.push_back("join chanid=" + std::to_string(i));
            client.send(commands.back());
        }
        t += 1ms;
        hand.at(t);
        most = std::max(most, client.backlog().bytes);
    }
    EXPECT_LE(most, tt::MAX_BACKLOG_BYTES + 1024);
    EXPECT_GT(client.backlog().dropped, 0U);
    EXPECT_FALSE(client.poll_output().empty());
    // The server reads again: every command goes out, in order, the newest insults with them.
    hand.room = std::string::npos;
    for (int i = 0; i < 100 && !client.poll_output().empty(); ++i)
        hand.at(t);
    const Lines written = hand.take_lines();
    Lines commands_written;
    for (const auto& line : written) {
        if (line.starts_with("join ")) commands_written.push_back(line);
    }
    EXPECT_EQ(commands_written, commands);
    EXPECT_TRUE(oldest_gave_way(written));
    EXPECT_EQ(client.backlog().bytes, 0U);
}

TEST_F(BacklogTest, AWindowOfAnyLengthKeepsTheClockWhole) {
    // Milliseconds past what the clock's nanoseconds hold: the limit still holds lines back.
    logged_in("accepted userid=2 usertype=1 cmdflood=[3,9223372036855]");
    client.send("first");  // the third, after the first ping and the login
    client.send("second");
    hand.at(t);
    EXPECT_EQ(hand.take_lines(), Lines{"first"});
    ASSERT_TRUE(client.poll_timeout());
    EXPECT_GT(*client.poll_timeout(), t);
    hand.at(t + 100s);
    EXPECT_EQ(hand.take_lines(), Lines{});
    EXPECT_EQ(client.backlog().lines, 1U);
}

}  // namespace
