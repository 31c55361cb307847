#include "bot.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string_view>

#include "clipboard.hpp"
#include "common/visible.hpp"
#include "offend.hpp"
#include "presence.hpp"
#include "tt/codec.hpp"
#include "tt/constants.hpp"
#include "tt/diagnostics.hpp"
#include "tt/errors.hpp"
#include "tt/server.hpp"
#include "tt/session.hpp"

namespace heckler {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view CLIPBOARD_ANSWER = "//c";
// A session that lasted this long was a good one: the next wait starts over from the first.
constexpr auto STEADY = std::chrono::minutes(1);

// The waits between attempts to reconnect: the first (1 s by default), then twice as long after
// each failure up to 60 s, each drawn within a quarter either way so that bots that lost one
// server do not all come back at the same moment.
class Backoff {
  public:
    explicit Backoff(double first) : first_(first), delay_(first) {}
    double next() {
        const double wait =
            std::min(MAX_SECONDS, delay_ * std::uniform_real_distribution(0.75, 1.25)(random_));
        delay_ = std::min(MAX_SECONDS, delay_ * 2);
        return wait;
    }
    void reset() noexcept { delay_ = first_; }

  private:
    static constexpr double MAX_SECONDS = 60;
    double first_;
    double delay_;
    std::mt19937 random_{std::random_device{}()};
};

// What the library has to tell, but a refusal of a join that the presence watcher tells is
// told once, by it, and the library's refusals of the bot's own commands are not told.
tt::DiagnosticHandler diagnostics(const tt::Session& session, const Presence& presence,
                                  DiagnosticPrinter& printer) {
    return [&session, &presence, &printer](tt::Diagnostic kind, std::string_view text) {
        if (kind == tt::Diagnostic::server_error && presence.answering_join(session)) return;
        // The bot checks its joins itself, and a reply that cannot go (no channel, a text that
        // echoes one the server sent in no valid wire form) is let go on purpose.
        if (kind == tt::Diagnostic::command_refused) return;
        printer.print(kind, text);
    };
}

// Tells the diagnostics that a session held back, when it ends.
class HeldBack {
  public:
    explicit HeldBack(DiagnosticPrinter& printer) : printer_(printer) {}
    ~HeldBack() { printer_.finish(); }
    HeldBack(const HeldBack&) = delete;
    HeldBack& operator=(const HeldBack&) = delete;

  private:
    DiagnosticPrinter& printer_;
};

// Joins the channel at `path` (wire form) and answers whether the join went out; a path that
// names no channel is reported and nothing is sent for it.
bool join_path(tt::TeamTalkServer& server, const std::string& path) {
    if (server.get_channel(path) == nullptr) {
        std::cerr << "channel not found: " << common::visible(path) << std::endl;
        return false;
    }
    server.join(path);
    return true;
}

// Tells, once the server has answered the joins of a reconnect, that the bot is back and
// where. The server answers commands in order, each with `ok` or an error, and those of a
// command with an id inside its frame: the first answers outside a frame after the login are
// the joins'.
class ReturnWatch {
  public:
    ReturnWatch(std::string where, int joins, ServiceNotifier& notifier, bool again)
        : where_(std::move(where)), joins_(joins), notifier_(notifier), again_(again) {}

    void subscribe(tt::TeamTalkServer& server) {
        server.subscribe("ok", tt::Subscriber(*this, &ReturnWatch::on_answer));
        server.subscribe("error", tt::Subscriber(*this, &ReturnWatch::on_answer));
        if (joins_ == 0) tell(server.session());
    }

  private:
    void on_answer(tt::Session& session, tt::ParamMap& /*params*/) {
        if (joins_ == 0 || !session.state().current_id.empty()) return;
        if (--joins_ == 0) tell(session);
    }
    void tell(const tt::Session& session) const {
        std::string channel = "no channel";
        const auto& state = session.state();
        if (const auto* chanid = state.me.find("chanid")) {
            if (const auto* record = state.get_channel(*chanid)) {
                if (const auto* path = record->find("channel")) channel = path->str();
            }
        }
        if (again_) {
            std::cout << "connected again to " << where_ << ", in " << common::visible(channel)
                      << std::endl;
        }
        const auto* nickname = state.me.find("nickname");
        notifier_.ready("logged in to " + where_ + " as " +
                        common::visible(nickname != nullptr ? nickname->str() : std::string()) +
                        " in " + common::visible(channel));
    }

