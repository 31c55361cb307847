/*
 * Plays a text transcript against a HandSession: each line is a step that feeds input, calls the
 * session, moves a hand clock or expects a written line or a happening, and the first step that
 * does not hold is reported. read_script first turns every line into a Step closure, collecting
 * each ParseError with its line and checking that every named handler has an outcome step and each
 * outcome a call; only a script without errors is played. Player owns the session and logs what it
 * writes and what its handlers, subscribers and diagnostics report into two queues, which each
 * driving step requires to be empty before it acts. Failures while playing travel as StepFailed
 * exceptions that carry the line that caused them.
 */
#include "transcript.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <deque>
#include <exception>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "hand_session.hpp"
#include "tt/codec.hpp"
#include "tt/events.hpp"
#include "tt/session.hpp"

namespace tt::test {
namespace {

using Clock = Session::Clock;

// The hand clock's start. Not the clock's epoch, which a session reads as "at once".
constexpr Clock::time_point START{std::chrono::hours(1000)};
// More timer runs than this within one step is a timer that never stops.
constexpr int MAX_TIMER_RUNS = 100'000;

// A step that cannot be read, and a step that did not hold.
struct ParseError {
    std::string message;
};
// Thrown while playing; run_transcript reports `line` where it is nonzero and otherwise the line
// of the step that was running.
struct StepFailed {
    std::string message;
    std::size_t line = 0;  // the step that caused it, when not the step that found it
};

// Plain text is converted by to_wire before quoting, so it compares with the quoted tokens that a
// transcript writes.
std::string quoted_plain(std::string_view plain) {
    return "\"" + to_wire(plain) + "\"";
}

// Text already in wire form is quoted as it stands, with no escaping added.
std::string quoted_wire(std::string_view wire) {
    return "\"" + std::string(wire) + "\"";
}

std::string seconds_text(Clock::duration d) {
    std::ostringstream text;
    // Seconds as a double in the stream's default format: 1500 ms is written as 1.5.
    text << std::chrono::duration<double>(d).count();
    return text.str();
}

// ---- reading steps ----

// Splits a step into tokens at blanks outside double quotes, where a backslash escapes the
// character after it; a token that begins with # ends the step.
std::vector<std::string> tokens_of(std::string_view text) {
    std::vector<std::string> tokens;
    std::size_t i = 0;
    for (;;) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) {
            ++i;
        }
        // A # ends the step only where a token would begin; inside a token such as a#b it is an
        // ordinary character.
        if (i == text.size() || text[i] == '#') break;
        const std::size_t start = i;
        bool quoted = false;
        for (; i < text.size(); ++i) {
            const char c = text[i];
            if (quoted) {
                // Inside quotes a backslash carries the next character along, so \" does not close
                // the text; outside quotes a backslash has no effect.
                if (c == '\\' && i + 1 < text.size()) {
                    ++i;
                } else if (c == '"') {
                    quoted = false;
                }
            } else if (c == '"') {
                quoted = true;
            } else if (c == ' ' || c == '\t') {
                // Only an unquoted blank ends a token, so quotes may open inside one: key="a b"
                // stays a single token.
                break;
            }
        }
        if (quoted) throw ParseError{"a quoted text without its closing quote"};
        // The token keeps its quotes and backslashes exactly as written; quoted_text takes the
        // outer quotes off later.
        tokens.emplace_back(text.substr(start, i - start));
    }
    return tokens;
}

// The text between the quotes of a token that is one quoted text.
std::optional<std::string> quoted_text(std::string_view token) {
    // Gives the inner text with its backslashes still in it: "a\"b" gives a\"b. A token that does
    // not start with a quote, has text after its closing quote, as in "a"b, or never closes gives
    // nothing.
    if (token.size() < 2 || token.front() != '"') return std::nullopt;
    for (std::size_t i = 1; i < token.size(); ++i) {
        if (token[i] == '\\') {
            ++i;
        } else if (token[i] == '"') {
            if (i + 1 != token.size()) return std::nullopt;
            return std::string(token.substr(1, i - 1));
        }
    }
    return std::nullopt;
}

std::optional<std::int64_t> number_of(std::string_view token) {
    std::int64_t n = 0;
    const auto* end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, n);
    // from_chars takes no leading plus or blank, so "+5" and "12x" fail, as does a value out of
    // the 64-bit range; "-5" reads.
    if (token.empty() || ec != std::errc() || ptr != end) return std::nullopt;
    return n;
}

std::optional<double> seconds_of(std::string_view token) {
    double s = 0;
    const auto* end = token.data() + token.size();
    const auto [ptr, ec] = std::from_chars(token.data(), end, s);
    // `!(s >= 0)` rejects negative values and also NaN, for which every comparison is false.
    if (token.empty() || ec != std::errc() || ptr != end || !(s >= 0)) return std::nullopt;
    return s;
}

bool is_name(std::string_view token) {
    // A name starts with a letter or underscore and goes on with letters, digits, underscores and
    // hyphens: ok-1 is a name, 1ok is not.
    if (token.empty() ||
        (std::isalpha(static_cast<unsigned char>(token[0])) == 0 && token[0] != '_')) {
        return false;
    }
    return std::all_of(token.begin(), token.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_' || c == '-';
    });
}

// A key=value token: the key, and the value's token.
std::optional<std::pair<std::string, std::string>> key_value(std::string_view token) {
    const std::size_t eq = token.find('=');
    // An = at the start, no = at all, or a leading quote means no key=value, so "a=b" in quotes
    // stays a positional text; an empty value such as k= passes here.
    if (eq == 0 || eq == std::string_view::npos || token.front() == '"') return std::nullopt;
    const std::string_view key = token.substr(0, eq);
    if (!is_name(key)) return std::nullopt;
    return std::pair{std::string(key), std::string(token.substr(eq + 1))};
}

std::string joined(const std::vector<std::string>& words) {
    std::string text;
    for (const auto& word : words) {
        if (!text.empty()) text += ' ';
        text += word;
    }
    return text;
}

// ---- what happened ----

// One thing that the session did besides writing: a handler's call, an event that a subscriber
// saw, a diagnostic, its end, a call that threw.
struct Happening {
    std::vector<std::string> words;  // as a step writes it: "done", "j"; "event", "Joined", ...
    // A raw event's parameters, or ServerUpdated's properties, as on the wire.
    std::vector<std::pair<std::string, std::string>> fields;
    std::optional<std::string> events;  // a reply's event names: "[a,b]"
    std::size_t cause = 0;              // the line of the step during which it happened

    // Writes the happening back in step syntax for failure messages: the words, then each field as
    // key=value, then events=.
    [[nodiscard]] std::string text() const {
        std::string out = joined(words);
        for (const auto& [key, value] : fields) {
            out.append(" ").append(key).append("=").append(value);
        }
        if (events) out += " events=" + *events;
        return out;
    }
};

// What an outcome or event step expects.
struct Expected {
    std::vector<std::string> words;
    bool loose = false;  // the happening may have more words: a reason left out
    std::vector<std::pair<std::string, std::string>> fields;  // must stand among the actual ones
    std::optional<std::string> events;

