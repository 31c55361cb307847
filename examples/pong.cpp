// Answers "ping" in /Lobby/ with "pong": TT_PASSWORD=botpass example_pong 127.0.0.1 10333
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>

#include <tt/ttclient.hpp>

int main(int argc, char** argv) {
    if (argc != 3) return std::cerr << "usage: example_pong HOST PORT\n", 2;
    const char* password = std::getenv("TT_PASSWORD");  // a secret stays off the command line
    try {
        const unsigned long port = std::stoul(argv[2]);
        if (port == 0 || port > 65535) return std::cerr << "bad port: " << argv[2] << '\n', 2;
        tt::TeamTalkServer server(argv[1], static_cast<std::uint16_t>(port));
        server.connect();
        server.login("pongbot", "bot", tt::Plain{password != nullptr ? password : ""}, "pongbot");
        const tt::Reply joined =
            server.call([&](tt::Completion done) { server.join("/Lobby/", {}, std::move(done)); });
        if (!joined.done()) return std::cerr << "cannot join: " << joined.failure() << '\n', 1;
        server.subscribe<tt::TextMessage>([](tt::Session& s, const tt::TextMessage& m) {
            if (m.kind == tt::CHANNEL_MSG && m.text() == "ping")
                s.channel_message(tt::Plain{"pong"});
        });
        server.handle_messages();              // until the server logs the bot out
    } catch (const std::exception& failure) {  // tt::Error's kinds, and std::stoul's
        return std::cerr << failure.what() << '\n', 1;
    }
}
