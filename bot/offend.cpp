#include "offend.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>

#include "common/visible.hpp"
#include "presence.hpp"
#include "tt/codec.hpp"
#include "tt/diagnostics.hpp"
#include "tt/errors.hpp"
#include "tt/server.hpp"
#include "tt/session.hpp"

namespace heckler {

namespace {

constexpr std::string_view ACK_HEAD = "darn it! ";
constexpr std::string_view ACK_TAIL =
    " knows my code word. Now i have to do what he sais. I freggin hate that. I, hate, it!";
constexpr std::string_view SORRY =
    "Got i hate it. Sorry to every one i insulted. That was not nice and i will improve. "
    "Fuck it i won't.";
constexpr std::string_view GOOD_BIE = "good bie!";
constexpr std::string_view ROOT_HEAD = "gtg to root, fuck ";

constexpr std::string_view ROW0_TAIL =
    " is known to be the biggest asshole in the blind community.";
constexpr std::string_view ROW1_HEAD = "If i was to kill someone, it would be ";
constexpr std::string_view ROW2_HEAD = "Who stinks in here? Ah that is ";
constexpr std::string_view ROW3_A = "s friends are assholes, like ";
constexpr std::string_view ROW3_B = " himself. Wait i insulted noone, i mean ";
constexpr std::string_view ROW3_C = " has no friends.";
constexpr std::string_view ROW4_TAIL = " fuck noone cares!";

// The pieces joined end to end into `text`, whose storage is reused.
template <class... Pieces>
std::string_view join(std::string& text, const Pieces&... pieces) {
    text.clear();
    (text.append(pieces), ...);
    return text;
}

// The nickname, cut where `copies` of it beside `words` bytes of the reply's own words would
// pass the server's text limit: the echo gives way, not the reply's words.
std::string_view fit(std::string_view nick, std::size_t words, std::size_t copies) {
    const std::size_t room = words < tt::MAX_TEXT_BYTES ? (tt::MAX_TEXT_BYTES - words) / copies : 0;
    return nick.size() <= room ? nick : tt::cut_text(nick, room);
}

// Row `row` of the insult table, written into `text`; empty for a row that does not exist.
std::string_view insult(std::string& text, int row, std::string_view nick,
                        std::string_view content) {
    switch (row) {
        case 0:
            return join(text, fit(nick, ROW0_TAIL.size(), 1), ROW0_TAIL);
        case 1:
            return join(text, ROW1_HEAD, fit(nick, ROW1_HEAD.size() + 1, 1), std::string_view("."));
        case 2:
            return join(text, ROW2_HEAD, fit(nick, ROW2_HEAD.size() + 1, 1), std::string_view("."));
        case 3: {
            const auto n = fit(nick, ROW3_A.size() + ROW3_B.size() + ROW3_C.size(), 3);
            return join(text, n, ROW3_A, n, ROW3_B, n, ROW3_C);
        }
        case 4:
            // The server cuts a text at MAX_TEXT_BYTES: the echo gives way, not the insult.
            return join(text, tt::cut_text(content, tt::MAX_TEXT_BYTES - ROW4_TAIL.size()),
                        ROW4_TAIL);
        default:
            return {};
    }
}

ReplyHandler::Draw uniform_draw() {
    return [engine = std::mt19937(std::random_device{}()),
            rows = std::uniform_int_distribution<int>(0, 4)]() mutable { return rows(engine); };
}

[[noreturn]] void exit_now(int status) {
    std::cout.flush();
    std::fflush(nullptr);
    std::_Exit(status);
}

std::string ignoring_line(std::string_view nickname, const ReplyLimit& limit) {
    return "ignoring " + common::visible(tt::quoted(nickname)) + " for " +
           std::to_string(ReplyLimit::QUIET.count()) + " s: " + std::to_string(limit.messages + 1) +
           " messages in " + std::to_string(limit.span.count()) + " s";
}

}  // namespace

ReplyHandler::ReplyHandler(std::string code_word, Draw draw, Exit exit, Presence* presence,
                           LoopBreaker breaker, double backlog_seconds)
    : code_word_(std::move(code_word)),
      draw_(draw ? std::move(draw) : uniform_draw()),
      exit_(exit ? std::move(exit) : Exit(exit_now)),
      presence_(presence),
      breaker_(std::move(breaker)),
      backlog_seconds_(backlog_seconds),
      ignoring_(std::cout, "senders ignored"),
      skipped_lines_(std::cout, "lines about skipped replies") {}

void ReplyHandler::offend(tt::Session& server, const tt::TextMessage& message) {
    // Every answer names the sender, so a sender the cache does not know gets none.
    if (!message.sender) return;
    const std::string_view nickname = message.nickname;
    const std::string_view content = message.wire;

    // Only the first two words matter; words are separated by single spaces.
    const std::size_t first_end = content.find(' ');
    if (first_end != std::string_view::npos && content.substr(0, first_end) == code_word_) {
        std::string_view rest = content.substr(first_end + 1);
        obey(server, *message.sender, nickname, rest.substr(0, rest.find(' ')));
        return;
    }

    // The bot does not argue with itself, which it knows by its user id: a person may take the
    // bot's nickname, and the server may keep that nickname cut.
    const tt::ParamValue* own_id = server.state().me.find("userid", own_id_at_);
    if (own_id != nullptr && own_id->is_int() && own_id->as_int() == message.from) return;
    switch (breaker_.check(message.from)) {
        case LoopBreaker::Verdict::answer:
            break;
        case LoopBreaker::Verdict::start_ignoring:
            ignoring_.print(ignoring_line(nickname, *breaker_.limit()));
            return;
        case LoopBreaker::Verdict::ignore:
            return;
    }
    const std::string_view reply = insult(reply_, draw_(), nickname, content);
    if (!reply.empty()) heckle(server, reply);
}

void ReplyHandler::say(tt::Session& server, std::string_view text) {
    // Between the join of root or joinme and the end of its answer, a reply goes to the
    // channel the bot is joining: the server takes the lines in order, so it is there by then.
    tt::Lookup to;
    if (presence_ != nullptr) {
        if (const auto destination = presence_->destination()) to = *destination;
    }
    // Without a channel the bot says nothing, and a reply that echoes a text the server sent in
    // no valid wire form cannot go back as it came: the library refuses both, and the bot's
    // diagnostic handler lets such refusals go unprinted.
    server.channel_message(text, to);
}

void ReplyHandler::heckle(tt::Session& server, std::string_view text) {
    {
        const tt::Session::DroppableLines droppable(server);
        say(server, text);
    }
    if (note_dropped(server) == 0) return;
    const auto limit = server.state().command_limit();
    if (!limit) return;
    // As many lines as the server takes in the backlog's time, and at least one.
    constexpr double MOST = 1e15;
    const double keep = static_cast<double>(limit->commands) * backlog_seconds_ * 1000 /
                        static_cast<double>(limit->milliseconds);
    skipped_ += server.drop_waiting(static_cast<std::size_t>(std::clamp(keep, 1.0, MOST)));
}

std::size_t ReplyHandler::note_dropped(const tt::Session& server) {
    const tt::Backlog backlog = server.backlog();
    skipped_slow_ += backlog.dropped - dropped_seen_;
    dropped_seen_ = backlog.dropped;
    return backlog.lines;
}

void ReplyHandler::report_skipped(const tt::Session& server) {
    if (note_dropped(server) == 0) print_skipped(server);
}

void ReplyHandler::tick() {
    ignoring_.tick();
    skipped_lines_.tick();
}

void ReplyHandler::print_skipped(const tt::Session& server) {
    if (skipped_ == 0 && skipped_slow_ == 0) return;
    std::string line =
        "skipped " + std::to_string(skipped_ + skipped_slow_) + " replies: the server";
    if (skipped_ != 0) {
        const auto limit = server.state().command_limit().value_or(tt::CommandLimit{});
        line += " allows " + std::to_string(limit.commands) + " commands in " +
                std::to_string(limit.milliseconds) + " ms";
        if (skipped_slow_ != 0) line += " and";
    }
    if (skipped_slow_ != 0) line += " reads more slowly than they come";
    skipped_lines_.print(line);
    skipped_ = skipped_slow_ = 0;
}

void ReplyHandler::obey(tt::Session& server, const tt::User& sender, std::string_view nickname,
                        std::string_view command) {
    say(server,
        join(reply_, ACK_HEAD, fit(nickname, ACK_HEAD.size() + ACK_TAIL.size(), 1), ACK_TAIL));
    if (command == "quit") {
        say(server, GOOD_BIE);
        // Insults still waiting are not worth the wait; the two lines are.
        skipped_ += server.drop_waiting(0);
        note_dropped(server);
        print_skipped(server);
        ignoring_.finish();
        skipped_lines_.finish();
        exit_(0);
    } else if (command == "sorry") {
        say(server, SORRY);
    } else if (command == "root") {
        say(server, join(reply_, ROOT_HEAD, fit(nickname, ROOT_HEAD.size(), 1)));
        move_to(server, server.state().get_channel("/"));
    } else if (command == "joinme") {
        // The sender's channel by path where its record holds one, else by id; the bot
        // leaves only when it has somewhere to go.
        const auto& state = server.state();
        const tt::Record* channel = nullptr;
        if (const tt::RecordValue* path = sender.record().find("channel")) {
            channel = state.get_channel(*path);
        }
        if (channel == nullptr) {
            if (const tt::RecordValue* chanid = sender.record().find("chanid")) {
                channel = state.get_channel(*chanid);
            }
        }
        if (channel == nullptr) return;
        move_to(server, channel);
    }
}

void ReplyHandler::move_to(tt::Session& server, const tt::Record* channel) {
    // The server refuses a leave from no channel. The channel left is where a refused join
    // takes the bot back to.
    std::optional<std::int64_t> from;
    if (const auto* own = server.state().me.find("chanid")) {
        if (const auto* chanid = own->if_int()) from = *chanid;
        server.leave();
    }
    if (channel == nullptr) return;
    tt::ParamValue id;
    const auto* to = channel->find("chanid");
    if (presence_ != nullptr && to != nullptr && to->is_int()) {
        id = presence_->track_join(to->as_int(), from);
    }
    server.join(*channel, "", id);
}

void exit_politely(tt::TeamTalkServer& server, int status) {
    // A close with unread lines behind would reset the connection, and the server could lose
    // the last lines: what waits is written, and the connection closed the polite way.
    server.flush();
    server.close_gracefully();
    exit_now(status);
}

}  // namespace heckler