    // A loose expectation's words need only be a prefix: `lost j` matches a happening `lost j
    // "timeout"`.
    [[nodiscard]] bool matches(const Happening& h) const {
        if (loose) {
            if (h.words.size() < words.size() ||
                !std::equal(words.begin(), words.end(), h.words.begin())) {
                return false;
            }
        } else if (h.words != words) {
            return false;
        }
        // Every expected field must stand among the actual ones; actual fields that the step does
        // not name are allowed.
        for (const auto& field : fields) {
            // A key that stands twice counts with its last value, as the codec reads it.
            const auto found =
                std::find_if(h.fields.rbegin(), h.fields.rend(),
                             [&field](const auto& f) { return f.first == field.first; });
            if (found == h.fields.rend() || found->second != field.second) return false;
        }
        // events= is compared only where the step gives it; a step without it accepts any event
        // list.
        return !events || events == h.events;
    }
};

// The names in order inside brackets: "[a,b]", and "[]" for a reply with no events.
std::string event_names(const Reply& reply) {
    std::string names = "[";
    for (const auto& event : reply.events) {
        if (names.size() > 1) names += ',';
        names += event.name;
    }
    return names + "]";
}

// These words are the ones that read_step accepts as outcome steps, so a handler's happening can
// match its step; a value outside the listed cases gives "?".
const char* status_word(Reply::Status status) {
    switch (status) {
        case Reply::Status::done:
            return "done";
        case Reply::Status::refused:
            return "refused";
        case Reply::Status::lost:
            return "lost";
        case Reply::Status::not_found:
            return "not_found";
        case Reply::Status::invalid:
            return "invalid";
        case Reply::Status::not_logged_in:
            return "not_logged_in";
    }
    return "?";
}

// The kind's word as a `diagnostic` step writes it in its second token.
const char* diagnostic_word(Diagnostic kind) {
    switch (kind) {
        case Diagnostic::server_error:
            return "server_error";
        case Diagnostic::undecodable_line:
            return "undecodable_line";
        case Diagnostic::overlong_line:
            return "overlong_line";
        case Diagnostic::keepalive_stopped:
            return "keepalive_stopped";
        case Diagnostic::malformed_event:
            return "malformed_event";
        case Diagnostic::cache_full:
            return "cache_full";
        case Diagnostic::command_refused:
            return "command_refused";
    }
    return "?";
}

// The same words as the set that a `status` step accepts.
const char* status_word(Session::Status status) {
    switch (status) {
        case Session::Status::idle:
            return "idle";
        case Session::Status::connecting:
            return "connecting";
        case Session::Status::open:
            return "open";
        case Session::Status::closing:
            return "closing";
        case Session::Status::closed:
            return "closed";
    }
    return "?";
}

// Rethrows to read the message; an exception outside the std::exception hierarchy gets a fixed
// text.
std::string reason_of(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "an exception that is no std::exception";
    }
}

std::string value_text(const ParamValue& value) {
    // Text values are quoted in wire form; every other value is written by its own str().
    if (const auto* text = value.if_text()) return quoted_wire(*text);
    return value.str();
}

// ---- the player ----

// The kinds of events that a transcript names; each session of it watches them.
struct Watched {
    // Filled by read_event while the whole script is parsed, so every session of the transcript
    // subscribes to every event name used anywhere in it.
    std::set<std::string> raw;
    std::set<std::string> typed;
};

// Holds the live HandSession, the hand clock and two queues of what the session did, lines it
// wrote and happenings; steps act through drive and move_to and take the queues' heads in order
// through expect_line and expect.
class Player {
  public:
    explicit Player(Watched watched) : watched_(std::move(watched)) {}
    // Not copyable: the session's handlers and subscribers capture `this`.
    Player(const Player&) = delete;
    Player& operator=(const Player&) = delete;
    // The session goes first: its handlers, called as it ends, log into the members below.
    ~Player() { hand_.reset(); }

    // ---- sessions ----

    void open() {
        // Each session starts the clock at START again, so `at` steps after a `session` step count
        // from the start once more.
        now_ = START;
        hand_ = std::make_unique<HandSession>();
        Session& s = hand_->session;
        // Diagnostic and close handlers are set before start, so whatever the session reports
        // while starting is logged too.
        s.on_diagnostic([this](Diagnostic kind, std::string_view text) {
            happen({{"diagnostic", diagnostic_word(kind), quoted_plain(text)}, {}, {}});
        });
        s.on_closed([this](const std::exception_ptr& failure) { ended(failure); });
        for (const auto& name : watched_.raw) {
            watch_raw(name);
        }
        for (const auto& name : watched_.typed) {
            watch_typed(name);
        }
        // Starting goes through drive like every other step; start's own completion adds a
        // `closed` happening only for a failure.
        drive([&] {
            s.start([this](const std::exception_ptr& failure) {
                if (failure) ended(failure);
            });
            s.handle_open(now_);
        });
    }

    // The session ends: everything it did must have been expected, also while it is destroyed
    // (a handler still waiting hears that it was lost then).
    void close() {
        // Without a session there is nothing to end, so closing twice does nothing.
        if (!hand_) return;
        // Leftovers are reported here with the step that caused them, before teardown adds its own
        // happenings.
        quiet();
        // Destroying the session is what makes a handler still waiting report `lost`, which lands
        // in happened_ and must have been expected.
        hand_.reset();
        if (!happened_.empty()) {
            throw StepFailed{
                "when the session was destroyed, unexpected: " + happened_.front().text(),
                happened_.front().cause};
        }
    }

    // ---- driving ----

    // Runs `body` against the session at the current time, once everything before was
    // expected; then the timers that are due run, and what the session wrote is taken.
    template <class F>
    void drive(F&& body) {
        // The order matters: earlier output must be accounted for before the call, so an
        // unexpected line or happening names its own step rather than this one.
        quiet();
        attempt(body);
        settle(now_);
    }

    void move_to(Clock::time_point at) {
        // Time only moves forward within a session; `at` steps are absolute times since START.
        if (at < now_) {
            throw StepFailed{"the clock cannot go back from " + seconds_text(now_ - START) + " s"};
        }
        quiet();
        // Timers due by `at` run at their own deadlines first; the clock then jumps to `at` even
        // when none was due. With the clock at 1 s, a timer due at 1.5 s and `at 3`, the timer
        // runs at 1.5 s and the clock ends at 3 s.
        settle(at);
        now_ = at;
    }

    [[nodiscard]] Session& session() { return hand_->session; }
    [[nodiscard]] Clock::time_point now() const { return now_; }

    // ---- what happened ----

    void happen(Happening h) {
        // Stamps the happening with the step being played, so a failure found later can name its
        // cause.
        h.cause = step_line_;
        happened_.push_back(std::move(h));
    }

    // The step being played, to which what happens now belongs.
    void play_line(std::size_t line) { step_line_ = line; }

