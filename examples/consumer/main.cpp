// Parses a line as a TeamTalk 5 server sends it, and builds one to send back.
#include <iostream>

#include <tt/client.hpp>

int main() {
    const auto [event, params] = tt::parse_tt_message(
        "messagedeliver type=2 srcuserid=5 chanid=1 content=\"good bie!\"\r\n");
    std::cout << event << " from user " << params.at("srcuserid").as_int() << ": "
              << params.at("content").as_text() << '\n';
    std::cout << tt::build_tt_message(
                     "message", {{"type", tt::CHANNEL_MSG}, {"chanid", 1}, {"content", "hello"}})
              << '\n';
}
