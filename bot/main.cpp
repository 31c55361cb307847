// heckler: asks for its settings on the console, logs in to a TeamTalk 5 server, joins a
// channel and answers every text message it is sent.
#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "clipboard.hpp"
#include "console.hpp"
#include "offend.hpp"
#include "options.hpp"
#include "presence.hpp"
#include "tt/codec.hpp"
#include "tt/server.hpp"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;
constexpr std::string_view CLIPBOARD_ANSWER = "//c";

// Joins the channel at `path` (wire form); a path that names no channel is reported and
// nothing is sent for it.
void join_path(tt::TeamTalkServer& server, const std::string& path) {
    if (!server.join(path)) std::cerr << "channel not found: " << path << std::endl;
}

// The start-up dialogue and the bot's run. Returns the exit status when the server has
// logged the bot out; failures come out as exceptions.
int run(const heckler::Options& options) {
    heckler::Console console(STDIN_FILENO, std::cout);

    const std::string address = console.ask("address:");
    const std::string port_answer = console.ask("port");
    const auto port = heckler::parse_port(port_answer);
    if (!port) {
        throw std::invalid_argument("invalid port \"" + tt::to_wire(port_answer) +
                                    "\": not a number from 1 to 65535");
    }

    tt::TeamTalkServer server(address, *port);
    std::cout << "connecting" << std::endl;
    server.connect();
    std::cout << "connected" << std::endl;

    // Typed answers are plain text; the protocol carries texts in wire form.
    const std::string mynic = tt::to_wire(console.ask("nickname for the bot."));
    const std::string username = tt::to_wire(console.ask("username"));
    std::string password = console.ask_secret("password");
    std::string wire_password = heckler::secret_to_wire(password);
    heckler::Console::wipe(password);
    try {
        server.login(mynic, username, wire_password, "TeamTalk5Classic", "5.5.1");
    } catch (...) {
        heckler::Console::wipe(wire_password);
        throw;
    }
    heckler::Console::wipe(wire_password);

    const std::string channel_answer = console.ask("channel, eenter //c for clipboard.");
    join_path(server, "/");
    std::string chan;
    if (channel_answer == CLIPBOARD_ANSWER) {
        heckler::ClipboardText clip = heckler::read_clipboard();
        if (!clip.problem.empty()) std::cerr << "heckler: " << clip.problem << std::endl;
        chan = "/" + tt::to_wire(clip.text) + "/";
    } else {
        chan = tt::to_wire(channel_answer);
    }
    join_path(server, chan);

    heckler::Presence presence(std::cout);
    presence.subscribe(server);
    heckler::ReplyHandler handler(mynic, tt::to_wire(options.code_word), {}, {}, &presence);
    server.subscribe("messagedeliver", tt::Subscriber(handler, &heckler::ReplyHandler::offend));
    server.handle_messages(1.0, [&handler](tt::TeamTalkServer& s, std::string_view, tt::ParamMap&) {
        handler.report_skipped(s);
    });
    if (!presence.kicked_off_by().empty()) {
        std::cout << "logged out by the server: kicked by " << presence.kicked_off_by()
                  << std::endl;
    }
    return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
    using Action = heckler::Options::Action;
    const heckler::Options options =
        heckler::parse_options({argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)});
    switch (options.action) {
        case Action::help:
            std::cout << heckler::help_text();
            return EXIT_SUCCESS;
        case Action::version:
            std::cout << heckler::version_text();
            return EXIT_SUCCESS;
        case Action::usage_error:
            std::cerr << "heckler: " << options.error << '\n' << heckler::usage_line() << '\n';
            return EXIT_USAGE;
        case Action::run:
            break;
    }

    try {
        return run(options);
    } catch (const std::exception& failure) {
        std::cout.flush();
        std::cerr << "heckler: " << failure.what() << std::endl;
        return EXIT_FAILED;
    }
}