    void expect_line(const std::string& line) {
        // A `send` step expects the oldest written line that no step has taken yet.
        if (written_.empty()) {
            throw StepFailed{"the session wrote nothing more\n  expected: send " + line};
        }
        // The line is taken off before the comparison, so it is consumed whether or not it
        // matches.
        std::string got = std::move(written_.front().first);
        written_.pop_front();
        if (got != line) {
            throw StepFailed{"the session wrote another line\n  expected: send " + line +
                             "\n  written:  send " + got};
        }
    }

    void expect(const Expected& expected, const std::string& step) {
        // Happenings are taken in the order they happened; an expectation cannot skip over an
        // earlier one.
        if (happened_.empty()) throw StepFailed{"nothing happened\n  expected: " + step};
        Happening got = std::move(happened_.front());
        happened_.pop_front();
        if (!expected.matches(got)) {
            throw StepFailed{"something else happened\n  expected: " + step +
                             "\n  happened: " + got.text()};
        }
    }

    // A completion handler named `name`, which logs each call.
    OnReply handler(const std::string& name) {
        // Shared by every copy of the handler, so that a copy called again is seen too.
        return [this, name, calls = std::make_shared<int>(0)](const Reply& reply) {
            // Words as an outcome step writes them, status first: `refused j 5 "message"
            // param="x"`, or `lost j "reason"`.
            Happening h;
            h.words = {status_word(reply.status), name};
            if (reply.error) {
                h.words.push_back(std::to_string(reply.error->number));
                h.words.push_back(quoted_wire(reply.error->message));
                if (reply.error->param) {
                    h.words.push_back("param=" + quoted_wire(*reply.error->param));
                }
            } else if (!reply.reason.empty()) {
                // A reason is recorded only for replies without a server error.
                h.words.push_back(quoted_plain(reply.reason));
            }
            h.events = event_names(reply);
            // A call after the first gets "a second call:" in front, so it matches no outcome step
            // and fails as unexpected.
            if (++*calls > 1) h.words.insert(h.words.begin(), {"a", "second", "call:"});
            happen(std::move(h));
        };
    }

  private:
    // Nothing that the session did before this point went unexpected. A failure names the
    // step during which the unexpected thing happened.
    void quiet() {
        // Written lines are checked before happenings, so an unexpected line is reported first
        // when both are left over.
        if (!written_.empty()) {
            throw StepFailed{
                "the session wrote a line that the transcript does not expect\n"
                "  written:  send " +
                    written_.front().first,
                written_.front().second};
        }
        if (!happened_.empty()) {
            throw StepFailed{"unexpected: " + happened_.front().text(), happened_.front().cause};
        }
    }

    // Calls into the session; what they throw is something that happened.
    template <class F>
    void attempt(F&& body) {
        // Only std::exception becomes a `threw` happening; anything else propagates out of the
        // step.
        try {
            body();
        } catch (const std::exception& e) {
            happen({{"threw", quoted_plain(e.what())}, {}, {}});
        }
    }

    // The timers that fall due until `until` run, each at its deadline, as a loop would run
    // them; what the session writes meanwhile is written whole.
    void settle(Clock::time_point until) {
        Session& s = session();
        // The hand session is drained at the current time before the first timer check and again
        // after each timer run.
        hand_->drain(now_);
        // poll_timeout gives the earliest deadline; the loop stops when there is none or it lies
        // beyond `until`.
        for (int runs = 0;; ++runs) {
            const auto due = s.poll_timeout();
            if (!due || *due > until) break;
            // A timer that keeps rearming at or before `until` would loop forever; after
            // MAX_TIMER_RUNS runs the step fails instead.
            if (runs == MAX_TIMER_RUNS) {
                throw StepFailed{"the timers ran " + std::to_string(runs) +
                                 " times without an end"};
            }
            // A deadline already past runs at the current time: a timer due at 5 s found at 6 s
            // runs at 6 s, since the clock never goes back.
            now_ = std::max(now_, *due);
            attempt([&] { s.handle_timeout(now_); });
            hand_->drain(now_);
        }
        // Each collected line is stamped with the current step, so a stray line names the step
        // that made it.
        for (auto& line : hand_->take_lines()) {
            written_.emplace_back(std::move(line), step_line_);
        }
    }

    void ended(const std::exception_ptr& failure) {
        Happening h{{"closed"}, {}, {}};
        // A clean close gives the bare word `closed`; a failure adds its message as a quoted plain
        // text.
        if (failure) h.words.push_back(quoted_plain(reason_of(failure)));
        happen(std::move(h));
    }

    void watch_raw(const std::string& name) {
        // Records every field's raw wire value in order, duplicates included; Expected::matches
        // reads a repeated key by its last value.
        session().subscribe(name, Subscriber([this](Session&, Event& event) {
                                Happening h{{"event", std::string(event.name())}, {}, {}};
                                for (const auto& field : event.line().fields()) {
                                    h.fields.emplace_back(field.key, field.raw);
                                }
                                happen(std::move(h));
                            }));
    }

    template <class T, class Words>
    void typed(const char* name, Words words) {
        // `words` turns the typed event into the step's words after "event" and its name.
        session().subscribe<T>([this, name, words](Session&, const T& event) {
            Happening h{{"event", name}, {}, {}};
            for (auto& word : words(event)) {
                h.words.push_back(std::move(word));
            }
            happen(std::move(h));
        });
    }

    static std::vector<std::string> user_words(const User& user) {
        return {std::to_string(user.id()), quoted_wire(user.nickname())};
    }
    static std::vector<std::string> channel_words(const Channel& channel) {
        return {std::to_string(channel.id()), quoted_wire(channel.path())};
    }

