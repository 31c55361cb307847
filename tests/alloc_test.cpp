// The event loop's steady state takes no allocation: every delivered message is parsed into the
// storage of the one before, and its reply is written through reused buffers. Counted by a
// global operator new of this test binary alone, on the loop's thread alone: for the blocking
// client with the bot's handler, and for the session driven call by call as a program's own
// loop drives it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>

#include "offend.hpp"
#include "peer.hpp"
#include "support/hand_session.hpp"
#include "sync.hpp"
#include "tt/server.hpp"
#include "tt/session.hpp"

namespace {
thread_local std::size_t allocations = 0;
}  // namespace

void* operator new(std::size_t size) {
    ++allocations;
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    throw std::bad_alloc();
}
// The nothrow forms too (std::stable_partition takes its buffer through them), so that every
// block the replaced deletes free came from malloc.
void* operator new(std::size_t size, const std::nothrow_t& /*tag*/) noexcept {
    ++allocations;
    return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p, const std::nothrow_t& /*tag*/) noexcept {
    std::free(p);
}
void operator delete(void* p) noexcept {
    std::free(p);
}
void operator delete(void* p, std::size_t /*size*/) noexcept {
    std::free(p);
}

namespace {

using tt::test::ScriptedPeer;

// Warm-up: every insult row is drawn many times, so each buffer reaches its largest size.
constexpr int WARM_UP = 300;
constexpr int COUNTED = 300;

// A loop breaker that counts every message and never stops answering: its clock moves on a
// second whenever it is read.
heckler::LoopBreaker counting_breaker() {
    return heckler::LoopBreaker(heckler::ReplyLimit{},
                                [t = heckler::LoopBreaker::Clock::now()]() mutable {
                                    t += std::chrono::seconds(1);
                                    return t;
                                });
}

// Runs the loop with a callback that takes the line, as the bot's does, or one that takes the
// parameters, which then are built for every line; `breaker` watches the sender, who gets
// `replies_wanted` answers.
void expect_no_allocation_per_message(bool takes_line, heckler::LoopBreaker breaker,
                                      int replies_wanted) {
    ScriptedPeer::Options options;
    options.channels = {{1, "/"}, {2, "/Lobby/", 1}};
    options.users = {{3, "alice", "alice", 2}};
    ScriptedPeer peer(options);
    tt::TeamTalkServer server("127.0.0.1", peer.port());
    server.connect();
    server.login("heckbot", "bot", "botpass", "TeamTalk5Classic", "5.5.1");
    server.join("/Lobby/");
    // The reply to a ping ends the loop: the bot is in /Lobby/ before any message.
    tt::test::sync(server);
    heckler::ReplyHandler handler("word", {}, {}, nullptr, std::move(breaker));
    server.subscribe<tt::TextMessage>(
        [&handler](tt::Session& s, const tt::TextMessage& m) { handler.offend(s, m); });

    const std::string line =
        R"(messagedeliver type=2 srcuserid=3 content="how is it going over there, \"bot\"?" )"
        R"(more=0 chanid=2)";
    for (int i = 0; i < WARM_UP + COUNTED; ++i)
        peer.send_line(line);

