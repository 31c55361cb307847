// Parse and build rates of the line codec on lines like a real server's, against the rate of
// merely finding the line ends of the same bytes with memchr.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tt/codec.hpp"

namespace {

// Calls `each` with every line of `buffer`, CR LF cut off.
template <class Each>
void for_each_line(std::string_view buffer, Each&& each) {
    const char* p = buffer.data();
    const char* const end = p + buffer.size();
    // Each pass finds the next line feed with memchr and hands `each` the bytes before it; a last
    // line with no line feed after it still reaches `each`, running to the end of the buffer.
    while (p < end) {
        const auto* nl =
            static_cast<const char*>(std::memchr(p, '\n', static_cast<std::size_t>(end - p)));
        if (nl == nullptr) nl = end;
        const char* line_end = nl;
        // Only one CR right before the LF is cut, and only when the line is not empty, so the
        // check never reads before `p`; a line ending in a bare LF passes through whole.
        if (line_end > p && line_end[-1] == '\r') --line_end;
        each(std::string_view(p, static_cast<std::size_t>(line_end - p)));
        // Stepping past the LF means a buffer that ends in CR LF yields no empty line after it:
        // "ok\r\nend id=1\r\n" gives exactly "ok" and "end id=1".
        p = nl + 1;
    }
}

// Takes the line by value, so the literal's copy is extended in place and returned.
std::string crlf(std::string line) {
    line += "\r\n";
    return line;
}

// About 100 bytes: a channel message with every escape the server writes.
const std::string MESSAGEDELIVER = crlf(
    R"(messagedeliver type=2 srcuserid=3 content="from alice: \"q\" \\ bs, a line feed:\nend" more=0 chanid=1)");

// About 300 bytes: a user with a status message and the usual numbers.
const std::string LOGGEDIN =
    crlf(R"(loggedin userid=3 nickname="alice from the night shift" username="alice" )"
         R"(ipaddr="127.0.0.1" statusmode=0 statusmsg="back in five minutes, \"really\"" )"
         R"(version="5.14.0.0" packetprotocol=0 usertype=1 sublocal=383 subpeer=383 userdata=0 )"
         R"(clientname="TeamTalk5Classic" lastlogin=1797307980 modifiedtime=1797307860)");

// A login reply of 1,000 lines, shaped like a busy server's: channels, then every user logged
// in, then those in channels.
std::string make_login_reply() {
    // Counted line by line, the reply is 1,000 lines: begin, accepted and serverupdate (3), 100
    // channels, 450 users logged in (ids 3 to 452), 445 of them in channels (ids 3 to 447), then
    // ok and end (2).
    std::string reply = crlf("begin id=1");
    reply +=
        crlf(R"(accepted userid=2 nickname="heckler" ipaddr="127.0.0.1" username="bot" )"
             R"(password="botpass" usertype=1 userrights=12842503 userdata=0 audiocodeclimit=0 )"
             R"(cmdflood=[0,0] modifiedtime=1797307860 lastlogin=0)");
    reply += crlf(R"(serverupdate servername="tt5test" maxusers=1000 maxiplogins=0 logindelay=0 )"
                  R"(usertimeout=60 motd="Welcome to the loopback test server" voicetxlimit=0 )"
                  R"(videotxlimit=0 mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0 )"
                  R"(logevents=134217727 version="5.23.0.5202")");
    for (int c = 1; c <= 100; ++c) {
        const auto id = std::to_string(c);
        reply += crlf(R"(addchannel channel="/room )" + id + R"(/" chanid=)" + id +
                      R"( parentid=1 protected=0 diskquota=0 maxusers=1000 type=1 userdata=0 )"
                      R"(audiocodec=[3,48000,1,2048,10,1,0,32000,1,0,1920,1] audiocfg=[0,0] )"
                      R"(topic="talk about )" +
                      id + R"(" voicetot=0 mediafiletot=0)");
    }
    for (int u = 3; u < 453; ++u) {
        const auto id = std::to_string(u);
        reply += crlf(R"(loggedin userid=)" + id + R"( nickname="user )" + id +
                      R"(" username="user)" + id +
                      R"(" statusmode=0 version="5.14" packetprotocol=0 usertype=1 )"
                      R"(sublocal=383 subpeer=383 userdata=0 clientname="TeamTalk5Classic")");
    }
    // Users 448 to 452 are logged in but join no channel. The channel is 1 + u % 100, so it stays
    // within 1 to 100: user 3 goes to channel 4, user 99 to 100, and user 100 to 1.
    for (int u = 3; u < 448; ++u) {
        const auto id = std::to_string(u);
        reply += crlf(R"(adduser userid=)" + id + R"( nickname="user )" + id +
                      R"(" username="user)" + id + R"(" chanid=)" + std::to_string(1 + u % 100) +
                      R"( statusmode=0 version="5.14" packetprotocol=0 usertype=1 )"
                      R"(sublocal=383 subpeer=383 userdata=0 clientname="TeamTalk5Classic")");
    }
    reply += crlf("ok");
    reply += crlf("end id=1");
    return reply;
}