    // Each name in TYPED needs a branch here: read_event accepts a typed name only from TYPED, and
    // a name with no branch here would subscribe to nothing.
    void watch_typed(const std::string& name) {
        using Words = std::vector<std::string>;
        const auto id = [](std::int64_t n) { return std::to_string(n); };
        if (name == "text") {
            typed<TextMessage>("text", [id](const TextMessage& m) {
                // The sender's id, nickname and text, the texts quoted in wire form.
                return Words{id(m.from), quoted_wire(m.nickname), quoted_wire(m.wire)};
            });
        } else if (name == "Joined") {
            typed<Joined>("Joined", [](const Joined& e) { return channel_words(e.channel); });
        } else if (name == "Left") {
            typed<Left>("Left", [id](const Left& e) { return Words{id(e.channel)}; });
        } else if (name == "Kicked") {
            typed<Kicked>("Kicked", [id](const Kicked& e) {
                return Words{id(e.by), id(e.channel)};
            });
        } else if (name == "LoggedOut") {
            typed<LoggedOut>("LoggedOut", [](const LoggedOut&) { return Words{}; });
        } else if (name == "UserLoggedIn") {
            typed<UserLoggedIn>("UserLoggedIn",
                                [](const UserLoggedIn& e) { return user_words(e.user); });
        } else if (name == "UserLoggedOut") {
            typed<UserLoggedOut>("UserLoggedOut",
                                 [](const UserLoggedOut& e) { return user_words(e.user); });
        } else if (name == "UserJoined") {
            typed<UserJoined>("UserJoined", [id](const UserJoined& e) {
                auto words = user_words(e.user);
                words.push_back(id(e.channel));
                return words;
            });
        } else if (name == "UserLeft") {
            typed<UserLeft>("UserLeft", [id](const UserLeft& e) {
                auto words = user_words(e.user);
                words.push_back(id(e.channel));
                return words;
            });
        } else if (name == "UserUpdated") {
            typed<UserUpdated>("UserUpdated", [id](const UserUpdated& e) {
                auto words = user_words(e.user);
                // After the user's id and nickname come the status mode and the status message.
                words.push_back(id(e.user.status_mode()));
                words.push_back(quoted_wire(e.user.status_message()));
                return words;
            });
        } else if (name == "ChannelAdded") {
            typed<ChannelAdded>("ChannelAdded", [](const ChannelAdded& e) {
                auto words = channel_words(e.channel);
                words.push_back(quoted_wire(e.channel.topic()));
                return words;
            });
        } else if (name == "ChannelUpdated") {
            typed<ChannelUpdated>("ChannelUpdated", [](const ChannelUpdated& e) {
                auto words = channel_words(e.channel);
                words.push_back(quoted_wire(e.channel.topic()));
                return words;
            });
        } else if (name == "ChannelRemoved") {
            typed<ChannelRemoved>("ChannelRemoved",
                                  [](const ChannelRemoved& e) { return channel_words(e.channel); });
        } else if (name == "FileAdded") {
            typed<FileAdded>("FileAdded", [id](const FileAdded& e) {
                return Words{id(e.file.id()), quoted_wire(e.file.name()), id(e.file.size()),
                             id(e.file.channel_id())};
            });
        } else if (name == "FileRemoved") {
            typed<FileRemoved>("FileRemoved", [id](const FileRemoved& e) {
                return Words{quoted_wire(e.name), id(e.channel_id)};
            });
        } else if (name == "ServerUpdated") {
            // ServerUpdated alone is compared by fields, not by words: each property as key=value,
            // none where the event carries no properties.
            session().subscribe<ServerUpdated>([this](Session&, const ServerUpdated& e) {
                Happening h{{"event", "ServerUpdated"}, {}, {}};
                if (e.properties != nullptr) {
                    for (const auto& [key, value] : *e.properties) {
                        h.fields.emplace_back(key, value_text(value));
                    }
                }
                happen(std::move(h));
            });
        }
    }

    // Copied at construction; every session that open() makes subscribes to these names.
    Watched watched_;
    std::unique_ptr<HandSession> hand_;
    Clock::time_point now_ = START;
    // Lines wait here until a `send` step takes them or quiet() finds them unexpected.
    std::deque<std::pair<std::string, std::size_t>> written_;  // each with its step's line
    std::deque<Happening> happened_;
    // Set by play_line before each step runs; happen() and settle() stamp everything with it.
    std::size_t step_line_ = 0;
};

// The typed events, by the names that a step gives them.
constexpr std::array<std::string_view, 16> TYPED = {
    "text",           "Joined",        "Left",      "Kicked",      "LoggedOut",    "UserLoggedIn",
    "UserLoggedOut",  "UserJoined",    "UserLeft",  "UserUpdated", "ChannelAdded", "ChannelUpdated",
    "ChannelRemoved", "ServerUpdated", "FileAdded", "FileRemoved"};

// ---- calls ----

// One argument of a call.
struct Arg {
    // none stands for "-" or a missing argument, wire for a quoted text as written, plain for a
    // plain: text converted from wire, number for a whole number, word for a bare name.
    enum class Kind { none, wire, plain, number, word };
    Kind kind = Kind::none;
    std::string text;  // the wire text, the plain text or the word
    std::int64_t number = 0;
};

Arg arg_of(std::string_view token) {
    // The order of the checks matters: "-" first, then a quoted text, then plain:, then a number
    // before a name, so "5" is a number.
    if (token == "-") return {};
    if (auto text = quoted_text(token)) return {Arg::Kind::wire, std::move(*text)};
    if (token.starts_with("plain:")) {
        // Skips the six characters of "plain:"; the quoted text after them is converted from wire
        // form, so the step writes it as it would stand on the wire.
        if (auto text = quoted_text(token.substr(6))) return {Arg::Kind::plain, from_wire(*text)};
        throw ParseError{"plain: takes a quoted text: " + std::string(token)};
    }
    if (const auto n = number_of(token)) return {Arg::Kind::number, {}, *n};
    if (is_name(token)) return {Arg::Kind::word, std::string(token)};
    throw ParseError{"cannot read the argument " + std::string(token)};
}

// A kind that is neither wire nor number, including none, gives an empty Lookup.
Lookup lookup_of(const Arg& arg) {
    switch (arg.kind) {
        case Arg::Kind::wire:
            return {std::string_view(arg.text)};
        case Arg::Kind::number:
            return {arg.number};
        default:
            return {};
    }
}

// A wire text passes as it stands; a plain one goes in as Plain; any other kind gives an empty
// Text.
Text text_of(const Arg& arg) {
    switch (arg.kind) {
        case Arg::Kind::wire:
            return {std::string_view(arg.text)};
        case Arg::Kind::plain:
            return {Plain{arg.text}};
        default:
            return {};
    }
}

std::optional<Text> text_of(const std::optional<Arg>& arg) {
    if (!arg) return std::nullopt;
    return text_of(*arg);
}

// The arguments of one call, checked as the command reads them.
class Args {
  public:
    Args(std::string command, const std::vector<std::string>& tokens)
        : command_(std::move(command)) {
        // Positional arguments come first; once a key=value has appeared, any other token is an
        // error, as is a key given twice.
        for (const auto& token : tokens) {
            if (auto kv = key_value(token)) {
                for (const auto& [key, value] : named_) {
                    if (key == kv->first) throw ParseError{"the key " + key + " stands twice"};
                }
                named_.push_back(std::move(*kv));
            } else {
                if (!named_.empty()) throw ParseError{"an argument after key=value: " + token};
                positional_.push_back(arg_of(token));
            }
        }
    }

    Arg lookup(std::size_t i) {
        // A lookup may be left out with "-", or be a quoted name or a number.
        return take(i, {Arg::Kind::none, Arg::Kind::wire, Arg::Kind::number}, "a lookup");
    }
    Arg text(std::size_t i) {
        return take(i, {Arg::Kind::none, Arg::Kind::wire, Arg::Kind::plain}, "a text");
    }
    std::int64_t integer(std::size_t i) {
        // A whole number admits no "-": a missing integer fails with "is a whole number".
        const Arg arg = take(i, {Arg::Kind::number}, "a whole number");
        return arg.number;
    }
    bool flag(std::size_t i, bool otherwise) {
        const Arg arg = take(i, {Arg::Kind::none, Arg::Kind::word}, "true or false");
        // "-" or a missing argument gives the caller's default; only the words true and false are
        // read.
        if (arg.kind == Arg::Kind::none) return otherwise;
        if (arg.text != "true" && arg.text != "false") {
            throw ParseError{command_ + ": argument " + std::to_string(i + 1) +
                             " is true or false"};
        }
        return arg.text == "true";
    }
    std::optional<Arg> named_text(const std::string& key) {
        // The key counts as read even when absent, so finish() does not reject a key that this
        // command reads.
        auto raw = take_named(key);
        if (!raw) return std::nullopt;
        Arg arg = arg_of(*raw);
        if (arg.kind != Arg::Kind::wire && arg.kind != Arg::Kind::plain) {
            throw ParseError{command_ + ": " + key + "= takes a quoted text"};
        }
        return arg;
    }
    std::optional<std::int64_t> named_int(const std::string& key) {
        auto raw = take_named(key);
        if (!raw) return std::nullopt;
        const auto n = number_of(*raw);
        if (!n) throw ParseError{command_ + ": " + key + "= takes a whole number"};
        return n;
    }
    // Every key=value, as send_command takes them: values as the wire writes them.
    ParamMap params() {
        ParamMap params;
        for (const auto& [key, value] : named_) {
            // Each value is decoded from wire form into the ParamMap; an empty value such as k= is
            // refused.
            if (value.empty()) throw ParseError{command_ + ": " + key + "= takes a value"};
            params.set(key, LineView::decode(value));
        }
        // Every key counts as read, so finish() skips its check of unknown keys.
        taken_all_ = true;
        return params;
    }

