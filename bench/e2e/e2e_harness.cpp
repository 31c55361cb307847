// End-to-end harness: plays a TeamTalk 5 server on 127.0.0.1 for a client program started as a
// child with its six console answers piped in, and measures it beside the reference responder in
// the same run: reply latency, flood throughput and loss, login absorption at growing user
// counts, and what it costs while idle; latency and flood also of the target over TLS, beside the
// same reference over plain TCP; then, on its own, the pace of the target's commands under an
// account's command limit. Floods come in two kinds: one sender saying one word over and over,
// and many senders in the program's channel taking turns with lines of ordinary chat. With --soak
// it instead holds one session at a steady message rate and checks that every message is answered
// and that memory stays flat; with --reconnect-every as well, it closes the connection that often
// and serves the program's reconnection on the same port.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chatter.hpp"
#include "process.hpp"
#include "tls.hpp"
#include "tls_files.hpp"
#include "wire.hpp"

namespace e2e {
namespace {

using namespace std::chrono_literals;
using Seconds = std::chrono::duration<double>;

/// A program the harness can play the server for.
struct Program {
    std::string name;
    std::string path;
    std::vector<std::string> args;
    std::optional<int> cpu;
    const TlsContext* tls = nullptr;  // set: the harness serves it over TLS
};

struct Options {
    Program target{"heckler", "", {}, {}};
    Program reference{"reference", "", {}, {}};
    Program over_tls{"heckler/TLS", "", {}, {}};  // the target with --tls, when `tls`
    // The reference responder writing the replies to one read in one write: the honest limit.
    Program batching{"batching", "", {"--batch"}, {}};
    // --baseline: another build of the target, in the reference's place and measured the same
    // way, turn about; `baseline_args` replaces the target's options after the code word.
    bool baseline = false;
    std::optional<std::vector<std::string>> baseline_args;
    bool tls = true;
    std::size_t flood = 200000;
    int flood_runs = 3;
    int senders = 1000;  // of the flood of many senders; 0: no such flood
    double idle_seconds = 10;
    std::size_t latency_samples = 5000;
    std::vector<int> login_users{100, 10000, 100000};
    int login_runs = 3;
    double soak_seconds = 0;  // 0: benchmark mode
    double soak_rate = 200;
    int soak_usertimeout = 1;
    bool pin = true;
    double soak_rss_limit_kib = 1024;  // growth allowed after the first minute
    int limit_commands = 10;           // the command limit of the limited run
    int limit_milliseconds = 1000;
    double limited_seconds = 12;      // 0: no limited run
    double limited_rate = 1000;       // messages a second during the limited run
    double soak_reconnect_every = 0;  // 0: one connection for the whole soak
};

constexpr auto START_LIMIT = 30s;      // child start-up up to its login line
constexpr auto LOGIN_LIMIT = 120s;     // the largest login reply, however slowly absorbed
constexpr auto REPLY_LIMIT = 10s;      // one awaited reply
constexpr auto DRAIN_LIMIT = 5s;       // no reply at all for this long ends a flood or soak
constexpr auto EXIT_LIMIT = 5000ms;    // child exit after the peer closes
constexpr auto RECONNECT_LIMIT = 90s;  // the longest wait between attempts is 60 s, +25 %

/// One connection to one started program, past its login and joins.
struct Session {
    std::unique_ptr<Child> child;
    std::unique_ptr<Listener> listener;  // open for the session's life: a program may reconnect
    std::unique_ptr<Conn> conn;
    double login_seconds = 0;  // first login-reply byte to first join
    std::size_t login_lines = 0;
    std::size_t login_bytes = 0;
    std::size_t pings = 0;
    Clock::time_point last_ping{};
    double max_ping_gap = 0;
    Clock::time_point max_ping_gap_end{};  // when the longest gap ended
    bool defer_pongs = false;              // while another thread writes a flood
    std::size_t pending_pongs = 0;
};

[[noreturn]] void session_failed(Session& s, const std::string& what) {
    std::string err = s.child ? s.child->stderr_text() : "";
    if (!err.empty() && err.back() == '\n') err.pop_back();
    throw std::runtime_error(what + (err.empty() ? "" : " (its stderr: " + err + ")"));
}

/// The next line that is not a ping; pings are answered (or counted for later) on the way.
std::optional<std::string_view> read_event(Session& s, Clock::time_point deadline) {
    for (;;) {
        auto line = s.conn->read_line(deadline);
        if (!line || *line != "ping") return line;
        auto now = Clock::now();
        if (s.last_ping != Clock::time_point{}) {  // not the first ping of this connection
            const double gap = Seconds(now - s.last_ping).count();
            if (gap > s.max_ping_gap) {
                s.max_ping_gap = gap;
                s.max_ping_gap_end = now;
            }
        }
        s.last_ping = now;
        ++s.pings;
        if (s.defer_pongs) {
            ++s.pending_pongs;
        } else {
            s.conn->write_all("pong\r\n");
        }
    }
}

/// Accepts the program's next connection and serves it the welcome, the login reply and its
/// joins.
void serve_login(Session& s, const Program& program, const LoginShape& shape,
                 Clock::time_point deadline) {
    Fd fd = s.listener->accept(deadline);
    if (!fd.valid()) session_failed(s, program.name + " did not connect");
    s.conn = std::make_unique<Conn>(std::move(fd));
    s.last_ping = {};
    if (program.tls != nullptr) {
        try {
            s.conn->start_tls(*program.tls, deadline);
        } catch (const std::exception& e) {
            session_failed(s, program.name + ": " + e.what());
        }
    }
    s.conn->write_all(welcome_line(shape.usertimeout));

    for (;;) {
        auto line = read_event(s, deadline);
        if (!line) session_failed(s, program.name + " sent no login line");
        if (starts_with(*line, "login ")) break;
    }
    const std::string reply = login_reply(shape);
    s.login_lines = login_reply_lines(shape);
    s.login_bytes = reply.size();
    const auto sent = Clock::now();
    if (!s.conn->write_all(reply)) session_failed(s, program.name + " closed during the login");
    int joins = 0;
    while (joins < 2) {
        auto line = read_event(s, sent + LOGIN_LIMIT);
        if (!line) session_failed(s, program.name + " sent no join after the login");
        if (starts_with(*line, "join ")) {
            if (++joins == 1) s.login_seconds = Seconds(Clock::now() - sent).count();
        }
    }
    s.conn->write_all("joined chanid=1\r\n");
}

Session start_session(const Program& program, const LoginShape& shape) {
    Session s;
    s.listener = std::make_unique<Listener>();
    const std::string answers = "127.0.0.1\n" + std::to_string(s.listener->port()) + "\n" +
                                shape.bot_nickname + "\n" + shape.bot_username + "\nsecret\n/\n";
    s.child = std::make_unique<Child>(program.path, program.args, answers, program.cpu);
    serve_login(s, program, shape, Clock::now() + START_LIMIT);
    return s;
}

/// Closes the server side and gives back the child's exit status.
std::optional<int> end_session(Session& s) {
    s.conn->close();
    return s.child->wait_exit(EXIT_LIMIT);
}

LoginShape shape_for(int users, int usertimeout = 60) {
    LoginShape shape;
    shape.users = users;
    shape.channels = std::max(1, users / 10);
    shape.usertimeout = usertimeout;
    return shape;
}

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    auto at = static_cast<std::size_t>(std::ceil(p * static_cast<double>(v.size()))) - 1;
    return v[std::min(at, v.size() - 1)];
}

struct Latency {
    double p50_us = 0, p99_us = 0, max_us = 0;
};

/// Sends `samples` messages one at a time and adds each one's time to its reply, in
/// microseconds, to `us`.
void measure_latency(Session& s, std::size_t samples, std::vector<double>& us) {
    const std::string line = messagedeliver_line("hello there");
    for (std::size_t i = 0; i < samples; ++i) {
        const auto t0 = Clock::now();
        if (!s.conn->write_all(line)) session_failed(s, "peer gone during the latency run");
        for (;;) {
            auto reply = read_event(s, Clock::now() + REPLY_LIMIT);
            if (!reply) session_failed(s, "no reply to message " + std::to_string(i));
            if (starts_with(*reply, "message ")) break;
        }
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
}

/// The lines of a flood, sent in order and from the first again after the last.
struct Traffic {
    std::string bytes;
    std::vector<std::size_t> starts{0};  // where each line starts, then where the last ends

    void add(const std::string& line) {
        bytes += line;
        starts.push_back(bytes.size());
    }
    [[nodiscard]] std::size_t lines() const { return starts.size() - 1; }
    [[nodiscard]] double mean_line_bytes() const {
        return static_cast<double>(bytes.size()) / static_cast<double>(lines());
    }
};

constexpr std::size_t LINES_PER_WRITE = 256;

/// The sender (userid 2) saying one word, over and over.
Traffic one_sender() {
    Traffic t;
    const std::string line = messagedeliver_line("flood");
    for (std::size_t i = 0; i < LINES_PER_WRITE; ++i)
        t.add(line);
    return t;
}

/// Users 2 to senders + 1 speaking in turn, each line a different text of ordinary chat.
Traffic many_senders(int senders) {
    // Enough lines that a text comes back only after thousands of others, and whole rounds of
    // the senders, so that the turns go on across the wrap.
    constexpr std::size_t DISTINCT = 16384;
    const auto n = static_cast<std::size_t>(senders);
    const std::size_t lines = (DISTINCT + n - 1) / n * n;
    Traffic t;
    t.bytes.reserve(lines * 180);
    t.starts.reserve(lines + 1);
    for (std::size_t i = 0; i < lines; ++i)
        t.add(messagedeliver_line(chat_text(i), 2 + static_cast<int>(i % n)));
    return t;
}

struct Flood {
    double per_second = 0;
    double cpu_us_per_message = 0;  // the program's own CPU time, all threads
    std::size_t sent = 0;
    std::size_t answered = 0;
    std::size_t reply_bytes = 0;  // of the reply lines, without their line ends
};

Flood measure_flood(Session& s, const Traffic& traffic, std::size_t count) {
    Flood f;
    s.defer_pongs = true;
    const auto cpu_before = read_proc_stats(s.child->pid());
    const auto t0 = Clock::now();
    std::thread writer([&] {
        std::size_t left = count;
        std::size_t at = 0;  // the next line of the traffic
        while (left > 0) {
            const std::size_t n = std::min({left, LINES_PER_WRITE, traffic.lines() - at});
            const std::size_t from = traffic.starts[at];
            if (!s.conn->write_all(
                    std::string_view(traffic.bytes).substr(from, traffic.starts[at + n] - from))) {
                break;
            }
            at = (at + n) % traffic.lines();
            left -= n;
            f.sent += n;
        }
    });
    auto last = t0;
    while (f.answered < count) {
        auto reply = read_event(s, Clock::now() + DRAIN_LIMIT);
        if (!reply) break;
        if (starts_with(*reply, "message ")) {
            ++f.answered;
            f.reply_bytes += reply->size();
            last = Clock::now();
        }
    }
    writer.join();
    s.defer_pongs = false;
    for (; s.pending_pongs > 0; --s.pending_pongs)
        s.conn->write_all("pong\r\n");
    const auto cpu_after = read_proc_stats(s.child->pid());
    if (f.answered == 0) return f;
    f.per_second = static_cast<double>(f.answered) / Seconds(last - t0).count();
    if (cpu_before && cpu_after) {
        f.cpu_us_per_message = (cpu_after->cpu_seconds - cpu_before->cpu_seconds) * 1e6 /
                               static_cast<double>(f.answered);
    }
    return f;
}

struct Idle {
    double wakeups_per_second = 0;
    double cpu_ms = 0;
    int threads = 0;
};

/// Reads (and answers pings) until `until`, so that nothing the program sends piles up.
void serve_until(Session& s, Clock::time_point until) {
    while (Clock::now() < until) {
        if (!read_event(s, until) && s.conn->closed()) session_failed(s, "peer closed while idle");
    }
}

Idle measure_idle(Session& s, double seconds) {
    serve_until(s, Clock::now() + 1s);  // let the join settle
    auto before = read_proc_stats(s.child->pid());
    const auto t0 = Clock::now();
    serve_until(s, t0 + std::chrono::duration_cast<Clock::duration>(Seconds(seconds)));
    auto after = read_proc_stats(s.child->pid());
    const double took = Seconds(Clock::now() - t0).count();
    if (!before || !after) session_failed(s, "program ended while idle");
    return {static_cast<double>(after->voluntary_switches - before->voluntary_switches) / took,
            (after->cpu_seconds - before->cpu_seconds) * 1000.0, after->threads};
}

/// A run against an account with a command limit. The harness refuses nothing: it notes when
/// each command of the program (a reply or a ping; both count toward the limit) arrives.
struct Limited {
    double commands_per_second = 0;  // the limit's count over the mean time that many took
    double replies_per_second = 0;   // that rate times the share of replies among the commands
    std::size_t most_in_window = 0;  // the most commands that arrived within one window
    std::size_t sent = 0;
    std::size_t replies = 0;
    std::size_t pings = 0;
};

// The limited run's user time-out: a ping every 7.5 s, so that pings take their slots too.
constexpr int LIMITED_USERTIMEOUT = 10;

Limited measure_limited(const Options& o) {
    LoginShape shape = shape_for(100, LIMITED_USERTIMEOUT);
    shape.limit_commands = o.limit_commands;
    shape.limit_milliseconds = o.limit_milliseconds;
    Session s = start_session(o.target, shape);
    // The login line and the joins leave the window before the messages start.
    serve_until(s, Clock::now() + std::chrono::milliseconds(o.limit_milliseconds) * 3 / 2);

    Limited r;
    const std::string one = messagedeliver_line("limited");
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(Seconds(o.limited_seconds));
    std::thread writer([&] {
        // Every 10 ms, the messages that the rate has made due by then.
        std::string block;
        while (Clock::now() < end) {
            const auto due =
                static_cast<std::size_t>(Seconds(Clock::now() - t0).count() * o.limited_rate);
            block.clear();
            for (; r.sent < due; ++r.sent)
                block += one;
            if (!block.empty() && !s.conn->write_all(block)) return;
            std::this_thread::sleep_for(10ms);
        }
    });
    std::vector<Clock::time_point> at;  // every command, in order of arrival
    while (Clock::now() < end) {
        auto line = s.conn->read_line(end);
        if (!line) {
            if (s.conn->closed()) break;
            continue;
        }
        const bool ping = *line == "ping";
        if (!ping && !starts_with(*line, "message ")) continue;
        at.push_back(Clock::now());
        if (ping) {
            ++r.pings;
            s.conn->write_all("pong\r\n");
        } else {
            ++r.replies;
        }
    }
    writer.join();
    end_session(s);

    // A sliding window lets `n` commands through per window, in bursts or evenly: the time from
    // each command to the n-th after it, averaged, is the window that the program keeps.
    const auto n = static_cast<std::size_t>(o.limit_commands);
    double spans = 0;
    std::size_t count = 0;
    for (std::size_t i = n; i < at.size(); ++i, ++count)
        spans += Seconds(at[i] - at[i - n]).count();
    if (count > 0) {
        r.commands_per_second = static_cast<double>(n) / (spans / static_cast<double>(count));
        r.replies_per_second = r.commands_per_second * static_cast<double>(r.replies) /
                               static_cast<double>(r.replies + r.pings);
    }
    const auto window = std::chrono::milliseconds(o.limit_milliseconds);
    for (std::size_t i = 0, j = 0; i < at.size(); ++i) {
        while (j < at.size() && at[j] - at[i] < window)
            ++j;
        r.most_in_window = std::max(r.most_in_window, j - i);
    }
    return r;
}

/// The median rate and CPU time of flood runs; sent and answered summed over them.
Flood median_flood(const std::vector<Flood>& runs) {
    Flood median;
    std::vector<double> rates, cpu;
    for (const Flood& run : runs) {
        rates.push_back(run.per_second);
        cpu.push_back(run.cpu_us_per_message);
        median.sent += run.sent;
        median.answered += run.answered;
        median.reply_bytes += run.reply_bytes;
    }
    median.per_second = percentile(rates, 0.5);
    median.cpu_us_per_message = percentile(cpu, 0.5);
    return median;
}

struct Figures {
    Latency latency;
    Flood flood;  // the median run; sent, answered and reply bytes summed over all runs
    Flood crowd;  // the same, of the flood of many senders
    std::vector<double> login_lines_per_second;  // one per Options::login_users
    double login_bytes = 0;                      // the largest login reply on the wire
    double login_hwm_mib = 0;                    // after the largest login
    Idle idle;
    double hwm_mib = 0;
    std::optional<int> exit_status;
};

/// Measures both programs, turn about, so that a change in the machine's load during the run
/// falls on both alike: login runs alternate, latency samples come in alternating blocks, and
/// flood runs alternate; medians are reported. With `o.tls` the target over TLS takes its turn
/// in latency and flood too, and its figures go to `tls`. With `o.senders`, each round of floods
/// ends with the flood of many senders, for the target and the batching reference, each in a
/// session whose login announced those senders in its channel.
std::pair<Figures, Figures> measure(const Options& o, const Traffic& single, const Traffic& crowd,
                                    Figures& tls, Figures& batching) {
    const Program* programs[2] = {&o.target, &o.reference};
    Figures f[2];
    for (int users : o.login_users) {
        std::vector<double> runs[2];
        for (int r = 0; r < o.login_runs; ++r) {
            for (int i : {1, 0}) {
                Session s = start_session(*programs[i], shape_for(users));
                runs[i].push_back(static_cast<double>(s.login_lines) / s.login_seconds);
                f[i].login_bytes = std::max(f[i].login_bytes, static_cast<double>(s.login_bytes));
                if (auto stats = read_proc_stats(s.child->pid())) {
                    f[i].login_hwm_mib =
                        std::max(f[i].login_hwm_mib, static_cast<double>(stats->hwm_kib) / 1024.0);
                }
                end_session(s);
            }
        }
        for (int i : {0, 1})
            f[i].login_lines_per_second.push_back(percentile(runs[i], 0.5));
    }

    Session s[2] = {start_session(o.target, shape_for(100)),
                    start_session(o.reference, shape_for(100))};
    for (int i : {0, 1})
        f[i].idle = measure_idle(s[i], o.idle_seconds);
    // After the idle figures, which it would disturb.
    std::optional<Session> over_tls;
    if (o.tls) over_tls = start_session(o.over_tls, shape_for(100));
    Session batch = start_session(o.batching, shape_for(100));
    // The target's, the batching reference's and, beside a baseline, the baseline's.
    std::optional<Session> crowd_sessions[3];
    if (o.senders > 0) {
        LoginShape shape = shape_for(o.senders + 1);
        shape.all_in_root = true;
        crowd_sessions[0] = start_session(o.target, shape);
        crowd_sessions[1] = start_session(o.batching, shape);
        if (o.baseline) crowd_sessions[2] = start_session(o.reference, shape);
    }

    constexpr std::size_t BLOCK = 250;
    std::vector<double> us[2], us_tls, us_batch;
    auto latency_turns = [&](std::size_t samples) {
        for (int i : {1, 0})
            measure_latency(s[i], samples, us[i]);
        measure_latency(batch, samples, us_batch);
        if (over_tls) measure_latency(*over_tls, samples, us_tls);
    };
    latency_turns(std::min<std::size_t>(200, o.latency_samples));
    for (int i : {1, 0})
        us[i].clear();  // the warm-up
    us_tls.clear();
    us_batch.clear();
    for (std::size_t done = 0; done < o.latency_samples; done += BLOCK) {
        latency_turns(std::min(BLOCK, o.latency_samples - done));
    }
    for (int i : {0, 1}) {
        f[i].latency = {percentile(us[i], 0.50), percentile(us[i], 0.99), percentile(us[i], 1.0)};
    }
    tls.latency = {percentile(us_tls, 0.50), percentile(us_tls, 0.99), percentile(us_tls, 1.0)};
    batching.latency = {percentile(us_batch, 0.50), percentile(us_batch, 0.99),
                        percentile(us_batch, 1.0)};

    std::vector<Flood> floods[2], floods_tls, floods_batch, floods_crowd[3];
    for (int r = 0; r < o.flood_runs; ++r) {
        for (int i : {1, 0})
            floods[i].push_back(measure_flood(s[i], single, o.flood));
        floods_batch.push_back(measure_flood(batch, single, o.flood));
        if (over_tls) floods_tls.push_back(measure_flood(*over_tls, single, o.flood));
        for (int i : {0, 2, 1}) {
            if (crowd_sessions[i]) {
                floods_crowd[i].push_back(measure_flood(*crowd_sessions[i], crowd, o.flood));
            }
        }
    }
    if (o.senders > 0) {
        f[0].crowd = median_flood(floods_crowd[0]);
        batching.crowd = median_flood(floods_crowd[1]);
        if (o.baseline) f[1].crowd = median_flood(floods_crowd[2]);
        for (auto& c : crowd_sessions) {
            if (c) end_session(*c);
        }
    }
    batching.flood = median_flood(floods_batch);
    batching.exit_status = end_session(batch);
    if (over_tls) {
        tls.flood = median_flood(floods_tls);
        tls.exit_status = end_session(*over_tls);
    }
    for (int i : {0, 1}) {
        f[i].flood = median_flood(floods[i]);
        if (auto stats = read_proc_stats(s[i].child->pid())) {
            f[i].hwm_mib = static_cast<double>(stats->hwm_kib) / 1024.0;
        }
        f[i].exit_status = end_session(s[i]);
    }
    return {f[0], f[1]};
}

// ---- the table ----

std::string number(double v) {
    if (!std::isfinite(v)) return "-";
    char text[32];
    std::snprintf(text, sizeof text, v >= 1000 || v == std::floor(v) ? "%.0f" : "%.3g", v);
    return text;
}

void row(const char* figure, double target, double reference, const char* unit, double ratio,
         const std::string& goal) {
    char r[16] = "-";
    if (std::isfinite(ratio)) std::snprintf(r, sizeof r, "%.2f", ratio);
    std::printf("| %-30s | %12s | %12s | %-6s | %7s | %-26s |\n", figure, number(target).c_str(),
                number(reference).c_str(), unit, r, goal.c_str());
}

std::string verdict(bool met, const std::string& goal) {
    return (met ? "met: " : "MISSED: ") + goal;
}

void header(const std::string& target, const char* other) {
    std::printf("| %-30s | %12s | %12s | %-6s | %7s | %-26s |\n", "figure", target.c_str(), other,
                "unit", "ratio", "target");
    std::printf("|%s|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(8, '-').c_str(),
                std::string(9, '-').c_str(), std::string(28, '-').c_str());
}

int print_table(const Options& o, const Figures& t, const Figures& r) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
    int missed = 0;
    auto check = [&](bool met, const std::string& goal) {
        missed += met ? 0 : 1;
        return verdict(met, goal);
    };
    header(o.target.name, "reference");
    const double lat = ratio(t.latency.p50_us, r.latency.p50_us);
    row("latency p50", t.latency.p50_us, r.latency.p50_us, "us", lat,
        check(lat <= 1.2, "<= 1.2x reference"));
    row("latency p99", t.latency.p99_us, r.latency.p99_us, "us",
        ratio(t.latency.p99_us, r.latency.p99_us), "");
    row("latency max", t.latency.max_us, r.latency.max_us, "us",
        ratio(t.latency.max_us, r.latency.max_us), "");
    const double fl = ratio(t.flood.per_second, r.flood.per_second);
    row("flood throughput", t.flood.per_second, r.flood.per_second, "msg/s", fl,
        check(fl >= 0.8, ">= 0.8x reference"));
    row("flood CPU per message", t.flood.cpu_us_per_message, r.flood.cpu_us_per_message, "us",
        ratio(t.flood.cpu_us_per_message, r.flood.cpu_us_per_message), "");
    // Lost counts what was never answered, including what could not be sent.
    const std::size_t total = o.flood * static_cast<std::size_t>(o.flood_runs);
    const auto lost_t = static_cast<double>(total - t.flood.answered);
    const auto lost_r = static_cast<double>(total - r.flood.answered);
    const std::string lost =
        "flood lost of " + std::to_string(o.flood_runs) + " x " + std::to_string(o.flood);
    row(lost.c_str(), lost_t, lost_r, "msgs", NAN, check(lost_t == 0, "0 lost"));
    for (std::size_t i = 0; i < o.login_users.size(); ++i) {
        const std::string name = "login, " + std::to_string(o.login_users[i]) + " users";
        row(name.c_str(), t.login_lines_per_second[i], r.login_lines_per_second[i], "line/s",
            ratio(t.login_lines_per_second[i], r.login_lines_per_second[i]), "");
    }
    if (o.login_users.size() >= 2) {
        const double scale_t =
            ratio(t.login_lines_per_second.back(), t.login_lines_per_second.front());
        const double scale_r =
            ratio(r.login_lines_per_second.back(), r.login_lines_per_second.front());
        const std::string name = "login " + std::to_string(o.login_users.back()) + " / " +
                                 std::to_string(o.login_users.front()) + " users";
        row(name.c_str(), scale_t, scale_r, "x", NAN, check(scale_t >= 0.8, ">= 0.8"));
    }
    row("idle wake-ups", t.idle.wakeups_per_second, r.idle.wakeups_per_second, "1/s",
        ratio(t.idle.wakeups_per_second, r.idle.wakeups_per_second),
        check(t.idle.wakeups_per_second <= 2, "<= 2 per second"));
    const std::string idle_cpu =
        "idle CPU over " + std::to_string(o.idle_seconds).substr(0, 4) + " s";
    row(idle_cpu.c_str(), t.idle.cpu_ms, r.idle.cpu_ms, "ms", ratio(t.idle.cpu_ms, r.idle.cpu_ms),
        "");
    row("threads", t.idle.threads, r.idle.threads, "", NAN, "");
    row("peak RSS (VmHWM), 100 users", t.hwm_mib, r.hwm_mib, "MiB", ratio(t.hwm_mib, r.hwm_mib),
        "");
    const std::string most = "peak RSS, " + std::to_string(o.login_users.back()) + " users";
    row(most.c_str(), t.login_hwm_mib, r.login_hwm_mib, "MiB",
        ratio(t.login_hwm_mib, r.login_hwm_mib), "");
    std::printf(
        "\n%d target(s) missed. Exit status after the server closed: %s %s, reference %s.\n",
        missed, o.target.name.c_str(),
        t.exit_status ? std::to_string(*t.exit_status).c_str() : "none (killed)",
        r.exit_status ? std::to_string(*r.exit_status).c_str() : "none (killed)");
    return missed;
}

int print_limited(const Options& o, const Limited& l) {
    const double limit =
        1000.0 * o.limit_commands / static_cast<double>(std::max(1, o.limit_milliseconds));
    std::printf(
        "\nUnder a command limit of %d in %d ms: %.0f s of messages at %.0f a second; the harness "
        "refuses nothing and counts replies and pings as commands.\n\n",
        o.limit_commands, o.limit_milliseconds, o.limited_seconds, o.limited_rate);
    header(o.target.name, "limit");
    int missed = 0;
    const double ratio = l.commands_per_second / limit;
    const bool close = ratio >= 0.95 && ratio <= 1.0;
    missed += close ? 0 : 1;
    row("commands per second", l.commands_per_second, limit, "1/s", ratio,
        verdict(close, "0.95 to 1x the limit"));
    row("replies per second", l.replies_per_second, limit, "1/s", l.replies_per_second / limit, "");
    const std::string most = "most commands in " + std::to_string(o.limit_milliseconds) + " ms";
    const bool within = l.most_in_window <= static_cast<std::size_t>(o.limit_commands);
    missed += within ? 0 : 1;
    row(most.c_str(), static_cast<double>(l.most_in_window), o.limit_commands, "", NAN,
        verdict(within, "<= the limit"));
    row("messages sent", static_cast<double>(l.sent), NAN, "msgs", NAN, "");
    row("replies", static_cast<double>(l.replies), NAN, "lines", NAN, "");
    row("pings", static_cast<double>(l.pings), NAN, "lines", NAN, "");
    std::printf("\n%d target(s) missed under the limit.\n", missed);
    return missed;
}

/// The target over TLS beside the same reference over plain TCP; the last column gives the
/// target's own ratio over plain TCP (`t`) for the same figure, so that the two ratios show
/// what encryption costs.
int print_tls(const Options& o, const Figures& tls, const Figures& t, const Figures& r) {
    auto ratio = [](double a, double b) { return b > 0 ? a / b : NAN; };
    auto plain = [&](double a, double b) {
        char text[40];
        std::snprintf(text, sizeof text, "plain TCP: %.2f", ratio(a, b));
        return std::string(text);
    };
    std::printf(
        "\n%s over TLS (its --tls, a throwaway certificate it trusts by --tls-ca), beside the "
        "same reference over plain TCP, turn about in the same run:\n\n",
        o.target.name.c_str());
    header(o.over_tls.name, "reference");
    const Latency& lt = tls.latency;
    const Latency& lr = r.latency;
    const Latency& lp = t.latency;
    row("latency p50", lt.p50_us, lr.p50_us, "us", ratio(lt.p50_us, lr.p50_us),
        plain(lp.p50_us, lr.p50_us));
    row("latency p99", lt.p99_us, lr.p99_us, "us", ratio(lt.p99_us, lr.p99_us),
        plain(lp.p99_us, lr.p99_us));
    row("latency max", lt.max_us, lr.max_us, "us", ratio(lt.max_us, lr.max_us),
        plain(lp.max_us, lr.max_us));
    row("flood throughput", tls.flood.per_second, r.flood.per_second, "msg/s",
        ratio(tls.flood.per_second, r.flood.per_second),
        plain(t.flood.per_second, r.flood.per_second));
    row("flood CPU per message", tls.flood.cpu_us_per_message, r.flood.cpu_us_per_message, "us",
        ratio(tls.flood.cpu_us_per_message, r.flood.cpu_us_per_message),
        plain(t.flood.cpu_us_per_message, r.flood.cpu_us_per_message));
    const std::size_t total = o.flood * static_cast<std::size_t>(o.flood_runs);
    const auto lost = static_cast<double>(total - tls.flood.answered);
    const std::string name =
        "flood lost of " + std::to_string(o.flood_runs) + " x " + std::to_string(o.flood);
    row(name.c_str(), lost, static_cast<double>(total - r.flood.answered), "msgs", NAN,
        verdict(lost == 0, "0 lost"));
    std::printf(
        "\nEncryption: %s over TLS takes %.2fx its latency p50 over plain TCP and keeps %.2fx its "
        "flood throughput. Exit status after the server closed: %s.\n",
        o.target.name.c_str(), ratio(lt.p50_us, lp.p50_us),
        ratio(tls.flood.per_second, t.flood.per_second),
        tls.exit_status ? std::to_string(*tls.exit_status).c_str() : "none (killed)");
    return lost == 0 ? 0 : 1;
}

/// The target beside another build of it (--baseline), run turn about in the same session of
/// the harness: the ratios are the target's over the baseline's.
void print_baseline(const Options& o, const Figures& t, const Figures& b) {
    auto ratio = [](double a, double c) { return c > 0 ? a / c : NAN; };
    std::printf("\n%s beside the baseline %s, turn about in this run:\n\n", o.target.name.c_str(),
                o.reference.path.c_str());
    std::printf("| %-30s | %12s | %12s | %-6s | %7s |\n", "figure", o.target.name.c_str(),
                "baseline", "unit", "ratio");
    std::printf("|%s|%s|%s|%s|%s|\n", std::string(32, '-').c_str(), std::string(14, '-').c_str(),
                std::string(14, '-').c_str(), std::string(8, '-').c_str(),
                std::string(9, '-').c_str());
    auto line = [&](const std::string& figure, double a, double c, const char* unit) {
        std::printf("| %-30s | %12s | %12s | %-6s | %7.2f |\n", figure.c_str(), number(a).c_str(),
                    number(c).c_str(), unit, ratio(a, c));
    };
    line("latency p50", t.latency.p50_us, b.latency.p50_us, "us");
    line("latency p99", t.latency.p99_us, b.latency.p99_us, "us");
    line("flood throughput", t.flood.per_second, b.flood.per_second, "msg/s");
    line("flood CPU per message", t.flood.cpu_us_per_message, b.flood.cpu_us_per_message, "us");
    if (o.senders > 0) {
        const std::string crowd = "flood, " + std::to_string(o.senders) + " senders";
        line(crowd + ", throughput", t.crowd.per_second, b.crowd.per_second, "msg/s");
        line(crowd + ", CPU", t.crowd.cpu_us_per_message, b.crowd.cpu_us_per_message, "us");
    }
    const int most = o.login_users.back();
    line("login, " + std::to_string(most) + " users", t.login_lines_per_second.back(),
         b.login_lines_per_second.back(), "line/s");
    line("peak RSS, " + std::to_string(most) + " users", t.login_hwm_mib, b.login_hwm_mib, "MiB");
    // Growth of peak RSS from the session of 100 users to the largest login, per user.
    auto per_user = [&](const Figures& f) {
        return (f.login_hwm_mib - f.hwm_mib) * 1024.0 * 1024.0 / static_cast<double>(most - 100);
    };
    line("memory per cached user", per_user(t), per_user(b), "bytes");
    const std::size_t total = o.flood * static_cast<std::size_t>(o.flood_runs);
    std::printf("\nLost in the floods: %s %zu, baseline %zu of %zu.\n", o.target.name.c_str(),
                total - t.flood.answered, total - b.flood.answered, total);
}

/// Heckler beside the batching reference, which writes the replies to one read in one write:
/// what a client that does no more than it must can do on this machine. The reference's login
/// figures stand for both references' (neither keeps more than the users' nicknames).
int print_batching(const Options& o, const Traffic& single, const Traffic& crowd, const Figures& t,
                   const Figures& r, const Figures& b) {
    auto ratio = [](double a, double c) { return c > 0 ? a / c : NAN; };
    int missed = 0;
    auto check = [&](bool met, const std::string& goal) {
        missed += met ? 0 : 1;
        return verdict(met, goal);
    };
    std::printf("\nBeside the batching reference (one write per read), in the same run.\n");
    std::printf("Flood of one sender: lines of %.0f bytes with their CR LF.\n",
                single.mean_line_bytes());
    if (o.senders > 0) {
        std::printf(
            "Flood of %d senders: all in the program's channel, taking turns, texts of %zu to %zu "
            "bytes, lines of %.0f bytes on average.\n",
            o.senders, CHAT_MIN_BYTES, CHAT_MAX_BYTES, crowd.mean_line_bytes());
    }
    std::printf("\n");
    header(o.target.name, o.batching.name.c_str());
    row("latency p50", t.latency.p50_us, b.latency.p50_us, "us",
        ratio(t.latency.p50_us, b.latency.p50_us), "");
    row("latency p99", t.latency.p99_us, b.latency.p99_us, "us",
        ratio(t.latency.p99_us, b.latency.p99_us), "");
    const double fl = ratio(t.flood.per_second, b.flood.per_second);
    row("flood throughput", t.flood.per_second, b.flood.per_second, "msg/s", fl,
        check(fl >= 0.4, ">= 0.4x batching"));
    row("flood CPU per message", t.flood.cpu_us_per_message, b.flood.cpu_us_per_message, "us",
        ratio(t.flood.cpu_us_per_message, b.flood.cpu_us_per_message), "");
    const std::size_t total = o.flood * static_cast<std::size_t>(o.flood_runs);
    row("flood lost", static_cast<double>(total - t.flood.answered),
        static_cast<double>(total - b.flood.answered), "msgs", NAN, "");
    // The replies' mean size shows that both programs answer with lines of a like shape.
    auto mean_reply = [](const Flood& f) {
        return f.answered > 0 ? static_cast<double>(f.reply_bytes) / static_cast<double>(f.answered)
                              : NAN;
    };
    row("flood reply line", mean_reply(t.flood), mean_reply(b.flood), "bytes",
        ratio(mean_reply(t.flood), mean_reply(b.flood)), "");
    if (o.senders > 0) {
        const std::string many = std::to_string(o.senders) + " senders";
        const std::string throughput = "flood, " + many;
        row(throughput.c_str(), t.crowd.per_second, b.crowd.per_second, "msg/s",
            ratio(t.crowd.per_second, b.crowd.per_second), "");
        const std::string cpu = "CPU per message, " + many;
        row(cpu.c_str(), t.crowd.cpu_us_per_message, b.crowd.cpu_us_per_message, "us",
            ratio(t.crowd.cpu_us_per_message, b.crowd.cpu_us_per_message), "");
        const std::string lost = "lost, " + many;
        row(lost.c_str(), static_cast<double>(total - t.crowd.answered),
            static_cast<double>(total - b.crowd.answered), "msgs", NAN, "");
        const std::string reply = "reply line, " + many;
        row(reply.c_str(), mean_reply(t.crowd), mean_reply(b.crowd), "bytes",
            ratio(mean_reply(t.crowd), mean_reply(b.crowd)), "");
    }
    const double login = ratio(t.login_lines_per_second.back(), r.login_lines_per_second.back());
    const std::string name = "login, " + std::to_string(o.login_users.back()) + " users";
    row(name.c_str(), t.login_lines_per_second.back(), r.login_lines_per_second.back(), "line/s",
        login, check(login >= 0.25, ">= 0.25x batching"));
    // Memory against the login reply that filled it: what the cache costs per byte it keeps.
    const double wire_mib = t.login_bytes / (1024.0 * 1024.0);
    const double memory = ratio(t.login_hwm_mib, wire_mib);
    const std::string rss = "peak RSS, " + std::to_string(o.login_users.back()) + " users";
    row(rss.c_str(), t.login_hwm_mib, wire_mib, "MiB", memory,
        check(memory <= 1.5, "<= 1.5x reply on wire"));
    const double per_user_kib =
        (t.login_hwm_mib - t.hwm_mib) * 1024.0 / static_cast<double>(o.login_users.back() - 100);
    const double wire_per_user_kib = t.login_bytes / 1024.0 / o.login_users.back();
    row("memory per cached user", per_user_kib * 1024, wire_per_user_kib * 1024, "bytes",
        ratio(per_user_kib, wire_per_user_kib), "");
    std::printf(
        "\n%d target(s) missed beside the batching reference (the last column of the "
        "memory rows is the login reply on the wire).\n",
        missed);
    return missed;
}

// ---- soak ----

/// True when `err` holds one line from the program itself, beside at most one line from its
/// keep-alive thread about the same lost connection.
bool ends_cleanly(const std::string& err) {
    int own = 0, other = 0;
    for (std::size_t at = 0; at < err.size();) {
        const std::size_t end = std::min(err.find('\n', at), err.size());
        const std::string_view line = std::string_view(err).substr(at, end - at);
        if (starts_with(line, "heckler: ")) {
            ++own;
        } else if (!starts_with(line, "keep-alive stopped: ") || ++other > 1) {
            return false;
        }
        at = end + 1;
    }
    return own == 1;
}

/// True when `err` is exactly `count` lines of a program that lost its connection to the
/// server closing it and reconnects.
bool reconnect_lines_only(const std::string& err, std::size_t count) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < err.size(); ++lines) {
        const std::size_t end = err.find('\n', at);
        if (end == std::string::npos) return false;
        const std::string_view line = std::string_view(err).substr(at, end - at);
        if (!starts_with(line, "connection lost: ") ||
            line.find(" closed the connection; reconnecting in ") == std::string_view::npos) {
            return false;
        }
        at = end + 1;
    }
    return lines == count;
}

