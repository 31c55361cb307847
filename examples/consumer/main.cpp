// Parses a line as a TeamTalk 5 server sends it, builds one to send back, and connects to a
// port where nothing listens, which links the whole client (TLS and name resolution too).
#include <iostream>

#include <tt/ttclient.hpp>

int main() {
    const auto [event, params] = tt::parse_tt_message(
        "messagedeliver type=2 srcuserid=5 chanid=1 content=\"good bie!\"\r\n");
    std::cout << event << " from user " << params.at("srcuserid").as_int() << ": "
              << params.at("content").as_text() << '\n';
    std::cout << tt::build_tt_message(
                     "message", {{"type", tt::CHANNEL_MSG}, {"chanid", 1}, {"content", "hello"}})
              << '\n';
    try {
        tt::TeamTalkServer server("127.0.0.1", 1);
        server.connect();
    } catch (const tt::ConnectionError& e) {
        std::cout << e.what() << '\n';
    }
}