    // What was given and not read is a mistake.
    void finish() const {
        // used_ is one past the highest index read: join reads arguments 1 and 2, so `join 1 "pw"
        // 3` fails with "join takes 2 arguments, not 3".
        if (positional_.size() > used_) {
            throw ParseError{command_ + " takes " + std::to_string(used_) + " arguments, not " +
                             std::to_string(positional_.size())};
        }
        if (taken_all_) return;
        for (const auto& [key, value] : named_) {
            if (!taken_.contains(key)) throw ParseError{command_ + " takes no " + key + "="};
        }
    }

  private:
    Arg take(std::size_t i, std::initializer_list<Arg::Kind> kinds, const char* what) {
        // Recorded before the kind check, so finish() counts even an argument that failed.
        used_ = std::max(used_, i + 1);
        // A missing argument reads as none, which only readers that allow none accept.
        Arg arg = i < positional_.size() ? positional_[i] : Arg{};
        if (std::find(kinds.begin(), kinds.end(), arg.kind) == kinds.end()) {
            throw ParseError{command_ + ": argument " + std::to_string(i + 1) + " is " + what};
        }
        return arg;
    }

    std::optional<std::string> take_named(const std::string& key) {
        taken_.insert(key);
        for (const auto& [k, value] : named_) {
            if (k == key) return value;
        }
        return std::nullopt;
    }

    std::string command_;
    std::vector<Arg> positional_;
    std::vector<std::pair<std::string, std::string>> named_;
    std::set<std::string> taken_;
    bool taken_all_ = false;
    std::size_t used_ = 0;
};

// A command of tt/commands.hpp, called with the completion that the step gives.
using Command = std::function<void(Session&, Completion)>;

// Reads the arguments of `name` into the call it makes; nothing for a name that is no command.
std::optional<Command> command_of(const std::string& name, Args& a) {
    using S = Session;
    using C = Completion;
    if (name == "join") {
        // Arguments are read now, while parsing, so a wrong argument is a ParseError at read time;
        // the closure keeps the parsed values for playing.
        return [ch = a.lookup(0), pw = a.text(1)](S& s, C c) {
            s.join(lookup_of(ch), text_of(pw), std::move(c));
        };
    }
    if (name == "leave") return [](S& s, C c) { s.leave(std::move(c)); };
    if (name == "delete_file") {
        return [ch = a.lookup(0), file = a.text(1)](S& s, C c) {
            s.delete_file(lookup_of(ch), text_of(file), std::move(c));
        };
    }
    if (name == "make_channel") {
        // Only the keys given set fields of NewChannel; max_users passes on as given or absent.
        return [parent = a.lookup(0), n = a.named_text("name"), topic = a.named_text("topic"),
                pw = a.named_text("password"), op = a.named_text("op_password"),
                max = a.named_int("max_users"), type = a.named_int("type")](S& s, C c) {
            NewChannel channel;
            if (n) channel.name = text_of(*n);
            if (topic) channel.topic = text_of(*topic);
            if (pw) channel.password = text_of(*pw);
            if (op) channel.op_password = text_of(*op);
            channel.max_users = max;
            if (type) channel.type = *type;
            s.make_channel(lookup_of(parent), channel, std::move(c));
        };
    }
    if (name == "update_channel") {
        return [ch = a.lookup(0), n = a.named_text("name"), topic = a.named_text("topic"),
                pw = a.named_text("password"), op = a.named_text("op_password"),
                max = a.named_int("max_users"), type = a.named_int("type")](S& s, C c) {
            // Keys left out stay empty optionals, which update_channel takes as fields not to
            // change.
            s.update_channel(lookup_of(ch),
                             {.name = text_of(n),
                              .topic = text_of(topic),
                              .password = text_of(pw),
                              .op_password = text_of(op),
                              .max_users = max,
                              .type = type},
                             std::move(c));
        };
    }
    if (name == "remove_channel") {
        return [ch = a.lookup(0)](S& s, C c) { s.remove_channel(lookup_of(ch), std::move(c)); };
    }
    if (name == "op") {
        // The third argument, true or false, defaults to true where it is "-" or left out.
        return [user = a.lookup(0), ch = a.lookup(1), make = a.flag(2, true), pw = a.text(3)](S& s,
                                                                                              C c) {
            s.op(lookup_of(user), lookup_of(ch), make, text_of(pw), std::move(c));
        };
    }
    if (name == "kick") {
        return [user = a.lookup(0), ch = a.lookup(1)](S& s, C c) {
            s.kick(lookup_of(user), lookup_of(ch), std::move(c));
        };
    }
    if (name == "move") {
        return [user = a.lookup(0), ch = a.lookup(1)](S& s, C c) {
            s.move(lookup_of(user), lookup_of(ch), std::move(c));
        };
    }
    if (name == "change_nickname") {
        return [n = a.text(0)](S& s, C c) { s.change_nickname(text_of(n), std::move(c)); };
    }
    if (name == "change_status") {
        return [mode = a.integer(0), message = a.text(1)](S& s, C c) {
            s.change_status(mode, text_of(message), std::move(c));
        };
    }
    if (name == "subscribe_user" || name == "unsubscribe_user") {
        // Both commands read the same arguments; `on` picks which is called when the step is
        // played.
        const bool on = name == "subscribe_user";
        return [on, user = a.lookup(0), what = a.integer(1)](S& s, C c) {
            if (on) {
                s.subscribe_user(lookup_of(user), what, std::move(c));
            } else {
                s.unsubscribe_user(lookup_of(user), what, std::move(c));
            }
        };
    }
    if (name == "logout") return [](S& s, C c) { s.logout(std::move(c)); };
    if (name == "user_message" || name == "custom_message") {
        // Both messages read a recipient and a text; `custom` picks the call when played.
        const bool custom = name == "custom_message";
        return [custom, to = a.lookup(0), content = a.text(1)](S& s, C c) {
            if (custom) {
                s.custom_message(lookup_of(to), text_of(content), std::move(c));
            } else {
                s.user_message(lookup_of(to), text_of(content), std::move(c));
            }
        };
    }
    if (name == "channel_message") {
        return [content = a.text(0), to = a.lookup(1)](S& s, C c) {
            s.channel_message(text_of(content), lookup_of(to), std::move(c));
        };
    }
    if (name == "broadcast_message") {
        return [content = a.text(0)](S& s, C c) {
            s.broadcast_message(text_of(content), std::move(c));
        };
    }
    if (name == "ban") {
        return [user = a.lookup(0), ch = a.lookup(1)](S& s, C c) {
            s.ban(lookup_of(user), lookup_of(ch), std::move(c));
        };
    }
    using ByText = void (ClientCommands::*)(Text, Lookup, Completion);
    // These four commands share one signature, text, lookup and completion, and are called through
    // the member pointer.
    const std::map<std::string, ByText, std::less<>> by_text = {
        {"ban_username", &ClientCommands::ban_username},
        {"ban_address", &ClientCommands::ban_address},
        {"unban_username", &ClientCommands::unban_username},
        {"unban_address", &ClientCommands::unban_address},
    };
    if (const auto found = by_text.find(name); found != by_text.end()) {
        return [call = found->second, value = a.text(0), ch = a.lookup(1)](S& s, C c) {
            (s.*call)(text_of(value), lookup_of(ch), std::move(c));
        };
    }
    if (name == "list_bans") {
        return [index = a.integer(0), count = a.integer(1), ch = a.lookup(2)](S& s, C c) {
            // list_bans takes the completion before the channel lookup.
            s.list_bans(index, count, std::move(c), lookup_of(ch));
        };
    }
    if (name == "list_accounts") {
        return [index = a.integer(0), count = a.integer(1)](S& s, C c) {
            s.list_accounts(index, count, std::move(c));
        };
    }
    if (name == "new_account") {
        return [user = a.named_text("username"), pw = a.named_text("password"),
                type = a.named_int("type"), rights = a.named_int("rights"),
                note = a.named_text("note"), initial = a.named_text("initial_channel")](S& s, C c) {
            NewAccount account;
            if (user) account.username = text_of(*user);
            if (pw) account.password = text_of(*pw);
            if (type) account.type = *type;
            if (rights) account.rights = *rights;
            if (note) account.note = text_of(*note);
            if (initial) account.initial_channel = text_of(*initial);
            s.new_account(account, std::move(c));
        };
    }
    if (name == "delete_account") {
        return [user = a.text(0)](S& s, C c) { s.delete_account(text_of(user), std::move(c)); };
    }
    if (name == "query_stats") return [](S& s, C c) { s.query_stats(std::move(c)); };
    if (name == "update_server") {
        return [n = a.named_text("name"), motd = a.named_text("motd"),
                timeout = a.named_int("user_timeout"), max = a.named_int("max_users"),
                per_ip = a.named_int("max_ip_logins"), delay = a.named_int("login_delay"),
                attempts = a.named_int("max_login_attempts")](S& s, C c) {
            s.update_server({.name = text_of(n),
                             .motd = text_of(motd),
                             .user_timeout = timeout,
                             .max_users = max,
                             .max_ip_logins = per_ip,
                             .login_delay = delay,
                             .max_login_attempts = attempts},
                            std::move(c));
        };
    }
    if (name == "save_config") return [](S& s, C c) { s.save_config(std::move(c)); };
    if (name == "send_command") {
        const Arg word = a.text(0);
        // The command's name must be a quoted text; its parameters are the step's key=value
        // tokens, read through params().
        if (word.kind != Arg::Kind::wire) throw ParseError{"send_command: the command is quoted"};
        return [word = word.text, params = a.params()](S& s, C c) {
            s.send_command(word, params, std::move(c));
        };
    }
    // No match: read_call then throws "no call" for the name.
    return std::nullopt;
}