int soak(const Options& o) {
    const Program& p = o.target;
    const LoginShape shape = shape_for(100, o.soak_usertimeout);
    const bool reconnecting = o.soak_reconnect_every > 0;
    const auto every = std::chrono::duration_cast<Clock::duration>(Seconds(o.soak_reconnect_every));
    Session s = start_session(p, shape);
    const auto t0 = Clock::now();
    const auto end = t0 + std::chrono::duration_cast<Clock::duration>(Seconds(o.soak_seconds));
    const auto interval = std::chrono::duration_cast<Clock::duration>(Seconds(1.0 / o.soak_rate));
    // Memory is judged after the first minute, or after the first sixth of a short run.
    const double settle = std::min(60.0, o.soak_seconds / 6);
    const std::string line = messagedeliver_line("steady as she goes");
    std::size_t sent = 0, answered = 0, reconnects = 0;
    std::uint64_t rss_settled = 0, rss_max_after = 0, rss_first = 0;
    double gaps = 0, longest_gap = 0;
    auto next_send = t0;
    auto next_sample = t0;
    auto last_reply = t0;
    // Counted from the end of each login, so that every session lasts the full period.
    auto next_close = t0 + every;

    auto take_replies = [&](Clock::time_point until) {
        while (auto reply = read_event(s, until)) {
            if (starts_with(*reply, "message ")) {
                ++answered;
                last_reply = Clock::now();
            }
            until = Clock::now();  // then take only what is already there
        }
    };
    auto drain = [&] {
        const auto drain_end = Clock::now() + DRAIN_LIMIT;
        while (answered < sent && Clock::now() < drain_end)
            take_replies(drain_end);
    };
    while (Clock::now() < end) {
        take_replies(std::min(next_send, next_sample));
        if (s.conn->closed() || !s.child->running()) session_failed(s, p.name + " ended early");
        auto now = Clock::now();
        if (reconnecting && now >= next_close) {
            // The server goes away once every message sent so far is answered; what would
            // have been sent while the program is away is not sent at all.
            drain();
            const auto closed_at = Clock::now();
            s.conn->close();
            serve_login(s, p, shape, closed_at + RECONNECT_LIMIT);
            now = Clock::now();
            const double gap = Seconds(now - closed_at).count();
            gaps += gap;
            longest_gap = std::max(longest_gap, gap);
            ++reconnects;
            std::printf(
                "  reconnect %zu: closed %.1f s into the soak, logged in again %.3f s later\n",
                reconnects, Seconds(closed_at - t0).count(), gap);
            next_close = now + every;
            next_send = now;
            last_reply = now;
        }
        if (now >= next_send) {
            if (!s.conn->write_all(line)) session_failed(s, p.name + " closed the connection");
            ++sent;
            next_send += interval;
        }
        if (now >= next_sample) {
            auto stats = read_proc_stats(s.child->pid());
            if (!stats) session_failed(s, p.name + " ended early");
            const double at = Seconds(now - t0).count();
            if (rss_first == 0) rss_first = stats->rss_kib;
            if (at >= settle) {
                if (rss_settled == 0) rss_settled = stats->rss_kib;
                rss_max_after = std::max(rss_max_after, stats->rss_kib);
            }
            next_sample += 1s;
        }
        if (now - last_reply > DRAIN_LIMIT) break;
    }
    drain();

    const double took = Seconds(Clock::now() - t0).count();
    const std::string err = s.child->stderr_text();
    const bool alive = s.child->running();
    const auto growth_kib =
        static_cast<double>(rss_max_after - std::min(rss_max_after, rss_settled));
    const double ping_rate = static_cast<double>(s.pings) / took;
    const double ping_gap_limit = o.soak_usertimeout;

    std::printf("soak of %s: %.0f s at %.0f msg/s, usertimeout %d\n", p.name.c_str(), took,
                o.soak_rate, o.soak_usertimeout);
    std::printf("  messages sent %zu, answered %zu\n", sent, answered);
    if (reconnecting) {
        std::printf(
            "  connection closed every %.0f s: %zu reconnects, away %.1f s in all, longest "
            "gap %.3f s (nothing is sent while away)\n",
            o.soak_reconnect_every, reconnects, gaps, longest_gap);
    }
    std::printf(
        "  VmRSS at start %llu KiB, after %.0f s %llu KiB, highest after that %llu KiB "
        "(growth %.0f KiB)\n",
        static_cast<unsigned long long>(rss_first), settle,
        static_cast<unsigned long long>(rss_settled),
        static_cast<unsigned long long>(rss_max_after), growth_kib);
    std::printf("  pings %zu (%.2f/s), longest gap %.3f s, ending %.1f s into the soak\n", s.pings,
                ping_rate, s.max_ping_gap, Seconds(s.max_ping_gap_end - t0).count());
    std::printf("  stderr: %s\n", err.empty() ? "(nothing)" : err.c_str());

    int passed = 0, failures = 0;
    auto expect = [&](bool ok, const std::string& what) {
        std::printf("  %s: %s\n", ok ? "ok" : "FAILED", what.c_str());
        (ok ? passed : failures) += 1;
    };
    expect(sent > 0 && answered == sent,
           reconnecting ? "every message sent while connected answered" : "every message answered");
    expect(growth_kib < o.soak_rss_limit_kib, "resident memory flat (growth under " +
                                                  number(o.soak_rss_limit_kib) +
                                                  " KiB after settling)");
    expect(s.pings > 0 && s.max_ping_gap < ping_gap_limit,
           "pings never further apart than usertimeout");
    if (!reconnecting) {
        expect(alive && err.empty(), "no error, still running");
        // Closing must end it with status 1 and its one line, and nothing else on stderr (an
        // instrumented build reports what it found at exit).
        const auto status = end_session(s);
        const std::string last = s.child->stderr_text();
        std::printf("  exit status %s, stderr: %s",
                    status ? std::to_string(*status).c_str() : "none", last.c_str());
        expect(status == 1 && ends_cleanly(last), "ends with status 1 and one line when closed");
    } else {
        const std::size_t expected = o.soak_seconds > o.soak_reconnect_every ? 1 : 0;
        expect(alive && reconnects >= expected && reconnect_lines_only(err, reconnects),
               "still running, and one 'connection lost' line on stderr for each reconnect");
        if (o.soak_reconnect_every >= 60) {
            // After a session of a minute the wait before the next attempt starts over at
            // 1 s (0.75 to 1.25 s): a gap of 1.5 s or more would be a second wait of 2 s.
            expect(longest_gap < 1.5, "every gap under 1.5 s: the back-off starts over");
        }
        // A stop request ends it with status 0 once its connection is closed, and it prints
        // nothing more.
        ::kill(s.child->pid(), SIGTERM);
        const auto status = s.child->wait_exit(EXIT_LIMIT);
        const std::string last = s.child->stderr_text();
        std::printf("  exit status on SIGTERM %s, stderr since: %s\n",
                    status ? std::to_string(*status).c_str() : "none",
                    last.size() > err.size() ? last.substr(err.size()).c_str() : "(nothing)");
        expect(status == 0 && last == err, "ends with status 0 and no line on SIGTERM");
        s.conn->close();
    }
    std::printf("%d passed, %d failed\n", passed, failures);
    return failures == 0 ? 0 : 1;
}