    std::string where_;
    int joins_;
    ServiceNotifier& notifier_;
    bool again_;
};

// Hands stop requests to `server` while it lives.
class StopWatch {
  public:
    StopWatch(common::StopSignals& signals, tt::TeamTalkServer& server) : signals_(signals) {
        signals_.on_stop([&server] { server.disconnect(); });
    }
    ~StopWatch() { signals_.on_stop({}); }
    StopWatch(const StopWatch&) = delete;
    StopWatch& operator=(const StopWatch&) = delete;

  private:
    common::StopSignals& signals_;
};

std::string seconds_text(double seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f", seconds);
    return text;
}

}  // namespace

bool refusal_may_pass(std::int64_t number) noexcept {
    switch (number) {
        case tt::CMD_ERR_COMMAND_FLOOD:
        case tt::CMD_ERR_MAX_SERVER_USERS_EXCEEDED:
        case tt::CMD_ERR_MAX_LOGINS_PER_IPADDRESS_EXCEEDED:
        case tt::CMD_ERR_LOGINSERVICE_UNAVAILABLE:
            return true;
        default:
            return false;
    }
}

std::string refusal_text(const tt::LoginRefused& refused) {
    // The reason made visible, not what(), which a NUL byte in it would end.
    const std::string& reason = refused.message();
    return "login refused: " +
           common::visible(reason.empty() ? "no reason given" : tt::quoted(reason));
}

int Bot::run() {
    common::Console console(STDIN_FILENO, std::cout, signals_.fd());
    address_ = console.ask("address:");
    const std::string port_answer = console.ask("port");
    const auto port = common::parse_port(port_answer);
    if (!port) {
        throw std::invalid_argument("invalid port \"" + tt::to_wire(port_answer) +
                                    "\": not a number from 1 to 65535");
    }
    port_ = *port;

    const ServiceNotifier::Stopping stopping(notifier_);
    Backoff backoff(limits_.reconnect_delay);
    // Says why the attempt that began at `started` failed, and waits for the next; false when a
    // stop is asked for meanwhile.
    const auto wait_to_retry = [this, &backoff](std::string_view why, Clock::time_point started) {
        if (Clock::now() - started >= STEADY) backoff.reset();
        const double wait = backoff.next();
        std::cerr << why << "; reconnecting in " << seconds_text(wait) << " s" << std::endl;
        notifier_.status("reconnecting in " + seconds_text(wait) + " s");
        return notifier_.sleep_for(signals_, std::chrono::duration<double>(wait));
    };
    for (;;) {
        const auto started = Clock::now();
        try {
            session(answered_ ? nullptr : &console);
            return EXIT_SUCCESS;  // logged out by the server, or asked to stop
        } catch (const tt::LoginRefused& refused) {
            // Only a refusal that can pass by itself is tried again; the others wait for a person.
            if (!options_.reconnect || !answered_ || !refusal_may_pass(refused.number())) throw;
            if (!wait_to_retry(refusal_text(refused), started)) return EXIT_SUCCESS;
        } catch (const tt::Error& lost) {
            if (signals_.requested()) return EXIT_SUCCESS;
            // Until every question is answered there is nothing to reconnect with.
            if (!options_.reconnect || !answered_) throw;
            if (!wait_to_retry("connection lost: " + common::visible(lost.what()), started)) {
                return EXIT_SUCCESS;
            }
        }
    }
}