// ---- the steps ----

struct Step {
    std::size_t line = 0;
    // Runs the step against the player; the line is what a failure in it reports.
    std::function<void(Player&)> run;
};

struct Script {
    std::vector<Step> steps;
    Watched watched;
    std::map<std::string, std::size_t> handlers;  // handler name -> line of its call
    std::map<std::string, std::size_t> outcomes;  // handler name -> line of its outcome
    // Every parse error of the file, with its line, so a bad transcript is reported in full rather
    // than one error at a time.
    std::vector<TranscriptFailure> errors;
    // The count of lines read; failures at the end of the transcript point at it.
    std::size_t last_line = 0;
};

// A handler's name, once in a file.
void name_handler(Script& script, const std::string& name, std::size_t line) {
    // A handler name may stand in one call of the whole file, across sessions, since outcome steps
    // find their handler by name alone.
    if (const auto [at, fresh] = script.handlers.emplace(name, line); !fresh) {
        throw ParseError{"the handler " + name + " is named at line " + std::to_string(at->second) +
                         " already"};
    }
}

// `call ...`: the call, with its completion.
std::function<void(Player&)> read_call(const std::string& rest, Script& script, std::size_t line) {
    // The call's name runs to the first space; everything after is its arguments.
    const std::size_t space = rest.find(' ');
    const std::string name = rest.substr(0, space);
    const std::string args_text = space == std::string::npos ? "" : rest.substr(space + 1);
    // A raw send is not split into tokens, so quotes and # stay in the line as written.
    if (name == "send") {
        // The raw path: the rest of the step is the line, up to an arrow.
        std::string raw = args_text;
        std::optional<std::string> handler;
        // The last " -> " splits off the handler: `call send ping x=1 -> p` sends "ping x=1" with
        // handler p.
        if (const std::size_t arrow = raw.rfind(" -> "); arrow != std::string::npos) {
            handler = raw.substr(arrow + 4);
            raw.resize(arrow);
            if (!is_name(*handler)) throw ParseError{"call send: -> takes a handler's name"};
        }
        if (!handler) return [raw](Player& p) { p.drive([&] { p.session().send(raw); }); };
        name_handler(script, *handler, line);
        return [raw, h = *handler](Player& p) {
            p.drive([&] { p.session().send(raw, p.handler(h)); });
        };
    }
    std::vector<std::string> tokens = tokens_of(args_text);
    std::optional<std::string> handler;
    std::optional<ParamValue> id;
    if (const auto arrow = std::find(tokens.begin(), tokens.end(), "->"); arrow != tokens.end()) {
        // The arrow must be second to last: one target after it and nothing more.
        if (arrow + 2 != tokens.end()) throw ParseError{"-> takes one handler's name or one id"};
        const std::string& target = *(arrow + 1);
        // A number after the arrow is an id, then a quoted text is an id, then a bare name is a
        // handler: `-> 5` is an id, `-> j` a handler.
        if (const auto n = number_of(target)) {
            id = ParamValue(*n);
        } else if (auto text = quoted_text(target)) {
            id = ParamValue(std::move(*text));
        } else if (is_name(target)) {
            handler = target;
        } else {
            throw ParseError{"-> takes a handler's name or an id: " + target};
        }
        tokens.erase(arrow, tokens.end());
    }
    if (name == "disconnect" || name == "resume") {
        // These calls take no arguments, no handler and no id.
        if (handler || id || !tokens.empty()) throw ParseError{name + " takes nothing"};
        if (name == "disconnect") {
            return [](Player& p) { p.drive([&] { p.session().disconnect(); }); };
        }
        return [](Player& p) { p.drive([&] { p.session().resume(); }); };
    }
    if (name == "pause") {
        // pause takes one optional word, read_on, and nothing else.
        if (handler || id || tokens.size() > 1 || (tokens.size() == 1 && tokens[0] != "read_on")) {
            throw ParseError{"pause [read_on]"};
        }
        return [read_on = !tokens.empty()](Player& p) {
            p.drive([&] { p.session().pause(read_on); });
        };
    }
    if (name == "close_gracefully") {
        // Without an argument the session gets 2 seconds; a negative or unreadable number fails.
        const auto seconds = tokens.size() == 1 ? seconds_of(tokens[0]) : std::optional(2.0);
        if (handler || id || tokens.size() > 1 || !seconds) {
            throw ParseError{"close_gracefully [SECONDS]"};
        }
        return [seconds = *seconds](Player& p) {
            p.drive([&] { p.session().close_gracefully(seconds); });
        };
    }
    if (handler) name_handler(script, *handler, line);
    Args args(name, tokens);
    std::function<void(Player&)> run;
    if (name == "login") {
        // login takes a handler but not an id; without a handler it passes an empty OnReply.
        if (id) throw ParseError{"login takes a handler, not an id"};
        run = [nick = args.named_text("nickname"), user = args.named_text("username"),
               pw = args.named_text("password"), client = args.named_text("client"),
               protocol = args.named_text("protocol"), version = args.named_text("version"),
               handler](Player& p) {
            Login login;
            if (nick) login.nickname = text_of(*nick);
            if (user) login.username = text_of(*user);
            if (pw) login.password = text_of(*pw);
            if (client) login.client = text_of(*client);
            if (protocol) login.protocol = text_of(*protocol);
            if (version) login.version = text_of(*version);
            p.drive([&] { p.session().login(login, handler ? p.handler(*handler) : OnReply{}); });
        };
    } else if (auto command = command_of(name, args)) {
        run = [command = std::move(*command), handler, id](Player& p) {
            p.drive([&] {
                // A default Completion where the step gives neither handler nor id.
                Completion then;
                if (handler) {
                    then = Completion(p.handler(*handler));
                } else if (id) {
                    then = Completion(*id);
                }
                command(p.session(), std::move(then));
            });
        };
    } else {
        throw ParseError{"no call " + name};
    }
    // Checked last, after the command has read its arguments, since finish() relies on what was
    // read.
    args.finish();
    return run;
}