// ---- options ----

[[noreturn]] void usage(const char* self) {
    std::fprintf(
        stderr,
        "usage: %s [--target PATH] [--reference PATH] [--code-word WORD]\n"
        "          [--baseline PATH [--baseline-args 'ARG ...']]\n"
        "          [--flood N] [--flood-runs N] [--senders N] [--idle-seconds S]\n"
        "          [--latency-samples N]\n"
        "          [--login-users N,N,...] [--login-runs N] [--pin yes|no] [--tls yes|no]\n"
        "          [--limit N,MS] [--limited-seconds S] [--limited-rate PER_SECOND]\n"
        "          [--soak SECONDS [--rate PER_SECOND] [--usertimeout S]\n"
        "                          [--rss-limit-kib KIB] [--reconnect-every S]]\n"
        "The target defaults to heckler beside this program, the reference to\n"
        "reference_responder beside it. The limited run (--limited-seconds 0: none) measures\n"
        "the target alone against an account limit of N commands in MS milliseconds.\n"
        "--senders N: the users who take turns in the second flood (0: no such flood).\n"
        "--baseline PATH: another build of the target in the reference's place, with the\n"
        "target's options or, after the code word, those of --baseline-args (split at spaces).\n",
        self);
    std::exit(2);
}

Options parse(int argc, char** argv) {
    Options o;
    const auto here = std::filesystem::canonical("/proc/self/exe").parent_path();
    o.target.path = (here / "heckler").string();
    o.reference.path = (here / "reference_responder").string();
    o.batching.path = o.reference.path;
    std::string code_word = "xyzzy";
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (i + 1 >= argc) usage(argv[0]);
        const std::string value = argv[++i];
        char* end = nullptr;
        const double number = std::strtod(value.c_str(), &end);
        const bool numeric = end != value.c_str() && *end == '\0' && number >= 0;
        auto count = [&] {
            if (!numeric) usage(argv[0]);
            return static_cast<std::size_t>(number);
        };
        if (arg == "--target") {
            o.target.path = value;
            o.target.name = std::filesystem::path(value).filename().string();
        } else if (arg == "--reference") {
            o.reference.path = value;
            o.batching.path = value;
        } else if (arg == "--baseline") {
            o.baseline = true;
            o.reference.path = value;
            o.reference.name = "baseline";
        } else if (arg == "--baseline-args") {
            auto& args = o.baseline_args.emplace();
            for (std::size_t at = 0; at < value.size();) {
                const std::size_t space = std::min(value.find(' ', at), value.size());
                if (space > at) args.push_back(value.substr(at, space - at));
                at = space + 1;
            }
        } else if (arg == "--code-word") {
            code_word = value;
        } else if (arg == "--flood") {
            o.flood = count();
        } else if (arg == "--senders") {
            if (!numeric || number > 100000) usage(argv[0]);
            o.senders = static_cast<int>(number);
        } else if (arg == "--idle-seconds") {
            if (!numeric) usage(argv[0]);
            o.idle_seconds = number;
        } else if (arg == "--latency-samples") {
            o.latency_samples = std::max<std::size_t>(1, count());
        } else if (arg == "--flood-runs") {
            o.flood_runs = static_cast<int>(std::max<std::size_t>(1, count()));
        } else if (arg == "--login-runs") {
            o.login_runs = static_cast<int>(std::max<std::size_t>(1, count()));
        } else if (arg == "--login-users") {
            o.login_users.clear();
            for (std::size_t at = 0; at < value.size();) {
                std::size_t comma = std::min(value.find(',', at), value.size());
                int users = std::atoi(value.substr(at, comma - at).c_str());
                if (users < 2) usage(argv[0]);
                o.login_users.push_back(users);
                at = comma + 1;
            }
        } else if (arg == "--soak") {
            o.soak_seconds = number;
            if (!numeric || number <= 0) usage(argv[0]);
        } else if (arg == "--rate") {
            o.soak_rate = number;
            if (!numeric || number <= 0) usage(argv[0]);
        } else if (arg == "--tls") {
            if (value != "yes" && value != "no") usage(argv[0]);
            o.tls = value == "yes";
        } else if (arg == "--pin") {
            if (value != "yes" && value != "no") usage(argv[0]);
            o.pin = value == "yes";
        } else if (arg == "--rss-limit-kib") {
            if (!numeric) usage(argv[0]);
            o.soak_rss_limit_kib = number;
        } else if (arg == "--limit") {
            const auto comma = value.find(',');
            const int commands = std::atoi(value.substr(0, comma).c_str());
            const int milliseconds =
                comma == std::string::npos ? 0 : std::atoi(value.substr(comma + 1).c_str());
            if (commands < 1 || milliseconds < 1) usage(argv[0]);
            o.limit_commands = commands;
            o.limit_milliseconds = milliseconds;
        } else if (arg == "--limited-seconds") {
            if (!numeric) usage(argv[0]);
            o.limited_seconds = number;
        } else if (arg == "--limited-rate") {
            if (!numeric || number <= 0) usage(argv[0]);
            o.limited_rate = number;
        } else if (arg == "--reconnect-every") {
            o.soak_reconnect_every = number;
            if (!numeric || number <= 0) usage(argv[0]);
        } else if (arg == "--usertimeout") {
            o.soak_usertimeout = static_cast<int>(count());
        } else {
            usage(argv[0]);
        }
    }
    if (o.login_users.empty()) usage(argv[0]);
    // Every message of the flood and the soak comes from one user and must be answered.
    o.target.args = {"--code-word", code_word, "--max-replies", "off"};
    if (o.baseline) {
        o.reference.args = o.target.args;
        if (o.baseline_args) {
            o.reference.args = {"--code-word", code_word};
            o.reference.args.insert(o.reference.args.end(), o.baseline_args->begin(),
                                    o.baseline_args->end());
        }
    }
    o.over_tls.path = o.target.path;
    o.over_tls.name = o.target.name + "/TLS";
    if (o.soak_reconnect_every > 0) o.target.args.emplace_back("--reconnect");
    // On a machine of two or more CPUs the harness runs on the first and the program under
    // test on the second, so that each wake-up crosses CPUs alike for every program and run.
    if (o.pin && std::thread::hardware_concurrency() >= 2) {
        pin_to_cpu(0);
        o.target.cpu = 1;
        o.reference.cpu = 1;
        o.batching.cpu = 1;
        o.over_tls.cpu = 1;
    }
    return o;
}

}  // namespace
}  // namespace e2e