    int delivered = 0;
    std::size_t counted = 0;
    const auto count = [&](tt::TeamTalkServer& s, std::string_view event, bool from_alice) {
        if (event != "messagedeliver" || !from_alice) return;
        ++delivered;
        if (delivered == WARM_UP) allocations = 0;
        if (delivered == WARM_UP + COUNTED) {
            counted = allocations;
            // Not disconnect(): closing with the peer's lines unread resets the connection,
            // and replies still on their way would be lost when its buffers are small.
            s.close_gracefully();
        }
    };
    if (takes_line) {
        server.handle_messages(
            10, [&](tt::TeamTalkServer& s, std::string_view event, const tt::LineView& view) {
                count(s, event, view.get_int("srcuserid") == 3);
            });
    } else {
        server.handle_messages(
            10, [&](tt::TeamTalkServer& s, std::string_view event, tt::ParamMap& p) {
                // An idle pass or a pong comes with no parameters.
                const auto* sender = p.find("srcuserid");
                count(s, event, sender != nullptr && *sender == tt::ParamValue(3));
            });
    }
    ASSERT_EQ(delivered, WARM_UP + COUNTED);
    EXPECT_EQ(counted, 0U) << "allocations over " << COUNTED << " delivered messages";
    // The replies all went out, the last batch with the close.
    const auto replies = [&peer] {
        const auto lines = peer.lines();
        return std::count_if(lines.begin(), lines.end(),
                             [](const std::string& l) { return l.starts_with("message type=2 "); });
    };
    const auto until = std::chrono::steady_clock::now() + tt::test::scaled(std::chrono::seconds(5));
    while (replies() < replies_wanted && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(replies(), replies_wanted);
}

TEST(AllocationTest, NoAllocationPerDeliveredMessageAfterWarmUp) {
    expect_no_allocation_per_message(true, counting_breaker(), WARM_UP + COUNTED);
}

TEST(AllocationTest, NoAllocationPerMessageWhenTheCallbackTakesParameters) {
    expect_no_allocation_per_message(false, counting_breaker(), WARM_UP + COUNTED);
}

TEST(AllocationTest, NoAllocationPerMessageWhileTheLoopBreakerIgnoresTheSender) {
    // Ten answers, then the flood comes faster than ten messages in ten seconds.
    expect_no_allocation_per_message(true, heckler::LoopBreaker(heckler::ReplyLimit{}), 10);
}

// The session played by hand, as a program's own loop drives it: each message comes in a call
// of its own and is answered in the channel with its text, by a subscriber that takes the line
// or one that takes the parameters.
TEST(AllocationTest, TheSessionTakesNoAllocationPerDeliveredMessage) {
    struct Case {
        const char* name;
        tt::Subscriber answer;
    };
    const Case cases[] = {
        {"the subscriber takes the line",
         [](tt::Session& s, const tt::LineView& line) {
             s.channel_message(line.get_text("content").value_or(""), 2);
         }},
        {"the subscriber takes the parameters",
         [](tt::Session& s, tt::ParamMap& params) {
             s.channel_message(params.at("content").as_text(), 2);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tt::test::HandSession hand;
        auto& session = hand.session;
        auto t = tt::Session::Clock::now();
        session.on_diagnostic({});
        hand.open({}, t);
        hand.says("teamtalk userid=2 usertimeout=60\r\n", t);
        ASSERT_EQ(session.status(), tt::Session::Status::open);
        bool accepted = false;
        session.login({"bot", "bot", "pw", "test"},
                      [&accepted](const tt::Reply& r) { accepted = r.done(); });
        hand.at(t);
        hand.says(
            "begin id=1\r\naccepted userid=2 usertype=1\r\naddchannel chanid=1 channel=\"/\"\r\n"
            "addchannel chanid=2 channel=\"/Lobby/\" parentid=1\r\n"
            "loggedin userid=3 nickname=\"alice\"\r\nend id=1\r\n",
            t);
        ASSERT_TRUE(accepted);
        session.subscribe("messagedeliver", c.answer);

        const std::string line =
            R"(messagedeliver type=2 srcuserid=3 content="how is it going over there, \"bot\"?" )"
            "more=0 chanid=2\r\n";
        std::size_t answered = 0;
        for (int i = 0; i < WARM_UP + COUNTED; ++i) {
            if (i == WARM_UP) allocations = 0;
            t += std::chrono::milliseconds(100);  // a ping falls due now and then
            hand.says(line, t);
            for (auto at = hand.written.find("message type=2 "); at != std::string::npos;
                 at = hand.written.find("message type=2 ", at + 1))
                ++answered;
            hand.written.clear();  // keeps its storage
        }
        const std::size_t counted = allocations;
        EXPECT_EQ(answered, static_cast<std::size_t>(WARM_UP + COUNTED));
        EXPECT_EQ(counted, 0U) << "allocations over " << COUNTED << " delivered messages";
    }
}

}  // namespace