// An outcome step: `done NAME ...`, `refused NAME ...`, and the others.
Expected read_outcome(const std::string& word, const std::vector<std::string>& tokens,
                      Script& script, std::size_t line) {
    Expected e;
    std::vector<std::string> rest(tokens.begin() + 1, tokens.end());
    // An optional events=[...] comes last and is split off before the name and the other words are
    // checked.
    if (!rest.empty() && rest.back().starts_with("events=")) {
        e.events = rest.back().substr(7);
        if (e.events->front() != '[' || e.events->back() != ']') {
            throw ParseError{"events= takes a list: events=[ok]"};
        }
        rest.pop_back();
    }
    if (rest.empty() || !is_name(rest[0])) throw ParseError{word + " takes a handler's name"};
    // emplace keeps the first line when a handler has several outcome steps.
    script.outcomes.emplace(rest[0], line);
    e.words = {word};
    e.words.insert(e.words.end(), rest.begin(), rest.end());
    const auto quoted_at = [&](std::size_t i) {
        if (i >= rest.size() || !quoted_text(rest[i])) {
            throw ParseError{word + ": argument " + std::to_string(i + 1) + " is a quoted text"};
        }
    };
    if (word == "done") {
        if (rest.size() != 1) throw ParseError{"done takes a handler's name alone"};
    } else if (word == "refused") {
        // refused needs a number, a quoted message and at most one param="..." after the name.
        if (rest.size() < 3 || rest.size() > 4 || !number_of(rest[1])) {
            throw ParseError{R"(refused NAME NUMBER "MESSAGE" [param="P"])"};
        }
        quoted_at(2);
        if (rest.size() == 4 && !rest[3].starts_with("param=\"")) {
            throw ParseError{"refused: the last argument is param=\"...\""};
        }
    } else if (word == "not_found") {
        if (rest.size() != 2) throw ParseError{"not_found NAME \"REASON\""};
        quoted_at(1);
    } else {
        // lost, invalid and not_logged_in take an optional quoted reason.
        if (rest.size() > 2) throw ParseError{word + " NAME [\"REASON\"]"};
        if (rest.size() == 2) quoted_at(1);
    }
    return e;
}

// `event ...`.
Expected read_event(const std::vector<std::string>& tokens, Script& script) {
    if (tokens.size() < 2) throw ParseError{"event takes the event's name"};
    const std::string& name = tokens[1];
    Expected e;
    e.words = {"event", name};
    const bool typed = std::find(TYPED.begin(), TYPED.end(), name) != TYPED.end();
    // Typed events compare their words, apart from ServerUpdated, which compares fields as raw
    // events do.
    const bool with_fields = !typed || name == "ServerUpdated";
    if (typed) {
        script.watched.typed.insert(name);
    } else {
        // A raw event's name must be a name with no capitals, so it cannot be taken for a typed
        // event such as Joined.
        if (!is_name(name) || std::any_of(name.begin(), name.end(), [](char c) {
                return std::isupper(static_cast<unsigned char>(c)) != 0;
            })) {
            throw ParseError{"no event " + name +
                             ": a typed event has the name of its type, a "
                             "raw one is in lower case"};
        }
        script.watched.raw.insert(name);
    }
    for (std::size_t i = 2; i < tokens.size(); ++i) {
        if (with_fields) {
            auto kv = key_value(tokens[i]);
            if (!kv) throw ParseError{"event " + name + " takes key=value: " + tokens[i]};
            e.fields.push_back(std::move(*kv));
        } else {
            // A typed event's words are only numbers and quoted texts.
            if (!number_of(tokens[i]) && !quoted_text(tokens[i])) {
                throw ParseError{"event " + name + " takes numbers and quoted texts: " + tokens[i]};
            }
            e.words.push_back(tokens[i]);
        }
    }
    return e;
}

Clock::duration duration_of(double seconds) {
    // Rounds to the nearest tick of the session clock.
    return std::chrono::round<Clock::duration>(std::chrono::duration<double>(seconds));
}