// Built once, during static initialisation before main, so no benchmark times the building of its
// input.
const std::string LOGIN_REPLY = make_login_reply();

// The library turns these totals into per-second rates. For the login reply, each iteration adds
// the buffer's size in bytes and its 1,000 lines.
void report(benchmark::State& state, std::size_t bytes, std::size_t lines) {
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(lines));
}

std::size_t count_lines(std::string_view buffer) {
    std::size_t lines = 0;
    for_each_line(buffer, [&lines](std::string_view) { ++lines; });
    return lines;
}

// Baseline: finding the line ends alone.
void BM_split_lines(benchmark::State& state, const std::string* buffer) {
    for (auto _ : state) {
        for_each_line(*buffer, [](std::string_view line) { benchmark::DoNotOptimize(line); });
    }
    // Lines are counted after the timed loop, so the count adds nothing to the measured time.
    report(state, buffer->size(), count_lines(*buffer));
}

void BM_parse(benchmark::State& state, const std::string* buffer) {
    for (auto _ : state) {
        for_each_line(*buffer, [](std::string_view line) {
            // Each line gets a fresh event and parameter map. The gap to BM_parse_reused is
            // therefore what this fresh storage costs.
            auto parsed = tt::parse_tt_message(line);
            benchmark::DoNotOptimize(parsed);
        });
    }
    report(state, buffer->size(), count_lines(*buffer));
}

// As the event loop parses: every line into the same event and parameters, whose storage is
// reused from line to line.
void BM_parse_reused(benchmark::State& state, const std::string* buffer) {
    std::string event;
    tt::ParamMap params;
    for (auto _ : state) {
        for_each_line(*buffer, [&](std::string_view line) {
            tt::parse_tt_message(line, event, params);
            // Marking the parameters as used keeps the compiler from dropping a parse whose result
            // is otherwise never read.
            benchmark::DoNotOptimize(params);
        });
    }
    report(state, buffer->size(), count_lines(*buffer));
}

// The slice tokenizer: every line cut into a reused view, nothing decoded.
void BM_view(benchmark::State& state, const std::string* buffer) {
    tt::LineView view;
    for (auto _ : state) {
        for_each_line(*buffer, [&view](std::string_view line) {
            view.parse(line);
            // Only the pointer to the fields is marked as used, which is enough to keep the parse
            // from being optimised away.
            benchmark::DoNotOptimize(view.fields().data());
        });
    }
    report(state, buffer->size(), count_lines(*buffer));
}

void BM_build(benchmark::State& state, const std::string* buffer) {
    // The input is parsed once, outside the timed loop, so that only building is measured.
    std::vector<std::pair<std::string, tt::ParamMap>> parsed;
    for_each_line(*buffer, [&parsed](std::string_view line) {
        parsed.push_back(tt::parse_tt_message(line));
    });
    std::size_t bytes = 0;
    for (const auto& [event, params] : parsed)
        bytes += tt::build_tt_message(event, params).size();
    for (auto _ : state) {
        for (const auto& [event, params] : parsed) {
            auto line = tt::build_tt_message(event, params);
            benchmark::DoNotOptimize(line);
        }
    }
    report(state, bytes, parsed.size());
}

}  // namespace

// Each capture passes a pointer to one of the static buffers. The five measures then run on the
// same three inputs, named for example BM_parse/loggedin.
BENCHMARK_CAPTURE(BM_split_lines, messagedeliver, &MESSAGEDELIVER);
BENCHMARK_CAPTURE(BM_parse, messagedeliver, &MESSAGEDELIVER);
BENCHMARK_CAPTURE(BM_parse_reused, messagedeliver, &MESSAGEDELIVER);
BENCHMARK_CAPTURE(BM_view, messagedeliver, &MESSAGEDELIVER);
BENCHMARK_CAPTURE(BM_build, messagedeliver, &MESSAGEDELIVER);
BENCHMARK_CAPTURE(BM_split_lines, loggedin, &LOGGEDIN);
BENCHMARK_CAPTURE(BM_parse, loggedin, &LOGGEDIN);
BENCHMARK_CAPTURE(BM_parse_reused, loggedin, &LOGGEDIN);
BENCHMARK_CAPTURE(BM_view, loggedin, &LOGGEDIN);
BENCHMARK_CAPTURE(BM_build, loggedin, &LOGGEDIN);
BENCHMARK_CAPTURE(BM_split_lines, login_reply, &LOGIN_REPLY);
BENCHMARK_CAPTURE(BM_parse, login_reply, &LOGIN_REPLY);
BENCHMARK_CAPTURE(BM_parse_reused, login_reply, &LOGIN_REPLY);
BENCHMARK_CAPTURE(BM_view, login_reply, &LOGIN_REPLY);
BENCHMARK_CAPTURE(BM_build, login_reply, &LOGIN_REPLY);

// Supplies main, which parses the library's command-line flags and runs every registered
// benchmark.
BENCHMARK_MAIN();
