// What absorbing a login reply costs as the server grows, through the real connection and
// event loop, and what finding a user by id costs at two cache sizes.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "state/cache.hpp"
#include "tt/server.hpp"

namespace {

// A login reply with `users` users, every one in one of `users / 10` channels, written as a
// TeamTalk 5 server writes it.
struct Reply {
    std::string bytes;
    std::int64_t lines = 0;
};

const Reply& login_reply(std::int64_t users) {
    static std::map<std::int64_t, Reply> made;
    auto& reply = made[users];
    if (!reply.bytes.empty()) return reply;
    const auto add = [&reply](const std::string& line) {
        reply.bytes += line;
        reply.bytes += "\r\n";
        ++reply.lines;
    };
    const std::int64_t channels = std::max<std::int64_t>(1, users / 10);
    add("begin id=1");
    add("accepted userid=1 nickname=\"bench\" ipaddr=\"127.0.0.1\" username=\"bot\" usertype=1 "
        "userrights=12842503 userdata=0 audiocodeclimit=0 cmdflood=[0,0] lastlogin=0");
    add("serverupdate servername=\"bench\" maxusers=1000000 usertimeout=60 motd=\"hi\" "
        "version=\"5.23.0.5202\"");
    for (std::int64_t c = 1; c <= channels; ++c) {
        add("addchannel channel=\"/room " + std::to_string(c) + "/\" chanid=" + std::to_string(c) +
            " parentid=" + std::to_string(c == 1 ? 0 : 1) +
            " protected=0 diskquota=0 maxusers=1000 type=1 userdata=0 "
            "audiocodec=[3,48000,1,2048,10,1,0,32000,1,0,1920,1] audiocfg=[0,0] voicetot=0 "
            "mediafiletot=0");
    }
    const auto user = [](std::int64_t u) {
        return "userid=" + std::to_string(u) + " nickname=\"user " + std::to_string(u) +
               "\" username=\"u" + std::to_string(u) + "\"";
    };
    const std::string tail =
        " statusmode=0 version=\"1.0\" packetprotocol=0 usertype=1 sublocal=383 subpeer=383 "
        "userdata=0 clientname=\"TeamTalk5Classic\"";
    for (std::int64_t u = 1; u <= users; ++u)
        add("loggedin " + user(u) + tail);
    for (std::int64_t u = 1; u <= users; ++u) {
        add("adduser " + user(u) + " chanid=" + std::to_string(1 + u % channels) + tail);
    }
    add("ok");
    add("end id=1");
    return reply;
}

// A loopback server for one client: welcome, then `reply` once the login line has come, then
// it waits for the client to close.
class OneShotServer {
  public:
    explicit OneShotServer(const std::string& reply) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_, 1) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            throw std::runtime_error("cannot listen on 127.0.0.1");
        }
        port_ = ntohs(address.sin_port);
        thread_ = std::thread([this, &reply] { serve(reply); });
    }
    ~OneShotServer() {
        thread_.join();
        ::close(listener_);
    }
    [[nodiscard]] std::uint16_t port() const { return port_; }

  private:
    void serve(const std::string& reply) const {
        const int client = ::accept(listener_, nullptr, nullptr);
        if (client < 0) return;
        write_all(client, "teamtalk userid=1 servername=\"bench\" usertimeout=60\r\n");
        char buffer[4096];
        std::string received;
        while (received.find("\r\n") == std::string::npos) {
            const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            received.append(buffer, static_cast<std::size_t>(n));
        }
        write_all(client, reply);
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        ::close(client);
    }
    static void write_all(int fd, std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }

    int listener_ = -1;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// CPU time of the calling thread: what absorbing costs the client, whatever else the machine
// runs meanwhile.
double thread_cpu_seconds() {
    timespec now{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

void BM_LoginReply(benchmark::State& state) {
    const Reply& reply = login_reply(state.range(0));
    double seconds = 0;
    double cpu_seconds = 0;
    std::int64_t lines = 0;
    for (auto _ : state) {
        OneShotServer peer(reply.bytes);
        tt::TeamTalkServer server("127.0.0.1", peer.port());
        server.connect();
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = thread_cpu_seconds();
        server.login("bench", "bot", "secret", "TeamTalk5Classic");
        cpu_seconds += thread_cpu_seconds() - cpu_start;
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        state.SetIterationTime(took.count());
        seconds += took.count();
        lines += reply.lines;
        if (server.users.size() != static_cast<std::size_t>(state.range(0))) {
            state.SkipWithError("the login reply was not absorbed whole");
        }
    }
    state.counters["lines"] = static_cast<double>(reply.lines);
    state.counters["lines_per_s"] = static_cast<double>(lines) / seconds;
    state.counters["lines_per_cpu_s"] = static_cast<double>(lines) / cpu_seconds;
}
BENCHMARK(BM_LoginReply)
    ->Arg(100)
    ->Arg(10'000)
    ->Arg(100'000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinWarmUpTime(1.0)
    ->MinTime(2.0);

void BM_GetUserById(benchmark::State& state) {
    const std::int64_t users = state.range(0);
    tt::detail::Cache cache;
    for (std::int64_t u = 1; u <= users; ++u) {
        cache.on_loggedin(tt::ParamMap{{"userid", u}, {"nickname", "user " + std::to_string(u)}});
    }
    std::int64_t id = 0;
    for (auto _ : state) {
        id = id % users + 1;
        benchmark::DoNotOptimize(cache.get_user(id));
    }
}
BENCHMARK(BM_GetUserById)->Arg(10)->Arg(100'000);

// Users come and go at a steady count: one logs out from a random place in the list, and a
// new one logs in at its end. The cost per pair should not grow with the count.
void BM_LogoutAndLogin(benchmark::State& state) {
    const std::int64_t users = state.range(0);
    tt::detail::Cache cache;
    std::vector<std::int64_t> present;
    std::int64_t next_id = 1;
    const auto log_in = [&] {
        cache.on_loggedin(
            tt::ParamMap{{"userid", next_id}, {"nickname", "user " + std::to_string(next_id)}});
        present.push_back(next_id++);
    };
    for (std::int64_t u = 0; u < users; ++u) {
        log_in();
    }
    std::mt19937_64 random(1215);
    for (auto _ : state) {
        auto& leaving = present[random() % present.size()];
        cache.on_loggedout(tt::ParamMap{{"userid", leaving}});
        leaving = present.back();
        present.pop_back();
        log_in();
    }
    if (cache.users.size() != static_cast<std::size_t>(users)) {
        state.SkipWithError("the count of users drifted");
    }
}
BENCHMARK(BM_LogoutAndLogin)->Arg(100)->Arg(100'000);

}  // namespace

int main(int argc, char** argv) {
    // Freed memory stays in the process, so that after the warm-up every size reuses memory
    // it has touched before. Without this the largest size pays the kernel's first touch of
    // some 150 MB in every run, which says nothing about how the cache grows.
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
}
