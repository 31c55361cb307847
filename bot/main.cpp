// heckler: asks for its settings on the console, logs in to a TeamTalk 5 server, joins a
// channel and answers every text message it is sent.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>

#include "bot.hpp"
#include "common/console.hpp"
#include "common/environment.hpp"
#include "common/signals.hpp"
#include "common/visible.hpp"
#include "limits.hpp"
#include "options.hpp"
#include "tt/errors.hpp"

namespace {

constexpr int EXIT_FAILED = 1;
constexpr int EXIT_USAGE = 2;

}  // namespace

int main(int argc, char** argv) {
    using Action = heckler::Options::Action;
    // The code word may come from the environment; it is taken out of it at once, bytes and
    // all, so that no program that the bot starts (a clipboard reader) inherits it and
    // /proc/PID/environ does not show it. No other thread runs yet.
    const auto from_environment = common::take_secret_from_environment("HECKLER_CODE_WORD");
    const heckler::Options options =
        heckler::parse_options({argv + (argc > 0 ? 1 : 0), argv + (argc > 0 ? argc : 0)},
                               from_environment ? from_environment->c_str() : nullptr);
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

    heckler::Limits limits;
    try {
        // Read before any other thread starts, so that nothing changes the environment meanwhile.
        limits = heckler::limits_from([](const char* name) {
            return std::getenv(name);  // NOLINT(concurrency-mt-unsafe)
        });
    } catch (const std::invalid_argument& e) {
        std::cerr << "heckler: " << e.what() << '\n';
        return EXIT_USAGE;
    }
    if (options.tls_no_verify) {
        std::cerr << "heckler: warning: --tls-no-verify: the server's certificate is not checked, "
                     "so the connection can be intercepted"
                  << std::endl;
    }
    try {
        // Before any other thread starts, so that every thread leaves the signals to it.
        common::StopSignals signals;
        return heckler::Bot(options, limits, signals).run();
    } catch (const common::Interrupted&) {
        std::cout << std::endl;  // the prompt's line ends
        return EXIT_SUCCESS;
    } catch (const tt::LoginRefused& refused) {
        std::cout.flush();
        std::cerr << "heckler: " << heckler::refusal_text(refused) << std::endl;
        return EXIT_FAILED;
    } catch (const std::exception& failure) {
        std::cout.flush();
        std::cerr << "heckler: " << common::visible(failure.what()) << std::endl;
        return EXIT_FAILED;
    }
}