void Bot::session(common::Console* console) {
    std::optional<tt::TlsOptions> tls;
    if (options_.tls) tls = tt::TlsOptions{!options_.tls_no_verify, options_.tls_ca, {}};
    tt::TeamTalkServer server(address_, port_, tls);
    server.limits = limits_.library;
    Presence presence(std::cout);
    const HeldBack held_back(printer_);
    server.on_diagnostic(diagnostics(server.session(), presence, printer_));
    const StopWatch stop(signals_, server);
    if (console != nullptr) std::cout << "connecting" << std::endl;
    notifier_.status("connecting to " + common::visible(address_) + " port " +
                     std::to_string(port_));
    try {
        server.connect();
    } catch (const tt::ConnectTimeoutError&) {
        throw;  // no answer at all: nothing to say about TLS
    } catch (const tt::TimeoutError& e) {
        // A server that takes only TLS says nothing until the client starts the handshake; one
        // that has answered in plain text before has stopped answering. (The welcome's time
        // runs only once the connection is open.)
        if (tls || answered_in_plain_) throw;
        throw tt::TimeoutError(std::string(e.what()) + " (if it takes only TLS: --tls)");
    }
    if (!tls) answered_in_plain_ = true;
    if (console != nullptr) std::cout << "connected" << std::endl;

    if (console != nullptr) {
        // Typed answers are plain text; the protocol carries texts in wire form.
        mynic_ = tt::to_wire(console->ask("nickname for the bot."));
        username_ = tt::to_wire(console->ask("username"));
        std::string password = console->ask_secret("password");
        std::string wire_password = common::secret_to_wire(password);
        common::Console::wipe(password);
        password_.emplace(wire_password);
        common::Console::wipe(wire_password);
    }
    // A refused login still asks for the channel before it ends the run.
    std::optional<tt::LoginRefused> refused;
    try {
        server.login(mynic_, username_, password_->view(), "TeamTalk5Classic", "5.5.1");
    } catch (const tt::LoginRefused& e) {
        refused = e;
    }
    // The password is kept only to log in again after a lost connection.
    if (!options_.reconnect) password_.reset();

    std::string channel_answer;
    if (console != nullptr) channel_answer = console->ask("channel, eenter //c for clipboard.");
    const bool retried = options_.reconnect && refused && refusal_may_pass(refused->number());
    if (refused && !retried) throw tt::LoginRefused(refused->number(), refused->message());
    if (console != nullptr) {
        if (channel_answer == CLIPBOARD_ANSWER) {
            ClipboardText clip = read_clipboard();
            if (!clip.problem.empty()) std::cerr << "heckler: " << clip.problem << std::endl;
            chan_ = "/" + tt::to_wire(clip.text) + "/";
        } else {
            chan_ = tt::to_wire(channel_answer);
        }
        answered_ = true;
    }
    // A refusal that may pass is tried again with the answers now complete.
    if (refused) throw tt::LoginRefused(refused->number(), refused->message());
    int joins = 0;
    for (const std::string& path : {std::string("/"), chan_}) {
        if (join_path(server, path)) ++joins;
    }

    presence.subscribe(server.session());
    ReturnWatch back(common::visible(address_) + " port " + std::to_string(port_), joins, notifier_,
                     console == nullptr);
    back.subscribe(server);
    ReplyHandler handler(
        tt::to_wire(options_.code_word), {},
        [&server](int status) { exit_politely(server, status); }, &presence,
        LoopBreaker(options_.max_replies), limits_.backlog_seconds);
    server.subscribe<tt::TextMessage>(
        [&handler](tt::Session& session, const tt::TextMessage& message) {
            handler.offend(session, message);
        });
    // Only a logout, or a stop request, gives the connection up; a stray end of a reply with
    // the login's id does not end the bot.
    while (!server.disconnecting) {
        server.handle_messages(
            notifier_.wait_limit(1.0),
            [this, &handler, &presence](tt::TeamTalkServer& s, std::string_view event,
                                        const tt::LineView&) {
                notifier_.alive();
                handler.report_skipped(s.session());
                if (event.empty()) {  // an idle pass
                    printer_.tick();
                    handler.tick();
                    presence.tick();
                }
            });
    }
    if (!presence.kicked_off_by().empty() && !signals_.requested()) {
        std::cout << "logged out by the server: kicked by "
                  << common::visible(presence.kicked_off_by()) << std::endl;
    }
}

}  // namespace heckler
