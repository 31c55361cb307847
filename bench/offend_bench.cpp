// The reply handler per delivered message, against the bare cost of sending one channel
// message: the handler must keep up with a busy server.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "offend.hpp"
#include "tt/codec.hpp"
#include "tt/server.hpp"

namespace {

// A server on 127.0.0.1 that logs the client in, puts it in the root channel with one other
// user, and then reads and drops whatever the client sends.
class SinkServer {
  public:
    SinkServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) < 0 ||
            ::listen(listener_, 1) < 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) < 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~SinkServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    SinkServer(const SinkServer&) = delete;
    SinkServer& operator=(const SinkServer&) = delete;

    [[nodiscard]] std::uint16_t port() const noexcept { return port_; }

  private:
    void serve() const {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        write_all(client, "teamtalk userid=2 usertimeout=60\r\n");
        std::array<char, 65536> chunk{};
        std::string seen;
        bool answered = false;
        for (;;) {
            const ssize_t got = ::read(client, chunk.data(), chunk.size());
            if (got <= 0) break;
            if (answered) continue;
            seen.append(chunk.data(), static_cast<std::size_t>(got));
            if (seen.find("\r\n") == std::string::npos) continue;
            write_all(client,
                      "begin id=1\r\n"
                      "accepted userid=2 nickname=\"heckbot\" usertype=1\r\n"
                      "addchannel channel=\"/\" chanid=1\r\n"
                      "loggedin userid=2 nickname=\"heckbot\"\r\n"
                      "loggedin userid=3 nickname=\"alice\"\r\n"
                      "adduser userid=3 chanid=1\r\n"
                      "joined chanid=1\r\n"
                      "end id=1\r\n");
            answered = true;
        }
        ::close(client);
    }

    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd, bytes.data(), bytes.size());
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

struct LoggedIn {
    SinkServer sink;
    tt::TeamTalkServer server{"127.0.0.1", sink.port()};
    LoggedIn() {
        server.connect();
        server.login("heckbot", "bot", "botpass", "TeamTalk5Classic", "5.5.1");
    }
};

// Baseline: the channel message that every insult ends in, sent directly.
void BM_ChannelMessage(benchmark::State& state) {
    LoggedIn bot;
    for (auto _ : state) {
        bot.server.channel_message(
            "alice is known to be the biggest asshole in the blind community.");
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChannelMessage);

// One delivered message from another user a round: look-up, split, the loop breaker's
// verdict, draw, build and send the insult.
void offend_rounds(benchmark::State& state, heckler::LoopBreaker breaker) {
    LoggedIn bot;
    heckler::ReplyHandler handler("word", {}, {}, nullptr, std::move(breaker));
    const tt::LineView event(
        "messagedeliver type=2 srcuserid=3 content=\"hey bot, how are you doing today?\" more=0 "
        "chanid=1");
    for (auto _ : state)
        handler.offend(bot.server, event);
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
    const tt::LineView event("messagedeliver type=2 srcuserid=2 content=\"hey\" more=0 chanid=1");
    for (auto _ : state)
        handler.offend(bot.server, event);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_OffendOwnMessage);

}  // namespace

BENCHMARK_MAIN();