void read_step(const std::string& text, std::size_t line, Script& script) {
    const std::size_t space = text.find(' ');
    const std::string word = text.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : text.substr(space + 1);
    auto add = [&](std::function<void(Player&)> run) {
        script.steps.push_back({line, std::move(run)});
    };
    // recv, send, call and session read the rest of the line as it stands, before any splitting
    // into tokens.
    if (word == "recv") {
        std::string bytes = rest;
        // A trailing backslash delivers the bytes without CRLF, so one line can be split over
        // steps: `recv ab\` then `recv cd` delivers "abcd" and CRLF.
        if (bytes.ends_with('\\')) {
            bytes.pop_back();
        } else {
            bytes += "\r\n";
        }
        add([bytes](Player& p) { p.drive([&] { p.session().handle_input(bytes, p.now()); }); });
        return;
    }
    if (word == "send") {
        // The rest of the line, as written, is the exact text the next written line must have.
        add([rest](Player& p) { p.expect_line(rest); });
        return;
    }
    if (word == "call") {
        if (rest.empty()) throw ParseError{"call takes a command"};
        add(read_call(rest, script, line));
        return;
    }
    if (word == "session") {
        // Ends the current session, checking that all it did was expected, and starts a fresh one
        // on a clock reset to START.
        add([](Player& p) {
            p.close();
            p.open();
        });
        return;
    }
    const auto tokens = tokens_of(text);
    const auto expect = [&](Expected e) {
        add([e = std::move(e), step = joined(tokens)](Player& p) { p.expect(e, step); });
    };
    if (word == "eof") {
        if (tokens.size() != 1) throw ParseError{"eof takes nothing"};
        add([](Player& p) { p.drive([&] { p.session().handle_input_end(p.now()); }); });
    } else if (word == "at") {
        const auto seconds = tokens.size() == 2 ? seconds_of(tokens[1]) : std::nullopt;
        if (!seconds) throw ParseError{"at takes a number of seconds"};
        add([at = START + duration_of(*seconds)](Player& p) { p.move_to(at); });
    } else if (word == "done" || word == "refused" || word == "lost" || word == "not_found" ||
               word == "invalid" || word == "not_logged_in") {
        Expected e = read_outcome(word, tokens, script, line);
        // A reason left out is not compared.
        if ((word == "lost" || word == "invalid" || word == "not_logged_in") &&
            e.words.size() == 2) {
            e.loose = true;
        }
        expect(std::move(e));
    } else if (word == "event") {
        expect(read_event(tokens, script));
    } else if (word == "diagnostic") {
        if (tokens.size() != 3 || !quoted_text(tokens[2])) {
            throw ParseError{"diagnostic KIND \"TEXT\""};
        }
        // A diagnostic's words must equal the step's tokens exactly: kind and quoted text.
        expect({tokens, false, {}, {}});
    } else if (word == "closed" || word == "threw") {
        // closed takes an optional quoted reason; threw requires exactly one quoted message.
        if (tokens.size() > 2 || (tokens.size() == 2 && !quoted_text(tokens[1])) ||
            (word == "threw" && tokens.size() != 2)) {
            throw ParseError{word + (word == "threw" ? " \"MESSAGE\"" : " [\"REASON\"]")};
        }
        expect({tokens, false, {}, {}});
    } else if (word == "waiting") {
        const auto n = tokens.size() == 2 ? number_of(tokens[1]) : std::nullopt;
        if (!n || *n < 0) throw ParseError{"waiting takes a number of lines"};
        add([n = static_cast<std::size_t>(*n)](Player& p) {
            // The count of lines waiting in the session must equal the step's number exactly.
            if (const auto w = p.session().waiting_lines(); w != n) {
                throw StepFailed{"waiting " + std::to_string(n) + ", but " + std::to_string(w) +
                                 " lines wait"};
            }
        });
    } else if (word == "status") {
        const std::set<std::string> known = {"idle", "connecting", "open", "closing", "closed"};
        if (tokens.size() != 2 || !known.contains(tokens[1])) {
            throw ParseError{"status idle|connecting|open|closing|closed"};
        }
        add([want = tokens[1]](Player& p) {
            if (const std::string is = status_word(p.session().status()); is != want) {
                throw StepFailed{"status " + want + ", but the session is " + is};
            }
        });
    } else {
        throw ParseError{"no step " + word};
    }
}

Script read_script(std::string_view text) {
    Script script;
    std::size_t number = 0;
    // Running up to and including the end makes the text after the last newline a line too; when
    // the text ends in a newline that line is empty and is only counted.
    for (std::size_t from = 0; from <= text.size();) {
        std::size_t end = text.find('\n', from);
        if (end == std::string_view::npos) end = text.size();
        std::string line(text.substr(from, end - from));
        from = end + 1;
        ++number;
        // Trailing blanks and carriage returns are dropped, so files with CRLF line ends read the
        // same.
        while (!line.empty() &&
               (line.back() == ' ' || line.back() == '\t' || line.back() == '\r')) {
            line.pop_back();
        }
        const std::size_t first = line.find_first_not_of(" \t");
        // Blank and comment lines are skipped but still counted, so reported lines match the file.
        if (first == std::string::npos || line[first] == '#') continue;
        // A step that cannot be read is recorded and reading goes on with the next line.
        try {
            read_step(line.substr(first), number, script);
        } catch (const ParseError& e) {
            script.errors.push_back({number, "cannot read the step: " + e.message});
        }
    }
    script.last_line = number;
    // Pairs are checked both ways: a handler with no outcome step is reported at its call, an
    // outcome with no call at the outcome.
    for (const auto& [name, line] : script.handlers) {
        if (!script.outcomes.contains(name)) {
            script.errors.push_back(
                {line, "the handler " + name + " has no outcome step (done, refused, lost, ...)"});
        }
    }
    for (const auto& [name, line] : script.outcomes) {
        if (!script.handlers.contains(name)) {
            script.errors.push_back({line, "no call names the handler " + name});
        }
    }
    // Sorted by line, so the errors read in file order although the pairing errors were added
    // last.
    std::sort(script.errors.begin(), script.errors.end(),
              [](const auto& a, const auto& b) { return a.line < b.line; });
    return script;
}

}  // namespace

std::vector<TranscriptFailure> run_transcript(std::string_view text) {
    // Parse errors are returned all together and nothing is played; playing stops at the first
    // failure, so it reports at most one.
    Script script = read_script(text);
    if (!script.errors.empty()) return std::move(script.errors);
    Player player(script.watched);
    std::size_t line = 0;
    bool at_end = false;
    try {
        player.open();
        for (const auto& step : script.steps) {
            line = step.line;
            player.play_line(line);
            step.run(player);
        }
        at_end = true;
        // Failures while closing point at the transcript's last line and are marked as coming at
        // the end.
        line = script.last_line;
        player.close();
    } catch (const StepFailed& failure) {
        // A failure's own line, the step that caused it, is preferred over the line of the step
        // that found it.
        return {{failure.line != 0 ? failure.line : line,
                 (at_end ? "at the end of the transcript: " : "") + failure.message}};
    }
    return {};
}

std::vector<TranscriptFailure> run_transcript_file(const std::filesystem::path& file) {
    // Binary mode keeps carriage returns, which read_script drops itself.
    std::ifstream in(file, std::ios::binary);
    if (!in) return {{0, "cannot read " + file.string()}};
    std::ostringstream text;
    text << in.rdbuf();
    return run_transcript(text.str());
}

}  // namespace tt::test
