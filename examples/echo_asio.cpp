// An echo bot on an Asio io_context: one thread, the client's own timers, SIGINT and SIGTERM
// through asio::signal_set.
//
//     TT_PASSWORD=secret example_echo_asio 127.0.0.1 10333 bot "Echo Bot" /Lobby/
#include <asio.hpp>
#include <csignal>
#include <cstdio>
#include <exception>

#include "echo_bot.hpp"
#include "tt/asio.hpp"
#include "tt/client.hpp"

namespace {

// Runs the bot on an io_context until the connection has ended.
int run(const echo::Settings& settings) {
    asio::io_context context;
    asio::signal_set signals(context, SIGINT, SIGTERM);
    tt::Client client(settings.host, settings.port, settings.tls);
    // Once the connection has ended, nothing is left to wait for and run() returns.
    echo::EchoBot bot(client, settings, [&signals] { signals.cancel(); });
    tt::AsioDriver driver(context, client);

    signals.async_wait([&bot](const std::error_code& error, int) {
        if (!error) bot.stop();
    });
    bot.start();
    driver.start();
    context.run();
    return bot.status();
}

}  // namespace

int main(int argc, char** argv) {
    const auto settings = echo::settings_from(argc, argv);
    if (!settings) return 2;
    try {
        return run(*settings);
    } catch (const std::exception& e) {  // a failure of the library or of Asio
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}