int main(int argc, char** argv) {
    using namespace e2e;
    try {
        const Options o = parse(argc, argv);
        if (o.soak_seconds > 0) return soak(o);

        if (!std::filesystem::exists(o.target.path)) {
            std::fprintf(stderr, "no target program at %s\n", o.target.path.c_str());
            return 1;
        }
        std::printf(
            "End-to-end, loopback, %u cores; every figure beside the reference responder "
            "measured in this run.\n",
            std::thread::hardware_concurrency());
        std::printf(
            "flood %d x %zu messages (one sender; %d senders), latency %zu samples, idle %.1f s, "
            "login %d runs (medians)\n\n",
            o.flood_runs, o.flood, o.senders, o.latency_samples, o.idle_seconds, o.login_runs);
        std::fflush(stdout);
        // The server's certificate for the run over TLS, made now and removed at the end.
        std::optional<tt::test::ThrowawayCertificates> certificates;
        std::optional<TlsContext> context;
        Options with_tls = o;
        if (o.tls) {
            const auto files = certificates.emplace().self_signed("bench");
            context.emplace(files.certificate, files.key);
            with_tls.over_tls.args = o.target.args;
            for (const char* arg : {"--tls", "--tls-ca"})
                with_tls.over_tls.args.emplace_back(arg);
            with_tls.over_tls.args.push_back(files.certificate);
            with_tls.over_tls.tls = &*context;
        }
        const Traffic single = one_sender();
        const Traffic crowd = o.senders > 0 ? many_senders(o.senders) : Traffic{};
        Figures tls;
        Figures batching;
        const auto [target, reference] = measure(with_tls, single, crowd, tls, batching);
        if (o.baseline) {
            print_baseline(o, target, reference);
            return 0;
        }
        print_table(o, target, reference);
        print_batching(o, single, crowd, target, reference, batching);
        if (o.tls) print_tls(o, tls, target, reference);
        if (o.limited_seconds > 0) print_limited(o, measure_limited(o));
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "e2e_harness: %s\n", e.what());
        return 1;
    }
}
