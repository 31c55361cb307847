// EchoBot: what both echo examples do on a tt::Client, whichever loop drives it. It logs in,
// joins a channel, answers every private text message with "echo: " and the text (but not a
// text that is itself such an answer), and prints a line when a user joins or leaves its
// channel.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/visible.hpp"
#include "tt/client.hpp"
#include "tt/constants.hpp"

namespace echo {

/// What the command line and the environment ask for.
struct Settings {
    std::string host;
    std::uint16_t port = 0;
    std::string username;
    std::string nickname;
    std::string channel;
    std::string password;  // from TT_PASSWORD, never from the command line
    std::optional<tt::TlsOptions> tls;
};

/// The settings from `PROGRAM HOST PORT USERNAME NICKNAME CHANNEL_PATH` and TT_PASSWORD,
/// TT_TLS=1 and TT_TLS_CA=FILE; nothing, after a usage line on standard error, for a wrong
/// command line.
inline std::optional<Settings> settings_from(int argc, char** argv) {
    const char* program = argc > 0 ? argv[0] : "echo";
    char* end = nullptr;
    const unsigned long port = argc == 6 ? std::strtoul(argv[2], &end, 10) : 0;
    if (argc != 6 || end == argv[2] || *end != '\0' || port == 0 || port > 65535) {
        std::fprintf(stderr, "usage: %s HOST PORT USERNAME NICKNAME CHANNEL_PATH\n", program);
        std::fprintf(stderr, "  environment: TT_PASSWORD, TT_TLS=1, TT_TLS_CA=FILE\n");
        return std::nullopt;
    }
    auto env = [](const char* name) {
        const char* value = std::getenv(name);
        return std::string(value != nullptr ? value : "");
    };
    Settings settings{argv[1],     static_cast<std::uint16_t>(port),
                      argv[3],     argv[4],
                      argv[5],     env("TT_PASSWORD"),
                      std::nullopt};
    if (env("TT_TLS") == "1") settings.tls = tt::TlsOptions{true, env("TT_TLS_CA"), {}};
    return settings;
}

class EchoBot {
  public:
    /// What every answer begins with.
    static constexpr std::string_view ECHO_PREFIX = "echo: ";

    /// `on_end` runs once when the connection has ended (or never came), so that a loop that
    /// waits for more than the client can stop waiting.
    EchoBot(tt::Client& client, Settings settings, std::function<void()> on_end = {})
        : client_(client), settings_(std::move(settings)), on_end_(std::move(on_end)) {
        client_.subscribe<tt::TextMessage>(
            [this](tt::Session&, const tt::TextMessage& message) { on_message(message); });
        client_.subscribe<tt::UserJoined>([this](tt::Session&, const tt::UserJoined& joined) {
            if (in_my_channel(joined.user, joined.channel)) say("joined", joined.user);
        });
        client_.subscribe<tt::UserLeft>([this](tt::Session&, const tt::UserLeft& left) {
            if (in_my_channel(left.user, left.channel)) say("left", left.user);
        });
        client_.on_closed([this](std::exception_ptr failure) { end(failure); });
    }

    /// Connects; the login and the join follow.
    void start() {
        client_.connect([this](std::exception_ptr failure) {
            if (failure) return end(failure);
            const tt::Login login{tt::Plain{settings_.nickname}, tt::Plain{settings_.username},
                                  tt::Plain{settings_.password}, "echo example"};
            client_.login(login, [this](const tt::Reply& reply) { on_login(reply); });
        });
    }

    /// Ends the connection politely (on SIGINT or SIGTERM); the exit status stays 0.
    void stop() {
        stopping_ = true;
        client_.close_gracefully();
    }

    /// The exit status: 0, or 1 after a failure.
    [[nodiscard]] int status() const noexcept { return status_; }

  private:
    void on_login(const tt::Reply& reply) {
        if (!reply.done()) return give_up("login", reply);
        // A channel that the server does not have comes back as not_found, at once.
        client_.join(settings_.channel, "", [this](const tt::Reply& joined) {
            if (!joined.done()) give_up("join " + settings_.channel, joined);
        });
    }

    void on_message(const tt::TextMessage& message) {
        if (message.kind != tt::USER_MSG) return;
        // A bot that answers every text answers another bot for ever, and that one answers
        // back: a text that begins as this bot's own answers do is left unanswered, so that
        // two echo bots that reach each other stop after one echo.
        if (message.wire.starts_with(ECHO_PREFIX)) return;
        client_.user_message(message.from, std::string(ECHO_PREFIX) + std::string(message.wire));
    }

    // Whether `user`, who came to or left `channel`, is another user in this client's channel.
    [[nodiscard]] bool in_my_channel(const tt::User& user, std::int64_t channel) const {
        const auto& me = client_.state().me;
        return me.get_int("chanid") == channel && me.get_int("userid") != user.id();
    }

    static void say(const char* what, const tt::User& user) {
        std::printf("%s: %s\n", what, common::visible(user.nickname()).c_str());
        std::fflush(stdout);
    }

    void give_up(const std::string& what, const tt::Reply& reply) {
        if (stopping_) return;  // a reply cut short by the stop is no failure
        const std::string reason = reply.error ? reply.error->message : reply.reason;
        std::fprintf(stderr, "%s failed: %s\n", what.c_str(), common::visible(reason).c_str());
        status_ = 1;
        client_.disconnect();
    }

    void end(std::exception_ptr failure) {
        if (failure && !stopping_) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s\n", common::visible(e.what()).c_str());
            }
            status_ = 1;
        }
        if (auto on_end = std::exchange(on_end_, {})) on_end();
    }

    tt::Client& client_;
    Settings settings_;
    std::function<void()> on_end_;
    bool stopping_ = false;
    int status_ = 0;
};

}  // namespace echo
