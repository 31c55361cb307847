// The reply handler per delivered message, against the bare cost of sending one channel
// message: the handler must keep up with a busy server.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>

#include "offend.hpp"
#include "support/hand_session.hpp"
#include "tt/codec.hpp"
#include "tt/session.hpp"

namespace {

// A session logged in to a server played by hand, in the root channel with one other user;
// what it writes is dropped after each round.
struct LoggedIn {
    tt::test::HandSession hand;
    tt::Session& session = hand.session;
    tt::Session::Clock::time_point t = tt::Session::Clock::now();

    LoggedIn() {
        session.on_diagnostic({});
        hand.open({}, t);
        hand.says("teamtalk userid=2 usertimeout=60\r\n", t);
        session.login({"heckbot", "bot", "botpass", "TeamTalk5Classic", "5.5.1"}, {});
        hand.at(t);
        hand.says(
            "begin id=1\r\n"
            "accepted userid=2 nickname=\"heckbot\" usertype=1\r\n"
            "addchannel channel=\"/\" chanid=1\r\n"
            "loggedin userid=2 nickname=\"heckbot\"\r\n"
            "loggedin userid=3 nickname=\"alice\"\r\n"
            "adduser userid=3 chanid=1\r\n"
            "joined chanid=1\r\n"
            "end id=1\r\n",
            t);
        if (!session.logged_in()) throw std::runtime_error("the login was not accepted");
    }

    // Writes what was sent, as a loop does after each call, and drops it.
    void flush() {
        hand.at(t);
        hand.written.clear();  // keeps its storage
    }
};

// Baseline: the channel message that every insult ends in, sent directly.
void BM_ChannelMessage(benchmark::State& state) {
    LoggedIn bot;
    for (auto _ : state) {
        bot.session.channel_message(
            "alice is known to be the biggest asshole in the blind community.");
        bot.flush();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelMessage);

// Hands `line`, a delivered message, to `handler` as the typed event that the session reads from
// it (the look-up of the sender), then writes what it sent.
void deliver(LoggedIn& bot, heckler::ReplyHandler& handler, const tt::LineView& line,
             tt::ParamMap& params) {
    tt::Event event("messagedeliver", line, params);
    const auto message = bot.session.as<tt::TextMessage>(event);
    if (message) handler.offend(bot.session, *message);
    bot.flush();
}

// One delivered message from another user a round: look-up, split, the loop breaker's
// verdict, draw, build and send the insult.
void offend_rounds(benchmark::State& state, heckler::LoopBreaker breaker) {
    LoggedIn bot;
    heckler::ReplyHandler handler("word", {}, {}, nullptr, std::move(breaker));
    const tt::LineView line(
        "messagedeliver type=2 srcuserid=3 content=\"hey bot, how are you doing today?\" more=0 "
        "chanid=1");
    tt::ParamMap params;
    for (auto _ : state)
        deliver(bot, handler, line, params);
    state.SetItemsProcessed(state.iterations());
}

// Without a loop breaker.
void BM_OffendInsult(benchmark::State& state) {
    offend_rounds(state, heckler::LoopBreaker());
}
BENCHMARK(BM_OffendInsult);

// A loop breaker that counts a sender and never stops answering: its clock, read once a
// message and moved on a second each time.
heckler::LoopBreaker counting_breaker() {
    using Breaker = heckler::LoopBreaker;
    return Breaker(heckler::ReplyLimit{}, [ahead = Breaker::Clock::duration()]() mutable {
        ahead += std::chrono::seconds(1);
        return Breaker::coarse_now() + ahead;
    });
}

// With the loop breaker counting the sender.
void BM_OffendInsultWatched(benchmark::State& state) {
    offend_rounds(state, counting_breaker());
}
BENCHMARK(BM_OffendInsultWatched);

// The loop breaker's verdict alone, for one sender or among 1,000 who take turns: its share of
// a reply.
void BM_LoopBreakerCheck(benchmark::State& state) {
    heckler::LoopBreaker breaker = counting_breaker();
    const std::int64_t senders = state.range(0);
    std::int64_t sender = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(breaker.check(sender));
        sender = (sender + 1) % senders;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_LoopBreakerCheck)->Arg(1)->Arg(1000);

// A message from the bot itself: the look-up and the tests, nothing sent.
void BM_OffendOwnMessage(benchmark::State& state) {
    LoggedIn bot;
    heckler::ReplyHandler handler("word");
    const tt::LineView line("messagedeliver type=2 srcuserid=2 content=\"hey\" more=0 chanid=1");
    tt::ParamMap params;
    for (auto _ : state)
        deliver(bot, handler, line, params);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OffendOwnMessage);

}  // namespace

BENCHMARK_MAIN();
