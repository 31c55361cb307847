/*
 * Runs one ttcli command against a connected TeamTalkServer. Cli::run finds the command's entry,
 * reads its words with read_args and calls the entry's member function. A UsageError, Failure or
 * tt::ArgumentError thrown below becomes one error line on err_, plus a JSON status line on out_
 * with --json, and the status EXIT_USAGE or EXIT_FAILED. Every server request goes through call,
 * which takes its time budget from an armed Deadline or from started_ plus --timeout; checked then
 * turns a refusal or a lost connection into a Failure. Users and channels are listed from the
 * library's cache, while accounts and bans are fetched page by page through all_pages. run sets
 * command_, line_ and started_, which report, json(), status_line and call read later.
 */
#include "cli.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>

#include "commands.hpp"
#include "common/console.hpp"
#include "common/visible.hpp"
#include "format.hpp"
#include "tt/answers.hpp"
#include "tt/codec.hpp"
#include "tt/commands.hpp"
#include "tt/constants.hpp"
#include "tt/errors.hpp"
#include "tt/views.hpp"

namespace ttcli {

namespace {

// Items of a listing that a page of the server's holds.
constexpr std::int64_t PAGE = 100;

// A number after "#" (an id), or nothing.
std::optional<std::int64_t> hash_id(std::string_view word) {
    if (word.size() < 2 || word[0] != '#') return std::nullopt;
    std::int64_t id = 0;
    const auto* first = word.data() + 1;
    const auto* last = word.data() + word.size();
    const auto [end, ec] = std::from_chars(first, last, id);
    // from_chars must consume all of the rest, and the id must be positive: "#12" gives 12, while
    // "#0", "#12x" and "#" give nothing, so callers then look the word up as a name or path.
    if (ec != std::errc{} || end != last || id <= 0) return std::nullopt;
    return id;
}

std::int64_t whole_number(std::string_view option, std::string_view text) {
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    // from_chars accepts no leading '+' or space, so "+5" and " 5" are refused along with
    // negatives and trailing text.
    if (ec != std::errc{} || end != text.data() + text.size() || number < 0) {
        throw UsageError{std::string(option) + " needs a whole number, not \"" +
                         common::visible(text) + "\""};
    }
    return number;
}

// A channel path as the server writes it: starting and ending with "/".
std::string as_path(std::string_view word) {
    std::string path(word);
    // The word "Lobby" becomes "/Lobby/" and "/A" becomes "/A/"; an empty word becomes "/",
    // because the inserted slash is also the last character.
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    if (path.back() != '/') path += '/';
    return path;
}

// Text from the server, decoded and with what would steer the terminal made visible.
std::string shown(std::string_view wire) {
    return common::visible(tt::from_wire(wire));
}

std::string or_dash(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string type_name(std::int64_t usertype) {
    if (usertype == tt::USERTYPE_ADMIN) return "admin";
    if (usertype == tt::USERTYPE_DEFAULT) return "default";
    // Any other user type is shown as its number.
    return std::to_string(usertype);
}

std::string ban_kind(std::int64_t type) {
    // The username bit decides between "username" and "ip"; the channel bit only adds a suffix, so
    // a username ban on a channel reads "username,channel".
    std::string kind = (type & tt::BANTYPE_USERNAME) != 0 ? "username" : "ip";
    if ((type & tt::BANTYPE_CHANNEL) != 0) kind += ",channel";
    return kind;
}

std::string channel_type(std::int64_t type) {
    // Extra bits are appended in the order of MORE; a permanent classroom channel, for example,
    // reads "permanent,classroom".
    std::string out = (type & tt::CHANNEL_PERMANENT) != 0 ? "permanent" : "temporary";
    static constexpr std::pair<std::int64_t, const char*> MORE[] = {
        {tt::CHANNEL_SOLO_TRANSMIT, "solo"},
        {tt::CHANNEL_CLASSROOM, "classroom"},
        {tt::CHANNEL_OPERATOR_RECVONLY, "operator-receive-only"},
        {tt::CHANNEL_NO_VOICEACTIVATION, "no-voice-activation"},
        {tt::CHANNEL_NO_RECORDING, "no-recording"},
    };
    for (const auto& [bit, name] : MORE) {
        if ((type & bit) != 0) out += std::string(",") + name;
    }
    return out;
}

// Keys whose values are secrets, left out of everything ttcli prints.
bool secret_key(std::string_view key) {
    // A key is hidden when it contains the lowercase text "password" anywhere, for example
    // "password" or "oppassword".
    return key.find("password") != std::string_view::npos;
}

std::string people_value(const tt::ParamValue& value) {
    // Text values are decoded from the wire form, made visible and quoted; every other value is
    // made visible from its str() form without quotes.
    if (const auto* text = value.if_text()) return "\"" + shown(*text) + "\"";
    return common::visible(value.str());
}

// An event as `watch` and `raw` print it for people: its name, then key=value.
std::string event_line(std::string_view event, const tt::ParamMap& params) {
    std::string line = common::visible(event);
    for (const auto& [key, value] : params) {
        // A secret key is dropped from the line entirely, with no placeholder in its place.
        if (!secret_key(key)) line += " " + common::visible(key) + "=" + people_value(value);
    }
    return line;
}

void add_event(JsonLine& line, std::string_view event, const tt::ParamMap& params) {
    line.text("event", event);
    for (const auto& [key, value] : params) {
        // This is the same filter as event_line, so JSON output leaves out the same keys as the
        // text form.
        if (!secret_key(key)) line.value(key, value);
    }
}

bool answered_yes(std::string_view answer) {
    std::string word;
    // Spaces and tabs are removed from anywhere in the answer and letters are lowercased, so " Y e
    // s" counts as yes; an empty answer is no.
    for (const char c : answer) {
        if (c != ' ' && c != '\t') {
            word += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
    }
    return word == "y" || word == "yes";
}

// Every item of a listing that the server gives in pages: `fetch(index, count)` gets one,
// `key(item)` tells items apart. A page shorter or longer than asked for (a server that
// ignores the count) is the last. A page that adds nothing new, or MAX_LISTED items, ends the
// listing early: `cut` then says why.
template <class Fetch, class Key>
auto all_pages(const Fetch& fetch, const Key& key, std::string_view kind,
               std::optional<std::string>& cut) {
    // The result has the type that fetch returns, so the same loop gathers accounts and bans.
    decltype(fetch(0, PAGE)) all;
    std::set<std::string, std::less<>> seen;
    for (std::int64_t index = 0;; index += PAGE) {
        auto page = fetch(index, PAGE);
        bool added = false;
        for (auto& item : page) {
            // A key already seen is skipped, so an item repeated across pages is listed once.
            if (seen.insert(key(item)).second) {
                all.push_back(std::move(item));
                added = true;
            }
        }
        // Only a page of exactly PAGE items can have more after it. With 250 items, the pages hold
        // 100, 100 and 50, and the third page ends the loop; an empty page ends it too.
        if (static_cast<std::int64_t>(page.size()) != PAGE) return all;
        // If a full page adds nothing new, asking again would only repeat it, so the loop stops
        // and reports the index it reached.
        if (!added) {
            cut = "the server sent the " + std::string(kind) + " from " + std::to_string(index) +
                  " on again: the listing stops there and may miss some";
            return all;
        }
        // The bound is checked once per full page, so the count reported is what was actually
        // gathered and can pass MAX_LISTED by less than one page.
        if (all.size() >= MAX_LISTED) {
            cut = "the listing stops at " + std::to_string(all.size()) + " " + std::string(kind) +
                  " (ttcli reads at most " + std::to_string(MAX_LISTED) + "): the server has more";
            return all;
        }
    }
}

// A listing cut short: its reason as a failure, after what it had.
[[noreturn]] void cut_short(const std::string& reason) {
    // The Failure carries no refusal, so run reports it on the plain failure path with
    // EXIT_FAILED; callers print their table before calling this.
    throw Failure{reason, std::nullopt};
}

// Wipes a secret however the scope that holds it ends.
struct WipedOnExit {
    // The guard holds a reference, so the string must be declared before the guard and outlive it;
    // the destructor also runs when an exception unwinds the scope.
    std::string& text;
    ~WipedOnExit() { common::Console::wipe(text); }
};

}  // namespace

// ---- what the library tells besides the answers ----

void ServerNotes::handle(tt::Diagnostic kind, std::string_view) noexcept {
    // Both undecodable and overlong lines count as unreadable; cache_full stays set once reported;
    // every other diagnostic kind is ignored.
    if (kind == tt::Diagnostic::undecodable_line || kind == tt::Diagnostic::overlong_line) {
        ++unreadable;
    } else if (kind == tt::Diagnostic::cache_full) {
        cache_full = true;
    }
}

std::optional<std::string> ServerNotes::unreadable_line() const {
    const std::size_t count = unreadable.load();
    if (count == 0) return std::nullopt;
    // A count of 1 gives "1 line from the server could not be read", and 3 gives "3 lines …".
    return std::to_string(count) + (count == 1 ? " line" : " lines") +
           " from the server could not be read";
}

void check_text_size(std::string_view what, std::string_view text) {
    // The length is counted in bytes, not characters; a text of exactly MAX_TEXT_BYTES bytes
    // passes.
    if (text.size() <= MAX_TEXT_BYTES) return;
    throw UsageError{std::string(what) + " is " + std::to_string(text.size()) +
                     " bytes long: the server keeps at most " + std::to_string(MAX_TEXT_BYTES) +
                     " and would cut the rest"};
}

std::string help_page(const Args& args) {
    // With no argument this returns the shell's overview; with a name it returns that command's
    // page, and an unknown name is a usage error.
    if (args.positional.empty()) return shell_help();
    const Command* command = find_command(args.positional[0]);
    if (command == nullptr) {
        throw UsageError{"no command \"" + common::visible(args.positional[0]) + "\""};
    }
    return command_help(*command);
}

// ---- running a command ----

int Cli::run(const std::vector<std::string>& words, std::size_t line) {
    // An empty line succeeds without touching the stored command, line or start time.
    if (words.empty()) return EXIT_DONE;
    // These are set before anything can throw, so report and the status lines name this command,
    // and call measures --timeout from this moment.
    command_ = words.front();
    line_ = line;
    started_ = Clock::now();
    try {
        const Command* command = find_command(command_);
        if (command == nullptr) throw UsageError{"unknown command (help lists them)"};
        // The table test holds run to be null exactly for top_level entries, so they are refused
        // here, before the member pointer is called.
        if (command->scope == Scope::top_level) {
            throw UsageError{"only as the command of ttcli itself, not inside a shell"};
        }
        const Args args = read_args(*command, {words.begin() + 1, words.end()});
        (this->*command->run)(args);
        return EXIT_DONE;
    } catch (const UsageError& usage) {
        return report(command_, usage.message, EXIT_USAGE, line);
    } catch (const Failure& failure) {
        // A refusal prints the message built by checked, and with --json a "refused" status whose
        // error object holds the server's number, message and optional param, decoded from the
        // wire form.
        if (!failure.refusal) return report(command_, failure.message, EXIT_FAILED, line);
        err_ << "ttcli: " << (line > 0 ? "line " + std::to_string(line) + ": " : "")
             << common::visible(command_) << ": " << failure.message << '\n';
        if (options_.json) {
            JsonLine error;
            error.number("number", failure.refusal->number)
                .text("message", tt::from_wire(failure.refusal->message));
            if (failure.refusal->param) error.text("param", tt::from_wire(*failure.refusal->param));
            status_line("refused", JsonLine().object("error", error));
        }
        return EXIT_FAILED;
    } catch (const tt::ArgumentError& bad) {
        // The library's text is made visible because it can quote what was typed.
        return report(command_, common::visible(bad.what()), EXIT_FAILED, line);
    }
}

int Cli::report(std::string_view command, const std::string& message, int status,
                std::size_t line) {
    // These are stored so that the JSON status line written below names the same command and line
    // as the error line.
    command_ = command;
    line_ = line;
    err_ << "ttcli: " << (line > 0 ? "line " + std::to_string(line) + ": " : "")
         << (command.empty() ? "" : common::visible(command) + ": ") << message << '\n';
    if (options_.json) {
        // EXIT_USAGE gives the status "usage"; every other status gives "failed".
        status_line(status == EXIT_USAGE ? "usage" : "failed", JsonLine().text("reason", message));
    }
    return status;
}

JsonLine Cli::json() const {
    JsonLine line;
    // When the command comes from a numbered line, every JSON object starts with "line", so each
    // output can be traced back to its line.
    if (line_ > 0) line.number("line", static_cast<std::int64_t>(line_));
    return line;
}

void Cli::status_line(std::string_view status, const JsonLine& fields) {
    JsonLine line = json();
    // Fields come in a fixed order: line, command, status, then the caller's fields.
    line.text("command", command_).text("status", status).append(fields);
    out_ << line.str() << '\n';
    // Output is flushed after each status line, so a reader on a pipe gets it as soon as it is
    // written.
    out_.flush();
}

void Cli::done() {
    // In text form a successful command prints nothing here; only JSON gets a "done" line.
    if (options_.json) status_line("done", {});
    out_.flush();
}

void Cli::table(const Table& rows, const std::vector<std::string>& objects) {
    // In JSON mode the prebuilt objects are printed one per line and the rows are not used;
    // otherwise cells are cut only when terminal_ is set.
    if (options_.json) {
        for (const std::string& line : objects) {
            out_ << line << '\n';
        }
        out_.flush();
        return;
    }
    print_table(out_, rows, terminal_);
}

void Cli::check_cache_bound(std::size_t listed, std::size_t bound, std::string_view kind) {
    // Both conditions are needed: the listing reached the bound and the library reported a full
    // cache. For example, 2 channels listed with a bound of 2 fails, after the table has been
    // printed.
    if (listed < bound || !notes_.cache_full) return;
    cut_short("the listing stops at ttcli's cache bound of " + std::to_string(bound) + " " +
              std::string(kind) + ": the server has more");
}

// ---- the seam to the library ----

tt::Reply Cli::call(const std::function<void(tt::Completion)>& send) {
    // An armed deadline supplies both the end time and the span named in the message. Otherwise
    // the end is started_ plus --timeout, so every request of one command shares one budget. With
    // --timeout 2.5 and 1 s spent on earlier requests, this request gets 1.5 s.
    const auto armed = deadline_ != nullptr ? deadline_->at() : std::nullopt;
    const double span = armed ? deadline_->span() : options_.timeout;
    const auto until = armed ? *armed
                             : started_ + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(span));
    const auto expired = [&] { return deadline_ != nullptr && deadline_->expired(); };
    const auto timed_out = [&] {
        return Failure{"no answer within " + format_seconds(span) + " (--timeout)", std::nullopt};
    };
    const double left = std::chrono::duration<double>(until - Clock::now()).count();
    // When no time is left, or the deadline has already expired, the request fails before anything
    // is sent.
    if (left <= 0 || expired()) throw timed_out();
    // A session that was logged out or is disconnecting fails at once, with its own message.
    if (server_.logged_out) throw Failure{"the server logged ttcli out", std::nullopt};
    if (server_.disconnecting) throw Failure{"stopped", std::nullopt};
    tt::Reply reply;
    try {
        // The library waits at most the seconds that are left.
        reply = server_.call(send, left);
    } catch (const tt::TimeoutError&) {
        throw timed_out();
    } catch (const tt::Error& lost) {
        // An error after the deadline has expired is reported as a time-out, not as a lost
        // connection.
        if (expired()) throw timed_out();
        throw Failure{lost_reason(lost.what()), std::nullopt};
    }
    // The library refuses, at once, what names nothing that the server has or cannot be sent.
    if (!reply.sent()) throw Failure{common::visible(reply.reason), std::nullopt};
    // A reply that the library marks lost is treated the same way when the deadline has expired.
    if (reply.lost() && expired()) throw timed_out();
    return reply;
}

tt::Reply Cli::expect_done(const std::function<void(tt::Completion)>& send) {
    return checked(call(send));
}

tt::Reply Cli::checked(tt::Reply reply) const {
    // The refusal is kept in the Failure so run can print it in the "refused" form; the message
    // reads like "… (error 2006)".
    if (reply.refused() && reply.error) {
        throw Failure{
            shown(reply.error->message) + " (error " + std::to_string(reply.error->number) + ")",
            reply.error};
    }
    if (reply.lost()) throw Failure{lost_reason(reply.reason), std::nullopt};
    return reply;
}

std::string Cli::lost_reason(std::string_view what) const {
    // A logout takes precedence; otherwise the message names the host and port, made visible.
    if (server_.logged_out) return "the server logged ttcli out";
    return "connection lost: " + common::visible(server_.host) + " port " +
           std::to_string(server_.tcpport) + ": " + common::visible(what);
}

std::int64_t Cli::user_id(std::string_view word) const {
    // A "#id" is checked against the cache; any other word must equal a cached nickname exactly
    // after wire decoding.
    if (const auto id = hash_id(word)) {
        if (!server_.user(*id)) throw Failure{"no user has id " + std::to_string(*id), {}};
        return *id;
    }
    std::vector<std::int64_t> ids;
    for (const tt::Record& record : server_.users) {
        const tt::User user(record, server_.state());
        if (tt::from_wire(user.nickname()) == word) ids.push_back(user.id());
    }
    if (ids.empty()) throw Failure{"no user is called \"" + common::visible(word) + "\"", {}};
    // Several matches fail and list the ids, for example: 2 users are called "bob": #4, #9.
    if (ids.size() > 1) {
        std::string list;
        for (const std::int64_t id : ids) {
            list += (list.empty() ? "#" : ", #") + std::to_string(id);
        }
        throw Failure{std::to_string(ids.size()) + " users are called \"" + common::visible(word) +
                          "\": " + list,
                      {}};
    }
    return ids.front();
}

std::int64_t Cli::channel_id(std::string_view word) const {
    if (const auto id = hash_id(word)) {
        if (!server_.channel(*id)) throw Failure{"no channel has id " + std::to_string(*id), {}};
        return *id;
    }
    // The word is normalised first, so "Lobby" matches the cached path "/Lobby/"; the first match
    // in cache order is returned.
    const std::string path = as_path(word);
    for (const tt::Record& record : server_.channels) {
        const tt::Channel channel(record, server_.state());
        if (tt::from_wire(channel.path()) == path) return channel.id();
    }
    throw Failure{"no channel " + common::visible(path), {}};
}

void Cli::confirm(const Args& args, const std::string& what) {
    // --yes skips the question. Without a way to ask, the command stops as a usage error, and
    // nothing is sent.
    if (args.flag("--yes")) return;
    if (!prompter_.can_ask || !prompter_.can_ask()) {
        throw UsageError{"this would " + what + ": --yes does it without a terminal to ask on"};
    }
    const Question question(*this);
    std::string answer;
    try {
        answer = prompter_.ask(what + "? [y/N] ");
    } catch (const common::EndOfInput&) {
        answer.clear();
    }
    if (!answered_yes(answer)) throw Failure{"not done: not confirmed", {}};
}

std::string Cli::ask_new_secret(const std::string& what) {
    const Question question(*this);
    std::string first = prompter_.ask_secret(what + ": ");
    std::string second = prompter_.ask_secret("the same again: ");
    const bool same = first == second;
    // The second copy is wiped at once. On a mismatch the first copy is wiped too; on a match, the
    // first copy is returned for the caller to wipe.
    common::Console::wipe(second);
    if (!same) {
        common::Console::wipe(first);
        throw Failure{"the two answers differ: nothing was sent", {}};
    }
    return first;
}

// ---- texts ----

void Cli::send_text(std::string_view what, const std::string& text,
                    const std::function<void(tt::Text, tt::Completion)>& send) {
    // The size is checked before anything is sent; the text goes out as tt::Plain.
    check_text_size(what, text);
    expect_done([&](tt::Completion then) { return send(tt::Plain{text}, std::move(then)); });
    done();
}

void Cli::say(const Args& args) {
    const std::int64_t channel = channel_id(args.positional[0]);
    const auto* own = server_.me.find("chanid");
    // ttcli is inside when its own chanid parameter equals the target channel's id.
    const bool inside = own != nullptr && *own == tt::ParamValue(channel);
    // The server takes a text to a channel only from a user in it, or an administrator. The
    // shell's session stays where the operator put it (join); ttcli's own command joins.
    if (line_ == 0 && !inside && !administrator()) {
        // The size is checked before joining, so an over-long text fails without a change of
        // channel.
        check_text_size("TEXT", args.positional[1]);
        join_channel(args, channel);
        // The note goes to err_, so the table or JSON output on out_ is unchanged.
        err_ << "ttcli: say: joined " << shown(server_.channel(channel)->path())
             << " first: an ordinary account talks only in its own channel\n";
        err_.flush();
    }
    try {
        send_text("TEXT", args.positional[1], [&](tt::Text text, tt::Completion then) {
            return server_.channel_message(text, channel, std::move(then));
        });
    } catch (Failure& refused) {
        // The hint is added only for a not-authorized refusal while outside the channel; the
        // message is changed in place and the same Failure is rethrown.
        if (refused.refusal && refused.refusal->number == tt::CMD_ERR_NOT_AUTHORIZED && !inside) {
            refused.message += ": join the channel first";
        }
        throw;
    }
}

void Cli::join(const Args& args) {
    join_channel(args, channel_id(args.positional[0]));
    done();
}

void Cli::join_channel(const Args& args, std::int64_t channel) {
    // The dereference relies on channel_id having just confirmed that the channel is in the cache.
    std::string password = channel_password(args, *server_.channel(channel));
    const WipedOnExit wipe{password};
    check_text_size("the channel's password", password);
    expect_done([&](tt::Completion then) {
        return server_.join(channel, tt::Plain{password}, std::move(then));
    });
}

void Cli::leave(const Args&) {
    if (server_.me.find("chanid") == nullptr) throw Failure{"ttcli is in no channel", {}};
    expect_done([&](tt::Completion then) { return server_.leave(std::move(then)); });
    done();
}

std::string Cli::channel_password(const Args& args, const tt::Channel& channel) {
    if (const auto* variable = args.value("--password-env")) {
        // With --password-env, the prompter takes the secret from the named variable; a missing
        // take_secret or an unset variable is a usage error.
        auto taken = prompter_.take_secret ? prompter_.take_secret(*variable) : std::nullopt;
        if (!taken) {
            throw UsageError{"--password-env: " + common::visible(*variable) + " is not set"};
        }
        return std::move(*taken);
    }
    // An administrator joins without the password.
    if (!channel.has_password() || administrator() || !prompter_.can_ask_secret ||
        !prompter_.can_ask_secret()) {
        // No password is sent when the channel has none, when ttcli is an administrator, or when
        // there is no way to ask for it.
        return {};
    }
    const Question question(*this);
    return prompter_.ask_secret("password of " + shown(channel.path()) + ": ");
}

bool Cli::administrator() const {
    // Administrator status is read from the session's own usertype parameter.
    const auto* type = server_.me.find("usertype");
    return type != nullptr && *type == tt::ParamValue(tt::USERTYPE_ADMIN);
}

void Cli::tell(const Args& args) {
    const std::int64_t user = user_id(args.positional[0]);
    send_text("TEXT", args.positional[1], [&](tt::Text text, tt::Completion then) {
        return server_.user_message(user, text, std::move(then));
    });
}

void Cli::broadcast(const Args& args) {
    send_text("TEXT", args.positional[0], [&](tt::Text text, tt::Completion then) {
        return server_.broadcast_message(text, std::move(then));
    });
}

void Cli::topic(const Args& args) {
    const std::int64_t channel = channel_id(args.positional[0]);
    send_text("TEXT", args.positional[1], [&](tt::Text text, tt::Completion then) {
        tt::ChannelChanges changes;
        changes.topic = text;
        return server_.update_channel(channel, changes, std::move(then));
    });
}

// ---- users and channels ----

void Cli::move(const Args& args) {
    const std::int64_t user = user_id(args.positional[0]);
    const std::int64_t channel = channel_id(args.positional[1]);
    expect_done([&](tt::Completion then) { return server_.move(user, channel, std::move(then)); });
    done();
}

void Cli::kick(const Args& args) {
    const std::int64_t user = user_id(args.positional[0]);
    // Without a CHANNEL word, channel stays 0 and the kick below is sent without a channel.
    const std::int64_t channel = args.positional.size() > 1 ? channel_id(args.positional[1]) : 0;
    expect_done([&](tt::Completion then) {
        return channel == 0 ? server_.kick(user, {}, std::move(then))
                            : server_.kick(user, channel, std::move(then));
    });
    done();
}

void Cli::op_status(const Args& args, bool make) {
    const std::int64_t user = user_id(args.positional[0]);
    const std::int64_t channel = channel_id(args.positional[1]);
    expect_done(
        [&](tt::Completion then) { return server_.op(user, channel, make, {}, std::move(then)); });
    done();
}

void Cli::op(const Args& args) {
    op_status(args, true);
}

void Cli::deop(const Args& args) {
    op_status(args, false);
}

void Cli::mkchannel(const Args& args) {
    const std::string path = as_path(args.positional[0]);
    if (path == "/") throw UsageError{"the root channel exists already"};
    // The path is split at the slash before the last name: "/A/B/" gives parent "/A/" and name
    // "B", and "/A/" gives parent "/" and name "A".
    const std::size_t cut = path.rfind('/', path.size() - 2);
    const std::string parent_path = path.substr(0, cut + 1);
    const std::string name = path.substr(cut + 1, path.size() - cut - 2);
    check_text_size("the channel's name", name);
    const auto* variable = args.value("--password-env");
    // The two password sources exclude each other.
    if (variable != nullptr && args.flag("--ask-password")) {
        throw UsageError{"one of --password-env or --ask-password"};
    }
    tt::NewChannel channel;
    channel.name = tt::Plain{name};
    if (const auto* topic = args.value("--topic")) {
        check_text_size("--topic", *topic);
        channel.topic = tt::Plain{*topic};
    }
    if (const auto* most = args.value("--max-users")) {
        channel.max_users = whole_number("--max-users", *most);
    }
    // --temporary gives CHANNEL_DEFAULT; without it the channel is permanent.
    channel.type = args.flag("--temporary") ? tt::CHANNEL_DEFAULT : tt::CHANNEL_PERMANENT;
    // The parent is looked up after the option checks, so a missing parent is a Failure, not a
    // usage error.
    const std::int64_t parent = channel_id(parent_path);
    std::string password;
    if (variable != nullptr) {
        auto taken = prompter_.take_secret ? prompter_.take_secret(*variable) : std::nullopt;
        if (!taken) {
            throw UsageError{"--password-env: " + common::visible(*variable) + " is not set"};
        }
        password = std::move(*taken);
    } else if (args.flag("--ask-password")) {
        password = ask_new_secret("password of " + common::visible(path));
    }
    // Wiped however the command ends.
    const WipedOnExit wipe{password};
    check_text_size("the channel's password", password);
    channel.password = tt::Plain{password};
    expect_done([&](tt::Completion then) {
        return server_.make_channel(parent, channel, std::move(then));
    });
    done();
}

void Cli::rmchannel(const Args& args) {
    const std::int64_t id = channel_id(args.positional[0]);
    const auto channel = server_.channel(id);
    const std::string path = tt::from_wire(channel->path());
    // A parent id of 0 marks the root, and removing it always asks for confirmation.
    if (channel->parent_id() == 0) {
        confirm(args, "remove the root channel and every channel on the server");
    } else {
        // Users are counted by path prefix, so users in "/A/B/" count toward removing "/A/".
        std::size_t users = 0;
        for (const tt::Record& record : server_.users) {
            const tt::User user(record, server_.state());
            const auto in = user.channel_id() ? server_.channel(*user.channel_id()) : std::nullopt;
            if (in && tt::from_wire(in->path()).starts_with(path)) ++users;
        }
        // An empty channel is removed without asking.
        if (users > 0) {
            confirm(args, "remove " + common::visible(path) + " with the " + std::to_string(users) +
                              (users == 1 ? " user" : " users") + " in it");
        }
    }
    expect_done([&](tt::Completion then) { return server_.remove_channel(id, std::move(then)); });
    done();
}

// ---- listings from the cache ----

void Cli::channels(const Args&) {
    std::vector<tt::Channel> all;
    for (const tt::Record& record : server_.channels) {
        all.emplace_back(record, server_.state());
    }
    // The sort uses decoded paths, so "/" comes first and each subchannel follows its parent; the
    // sort is stable, so equal paths keep cache order.
    std::stable_sort(all.begin(), all.end(), [](const tt::Channel& a, const tt::Channel& b) {
        return tt::from_wire(a.path()) < tt::from_wire(b.path());
    });
    Table rows{{"ID", "CHANNEL", "USERS", "MAX", "TYPE", "PASSWORD", "TOPIC"}, {}};
    std::vector<std::string> objects;
    for (const tt::Channel& channel : all) {
        const auto users = static_cast<std::int64_t>(channel.users().size());
        // Table cells are made visible, while the JSON fields below keep the decoded text exact.
        rows.rows.push_back({std::to_string(channel.id()), shown(channel.path()),
                             std::to_string(users), std::to_string(channel.max_users()),
                             channel_type(channel.type()), channel.has_password() ? "yes" : "no",
                             or_dash(shown(channel.topic()))});
        objects.push_back(json()
                              .number("chanid", channel.id())
                              .text("channel", tt::from_wire(channel.path()))
                              .text("topic", tt::from_wire(channel.topic()))
                              .number("users", users)
                              .number("maxusers", channel.max_users())
                              .number("type", channel.type())
                              .boolean("password", channel.has_password())
                              .str());
    }
    table(rows, objects);
    // The bound is checked after the table is printed, so the operator still sees what the cache
    // holds.
    check_cache_bound(server_.channels.size(), server_.cache_limits.channels, "channels");
}

void Cli::users(const Args& args) {
    const auto* sort = args.value("--sort");
    // Only "nickname" or "id" is accepted; without --sort the listing is sorted by nickname.
    if (sort != nullptr && *sort != "nickname" && *sort != "id") {
        throw UsageError{"--sort needs nickname or id, not \"" + common::visible(*sort) + "\""};
    }
    const bool by_id = sort != nullptr && *sort == "id";
    const bool all_users = args.flag("--all");
    const auto* own = server_.me.find("userid");
    std::vector<tt::User> all;
    for (const tt::Record& record : server_.users) {
        const tt::User user(record, server_.state());
        const bool mine = own != nullptr && *own == tt::ParamValue(user.id());
        // ttcli's own session is left out unless --all is given; then it is marked "(this
        // session)" in the table and "self" in JSON.
        if (!mine || all_users) all.push_back(user);
    }
    std::stable_sort(all.begin(), all.end(), [&](const tt::User& a, const tt::User& b) {
        if (by_id) return a.id() < b.id();
        const std::string left = tt::from_wire(a.nickname());
        const std::string right = tt::from_wire(b.nickname());
        // Equal nicknames are ordered by id, so two users called "bob" with #9 and #4 are listed
        // #4 first.
        return left != right ? left < right : a.id() < b.id();
    });
    Table rows{{"ID", "NICKNAME", "USERNAME", "CHANNEL"}, {}};
    std::vector<std::string> objects;
    for (const tt::User& user : all) {
        const bool mine = own != nullptr && *own == tt::ParamValue(user.id());
        std::optional<tt::Channel> channel;
        if (const auto id = user.channel_id()) channel = server_.channel(*id);
        std::string nickname = or_dash(shown(user.nickname()));
        if (mine) nickname += " (this session)";
        rows.rows.push_back({std::to_string(user.id()), nickname, or_dash(shown(user.username())),
                             channel ? shown(channel->path()) : std::string("-")});
        JsonLine line = json();
        line.number("userid", user.id())
            .text("nickname", tt::from_wire(user.nickname()))
            .text("username", tt::from_wire(user.username()));
        if (channel) {
            line.number("chanid", channel->id()).text("channel", tt::from_wire(channel->path()));
        } else {
            // A user with no channel gets JSON nulls and "-" in the table.
            line.null("chanid").null("channel");
        }
        if (all_users) line.boolean("self", mine);
        objects.push_back(line.str());
    }
    table(rows, objects);
    check_cache_bound(server_.users.size(), server_.cache_limits.users, "users");
}

// ---- accounts and bans ----

std::vector<tt::Account> Cli::all_accounts(std::optional<std::string>& cut) {
    return all_pages(
        [&](std::int64_t index, std::int64_t count) {
            return tt::accounts(expect_done([&](tt::Completion then) {
                return server_.list_accounts(index, count, std::move(then));
            }));
        },
        [](const tt::Account& account) { return account.username; }, "accounts", cut);
}

void Cli::accounts(const Args&) {
    std::optional<std::string> cut;
    std::vector<tt::Account> all = all_accounts(cut);
    std::stable_sort(all.begin(), all.end(), [](const tt::Account& a, const tt::Account& b) {
        return a.username < b.username;
    });
    Table rows{{"USERNAME", "TYPE", "NOTE"}, {}};
    std::vector<std::string> objects;
    for (const tt::Account& account : all) {
        rows.rows.push_back({or_dash(shown(account.username)), type_name(account.type),
                             or_dash(shown(account.note))});
        objects.push_back(json()
                              .text("username", tt::from_wire(account.username))
                              .number("usertype", account.type)
                              .text("note", tt::from_wire(account.note))
                              .str());
    }
    table(rows, objects);
    // A listing cut short is reported only after what was gathered has been printed.
    if (cut) cut_short(*cut);
}

void Cli::addaccount(const Args& args) {
    const std::string& name = args.positional[0];
    check_text_size("NAME", name);
    if (const auto* note = args.value("--note")) check_text_size("--note", *note);
    // The source of the new password is checked before anything is sent or fetched.
    if (secrets_.new_password == nullptr &&
        (!prompter_.can_ask_secret || !prompter_.can_ask_secret())) {
        throw UsageError{"no terminal to ask the new password on: set TTCLI_NEW_PASSWORD"};
    }
    if (!args.flag("--replace")) {
        std::optional<std::string> cut;
        const std::vector<tt::Account> all = all_accounts(cut);
        // Names are compared after wire decoding, against every account fetched.
        const bool exists = std::any_of(all.begin(), all.end(), [&](const tt::Account& a) {
            return tt::from_wire(a.username) == name;
        });
        if (exists) {
            throw Failure{"an account \"" + common::visible(name) +
                              "\" exists: --replace replaces it whole, its note included",
                          {}};
        }
    }
    std::string password;
    const WipedOnExit wipe{password};
    if (secrets_.new_password != nullptr) {
        // A password from secrets_ is copied into the local string, which the guard above wipes.
        password.assign(secrets_.new_password->view());
    } else {
        password = ask_new_secret("password of " + common::visible(name));
    }
    check_text_size("the password", password);
    tt::NewAccount account;
    account.username = tt::Plain{name};
    account.password = tt::Plain{password};
    account.type = args.flag("--admin") ? tt::USERTYPE_ADMIN : tt::USERTYPE_DEFAULT;
    // Every new account gets the default account rights; only the type depends on --admin.
    account.rights = tt::USERRIGHT_DEFAULT_ACCOUNT;
    if (const auto* note = args.value("--note")) account.note = tt::Plain{*note};
    expect_done([&](tt::Completion then) { return server_.new_account(account, std::move(then)); });
    done();
}

void Cli::delaccount(const Args& args) {
    const std::string& name = args.positional[0];
    confirm(args, "delete the account \"" + common::visible(name) + "\"");
    expect_done([&](tt::Completion then) {
        return server_.delete_account(tt::Plain{name}, std::move(then));
    });
    done();
}

void Cli::bans(const Args&) {
    std::optional<std::string> cut;
    const std::vector<tt::Ban> all = all_pages(
        [&](std::int64_t index, std::int64_t count) {
            return tt::bans(expect_done([&](tt::Completion then) {
                return server_.list_bans(index, count, std::move(then));
            }));
        },
        [](const tt::Ban& ban) {
            // Two bans that match in type, address, username and channel count as one listed ban,
            // even if their other fields differ.
            return std::to_string(ban.type) + '\n' + ban.address + '\n' + ban.username + '\n' +
                   ban.channel;
        },
        "bans", cut);
    Table rows{{"KIND", "ADDRESS", "USERNAME", "NICKNAME", "CHANNEL"}, {}};
    std::vector<std::string> objects;
    for (const tt::Ban& ban : all) {
        rows.rows.push_back({ban_kind(ban.type), or_dash(shown(ban.address)),
                             or_dash(shown(ban.username)), or_dash(shown(ban.nickname)),
                             or_dash(shown(ban.channel))});
        objects.push_back(json()
                              .number("type", ban.type)
                              .text("ipaddr", tt::from_wire(ban.address))
                              .text("username", tt::from_wire(ban.username))
                              .text("nickname", tt::from_wire(ban.nickname))
                              .text("channel", tt::from_wire(ban.channel))
                              .number("bantime", ban.time)
                              .text("owner", tt::from_wire(ban.owner))
                              .str());
    }
    table(rows, objects);
    if (cut) cut_short(*cut);
}

void Cli::ban(const Args& args) {
    const std::size_t forms = args.positional.size() +
                              (args.value("--username") != nullptr ? 1 : 0) +
                              (args.value("--ip") != nullptr ? 1 : 0);
    if (forms != 1) throw UsageError{"one of USER, --username NAME or --ip ADDRESS"};
    // --kick needs a connected user to kick, so it is refused for --username and --ip bans.
    if (args.flag("--kick") && args.positional.empty()) throw UsageError{"--kick needs USER"};
    if (!args.positional.empty()) return ban_user(args);
    if (const auto* name = args.value("--username")) {
        expect_done([&](tt::Completion then) {
            return server_.ban_username(tt::Plain{*name}, {}, std::move(then));
        });
        return done();
    }
    const std::string& address = *args.value("--ip");
    const auto* own = server_.me.find("ipaddr");
    // ttcli's own decoded ipaddr is compared with the typed address; --yes passes both this check
    // and the confirmation below.
    if (own != nullptr && own->is_text() && tt::from_wire(own->as_text()) == address &&
        !args.flag("--yes")) {
        throw UsageError{common::visible(address) +
                         " is ttcli's own address: banning it shuts this operator out too "
                         "(--yes bans it all the same)"};
    }
    confirm(args,
            "ban the address " + common::visible(address) + " (every user from there is shut out)");
    expect_done([&](tt::Completion then) {
        return server_.ban_address(tt::Plain{address}, {}, std::move(then));
    });
    done();
}

void Cli::ban_user(const Args& args) {
    const std::int64_t id = user_id(args.positional[0]);
    // Copied out of the cache, which the ban and the kick change.
    const auto user = server_.user(id);
    const std::string nickname = shown(user->nickname());
    std::optional<std::string> address;
    // The address is shown only when the cached ipaddr value is text.
    if (const auto* value = user->record().find("ipaddr"); value != nullptr && value->is_text()) {
        address = tt::from_wire(value->as_text());
    }
    const std::string shown_address = address ? common::visible(*address) : std::string();
    const auto* own = server_.me.find("ipaddr");
    const bool own_address =
        address && own != nullptr && own->is_text() && tt::from_wire(own->as_text()) == *address;
    if (own_address && !args.flag("--yes")) {
        throw UsageError{nickname + " comes from ttcli's own address " + shown_address +
                         ": banning it shuts this operator out too (--yes bans it all the same)"};
    }
    // Without a known address, the sentence reads "the address of bob".
    const std::string which = shown_address.empty()
                                  ? "the address of " + nickname
                                  : "the address " + shown_address + " of " + nickname;
    confirm(args, "ban " + which + " (every user from there is shut out)");
    // The ban is sent before the kick, and a failed ban stops the command before any kick is sent.
    expect_done([&](tt::Completion then) { return server_.ban(id, {}, std::move(then)); });
    const bool kick = args.flag("--kick");
    if (kick) {
        expect_done([&](tt::Completion then) { return server_.kick(id, {}, std::move(then)); });
    }
    // JSON gives one "done" line with userid, ipaddr when known, and kicked; text gives one
    // sentence.
    if (options_.json) {
        JsonLine fields;
        fields.number("userid", id);
        if (address) fields.text("ipaddr", *address);
        status_line("done", fields.boolean("kicked", kick));
        return;
    }
    out_ << "banned " << which
         << (kick ? "; kicked off the server" : "; still logged in (--kick kicks off too)") << '\n';
    out_.flush();
}

void Cli::unban(const Args& args) {
    const auto* name = args.value("--username");
    const auto* address = args.value("--ip");
    // Exactly one of the two forms must be given: both or neither is a usage error.
    if ((name == nullptr) == (address == nullptr)) {
        throw UsageError{"one of --username NAME or --ip ADDRESS"};
    }
    expect_done([&](tt::Completion then) {
        return name != nullptr ? server_.unban_username(tt::Plain{*name}, {}, std::move(then))
                               : server_.unban_address(tt::Plain{*address}, {}, std::move(then));
    });
    done();
}

// ---- the server ----

void Cli::stats(const Args&) {
    const tt::Reply reply =
        expect_done([&](tt::Completion then) { return server_.query_stats(std::move(then)); });
    const std::optional<tt::ServerStats> stats = tt::server_stats(reply);
    if (!stats) throw Failure{"the server sent no counters", {}};
    JsonLine object = json();
    Table rows;
    for (const auto& [name, member] : tt::ServerStats::counters) {
        // Each counter is read through its member pointer. "uptime" is formatted as a duration,
        // and names ending in tx or rx as byte counts.
        const std::int64_t value = (*stats).*member;
        object.number(name, value);
        std::string text = std::to_string(value);
        if (name == "uptime") {
            text = format_uptime(value);
        } else if (name.ends_with("tx") || name.ends_with("rx")) {
            text = format_bytes(value);
        }
        rows.rows.push_back({std::string(name) + ":", text});
    }
    // JSON gives one object with every counter; text gives a list with no header.
    if (options_.json) return table(rows, {object.str()});
    // A list of names and values: no header.
    print_table(out_, Table{{}, rows.rows}, terminal_);
}

void Cli::server(const Args& args) {
    tt::ServerChanges changes;
    if (const auto* name = args.value("--name")) {
        check_text_size("--name", *name);
        changes.name = tt::Plain{*name};
    }
    if (const auto* motd = args.value("--motd")) {
        check_text_size("--motd", *motd);
        changes.motd = tt::Plain{*motd};
    }
    if (const auto* seconds = args.value("--user-timeout")) {
        changes.user_timeout = whole_number("--user-timeout", *seconds);
        // A time-out under 10 s, 0 included, needs confirmation before it is sent.
        if (*changes.user_timeout < 10) {
            confirm(args, "set the user time-out to " + std::to_string(*changes.user_timeout) +
                              " s: the server drops every client that is silent that long");
        }
    }
    // With no option given, nothing is sent and the server's settings are only printed.
    if (changes.name || changes.motd || changes.user_timeout) {
        expect_done(
            [&](tt::Completion then) { return server_.update_server(changes, std::move(then)); });
    }
    JsonLine object = json();
    Table rows;
    for (const auto& [key, value] : server_.server_params) {
        if (secret_key(key)) continue;
        object.value(key, value);
        rows.rows.push_back({common::visible(key) + ":", value.is_text()
                                                             ? shown(value.as_text())
                                                             : common::visible(value.str())});
    }
    if (options_.json) return table(rows, {object.str()});
    print_table(out_, Table{{}, rows.rows}, terminal_);
}

void Cli::raw(const Args& args) {
    std::string line;
    for (const std::string& word : args.positional) {
        // Words are joined with single spaces. The shell's raw word already holds the line as
        // typed, and several words from ttcli's own command line are rejoined.
        line += (line.empty() ? "" : " ") + word;
    }
    std::string event;
    tt::ParamMap params;
    tt::parse_tt_message(line, event, params);
    if (event.empty()) throw UsageError{"no command in the line"};
    // ttcli numbers each command it sends, so a line with its own id is refused.
    if (params.contains("id")) {
        throw UsageError{"the line has an id: ttcli numbers each command itself"};
    }
    // call is used here, not expect_done, so the events of a refused command are still printed
    // before checked turns the refusal into a Failure.
    const tt::Reply reply = call(
        [&](tt::Completion then) { return server_.send_command(event, params, std::move(then)); });
    for (const tt::ReplyEvent& answer : reply.events) {
        // How the reply ended is ttcli's own answer, as for every command.
        if (answer.name == "ok" || answer.name == "error") continue;
        if (options_.json) {
            JsonLine out = json();
            add_event(out, answer.name, answer.params);
            out_ << out.str() << '\n';
        } else {
            out_ << event_line(answer.name, answer.params) << '\n';
        }
    }
    out_.flush();
    checked(reply);
    done();
}

void Cli::help(const Args& args) {
    out_ << help_page(args);
    out_.flush();
}

// ---- watch ----

void Cli::print_event(std::string_view event, const tt::ParamMap& params) {
    if (options_.json) {
        JsonLine line;
        add_event(line, event, params);
        out_ << line.str() << '\n';
    } else {
        out_ << event_line(event, params) << '\n';
    }
    out_.flush();
}

void Cli::watch() {
    const tt::TeamTalkServer::Callback print = [this](tt::TeamTalkServer&, std::string_view event,
                                                      tt::ParamMap& params) {
        if (!event.empty()) print_event(event, params);  // not idle time or a pong
    };
    while (!server_.disconnecting && !server_.logged_out) {
        // Each round passes 1.0 to handle_messages, and the disconnecting and logged_out flags are
        // checked again after every round.
        server_.handle_messages(1.0, print);
    }
}

}  // namespace ttcli
