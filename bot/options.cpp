/*
 * Turns the command line into Options in two passes. The first looks only for --help, -h and
 * --version, which win wherever they stand. The second reads each switch and option, takes an
 * option's value from the next argument, and returns a usage_error with its reason at the first
 * fault. After the arguments, the code word falls back to the environment's, and the TLS options
 * are checked against each other. The text functions give the lines that main prints for usage,
 * help and version.
 */
#include "options.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <system_error>

namespace heckler {

namespace {

// Used both as the whole option and as the prefix of its "--code-word=WORD" form.
constexpr std::string_view CODE_WORD_LONG = "--code-word";

// These are the six characters that std::isspace counts as blanks in the C locale, tested without
// any locale.
bool is_blank(char c) noexcept {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// An Options holding its defaults, with only the action set.
Options with(Options::Action action) {
    Options result;
    result.action = action;
    return result;
}

// The result of every rejected command line: usage_error with the reason that main prints before
// the usage line.
Options refuse(std::string why) {
    Options result = with(Options::Action::usage_error);
    result.error = std::move(why);
    return result;
}

// A whole number from `least` to `most` written in plain digits, or nothing.
std::optional<std::size_t> number_within(std::string_view digits, std::size_t least,
                                         std::size_t most) {
    std::size_t value = 0;
    // For an unsigned type, from_chars takes no sign or leading blank, and a value too large gives
    // result_out_of_range. So "+5", "-1", " 5" and "99999999999999999999" all come out as nothing.
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (digits.empty() || ec != std::errc{} || end != digits.data() + digits.size()) {
        return std::nullopt;
    }
    if (value < least || value > most) return std::nullopt;
    return value;
}

// N/SECONDS, or off.
std::optional<std::optional<ReplyLimit>> reply_limit(std::string_view text) {
    // The outer optional tells whether the text parsed, and the inner one whether there is a
    // limit. "off" parses to a present result that holds no limit.
    if (text == "off") return std::optional<ReplyLimit>();
    const auto slash = text.find('/');
    // For example, "10/10" gives 10 messages in 10 s. "0/5", "10/", "/10" and "10" fail, and so
    // does "10/10/3", whose seconds part "10/3" is not all digits.
    if (slash == std::string_view::npos) return std::nullopt;
    const auto messages = number_within(text.substr(0, slash), 1, ReplyLimit::MOST_MESSAGES);
    const auto seconds = number_within(text.substr(slash + 1), 1,
                                       static_cast<std::size_t>(ReplyLimit::LONGEST_SPAN.count()));
    if (!messages || !seconds) return std::nullopt;
    return ReplyLimit{*messages, std::chrono::seconds(static_cast<std::int64_t>(*seconds))};
}

// Why `word` cannot be the code word, or nothing when it can.
std::optional<std::string> refusal_of_code_word(std::string_view word) {
    // A word is refused when it is empty or has any blank in it.
    if (word.empty()) return "the code word is empty";
    if (std::ranges::any_of(word, is_blank)) return "the code word must be one word without blanks";
    return std::nullopt;
}

}  // namespace

// `args` excludes the program name. `code_word_from_environment` is null when the variable is
// unset.
Options parse_options(std::span<const char* const> args, const char* code_word_from_environment) {
    // --help and --version answer whatever else is on the line.
    for (const std::string_view arg : args) {
        // This pass also sees option values, so "-c --help" shows the help rather than taking
        // --help as the code word.
        if (arg == "--help" || arg == "-h") return with(Options::Action::help);
        if (arg == "--version") return with(Options::Action::version);
    }

    Options result = with(Options::Action::run);
    bool have_code_word = false;
    // Switches may repeat harmlessly. A repeated --max-replies or --tls-ca keeps the last value,
    // while a second code word is refused further down.
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string_view arg = args[i];
        std::string_view value;
        if (arg == "--reconnect") {
            result.reconnect = true;
            continue;
        }
        if (arg == "--tls") {
            result.tls = true;
            continue;
        }
        if (arg == "--tls-no-verify") {
            result.tls_no_verify = true;
            continue;
        }
        if (arg == "--max-replies") {
            // The ++i consumes the value only when one exists. A missing value and one that does
            // not parse both reach the same refusal. A parsed "off" stores a max_replies that
            // holds no limit.
            const auto limit = i + 1 < args.size() ? reply_limit(args[++i]) : std::nullopt;
            if (!limit) {
                return refuse("--max-replies needs N/SECONDS (N from 1 to " +
                              std::to_string(ReplyLimit::MOST_MESSAGES) + ", SECONDS from 1 to " +
                              std::to_string(ReplyLimit::LONGEST_SPAN.count()) + ") or off");
            }
            result.max_replies = *limit;
            continue;
        }
        if (arg == "--tls-ca") {
            // An argument that is present but empty, as in --tls-ca "", is refused like a missing
            // one.
            if (i + 1 == args.size()) return refuse("--tls-ca needs a file");
            result.tls_ca = args[++i];
            if (result.tls_ca.empty()) return refuse("--tls-ca needs a file");
            continue;
        }
        if (arg == CODE_WORD_LONG || arg == "-c") {
            if (i + 1 == args.size()) return refuse(std::string(arg) + " needs a word");
            // The next argument is taken as it stands, even when it starts with '-', so "-c
            // --reconnect" makes "--reconnect" the code word.
            value = args[++i];
        } else if (arg.starts_with(CODE_WORD_LONG) && arg.size() > CODE_WORD_LONG.size() &&
                   arg[CODE_WORD_LONG.size()] == '=') {
            // "--code-word=" yields an empty value, which refusal_of_code_word rejects below.
            // "--code-wordx" falls through to the unknown option branch.
            value = arg.substr(CODE_WORD_LONG.size() + 1);
        } else if (arg.starts_with("-") && arg != "-") {
            return refuse("unknown option " + std::string(arg));
        } else {
            return refuse("unexpected argument " + std::string(arg));
        }
        // This check comes before the word's own checks, so a second code word is refused even
        // when it is valid.
        if (have_code_word) return refuse("the code word is given twice");
        if (auto why = refusal_of_code_word(value)) return refuse(std::move(*why));
        result.code_word = value;
        have_code_word = true;
    }
    // The environment keeps the word off the command line, which other users can read.
    if (!have_code_word && code_word_from_environment != nullptr) {
        if (auto why = refusal_of_code_word(code_word_from_environment)) {
            return refuse("HECKLER_CODE_WORD: " + *why);
        }
        result.code_word = code_word_from_environment;
        have_code_word = true;
    }
    // The code word checks come before the TLS ones, so a line lacking both a code word and --tls
    // reports the code word first.
    if (!have_code_word) {
        return refuse(
            "the code word is missing (--code-word WORD, or HECKLER_CODE_WORD in the "
            "environment)");
    }
    // For example, "--tls-no-verify" alone or "--tls-ca ca.pem" without --tls is refused.
    if (!result.tls && (result.tls_no_verify || !result.tls_ca.empty())) {
        return refuse("--tls-ca and --tls-no-verify go with --tls");
    }
    // Both options together are refused even with --tls, since trusting a given CA and checking
    // nothing cannot both hold.
    if (result.tls_no_verify && !result.tls_ca.empty()) {
        return refuse("--tls-ca and --tls-no-verify exclude each other");
    }
    return result;
}

// help_text opens with this same usage line as a separate literal, so a change to the syntax must
// be made in both places.
std::string_view usage_line() noexcept {
    return "usage: heckler --code-word WORD [--reconnect] [--max-replies N/SECONDS|off] "
           "[--tls [--tls-ca FILE|--tls-no-verify]]";
}

// The defaults it names, 10/10 and 30 s, match ReplyLimit's member defaults and ReplyLimit::QUIET,
// but are written out here rather than taken from them.
std::string_view help_text() noexcept {
    return "usage: heckler --code-word WORD [--reconnect] [--max-replies N/SECONDS|off] "
           "[--tls [--tls-ca FILE|--tls-no-verify]]\n"
           "\n"
           "A chat bot for TeamTalk 5 servers. It asks on the console for the server's\n"
           "address and port, its nickname, the account to log in with and the channel to\n"
           "join, then answers every text message it receives with an insult. A message\n"
           "that starts with the code word and names a command makes it obey:\n"
           "  WORD quit     leave the server\n"
           "  WORD sorry    apologise (sort of)\n"
           "  WORD root     move to the root channel\n"
           "  WORD joinme   come to the sender's channel\n"
           "A command works in a private message too, so the code word need not be shown to\n"
           "the channel; the bot answers in its channel either way.\n"
           "\n"
           "options:\n"
           "  -c, --code-word WORD  the code word (one word without blanks); without it, the\n"
           "                        environment's HECKLER_CODE_WORD, which keeps it off the\n"
           "                        command line\n"
           "      --reconnect       when the connection is lost, connect and log in again\n"
           "                        with the same answers, waiting 1 s, then twice as long\n"
           "                        after each failed attempt, up to 60 s; so is a login\n"
           "                        refused for a reason that can pass (flood protection, a\n"
           "                        full server); other refusals and a logout by the server\n"
           "                        still end the bot\n"
           "      --max-replies N/SECONDS\n"
           "                        insult one user for at most N messages within SECONDS\n"
           "                        (default 10/10); the next one starts 30 s in which that\n"
           "                        user gets no insult, while code-word commands are still\n"
           "                        obeyed, so that two bots cannot answer each other for ever\n"
           "      --max-replies off insult every message\n"
           "      --tls             connect with TLS, for servers that accept only encrypted\n"
           "                        clients; the server's certificate is checked against the\n"
           "                        system's trusted certificates and must name the address\n"
           "      --tls-ca FILE     with --tls: trust the certificates in FILE (PEM) instead,\n"
           "                        for a server with its own CA or a self-signed certificate\n"
           "      --tls-no-verify   with --tls: do not check the certificate at all; anyone on\n"
           "                        the way can then read and change the traffic\n"
           "  -h, --help            show this help and exit\n"
           "      --version         show the version and exit\n"
           "\n"
           "Answer the channel prompt with //c to join the channel named on the clipboard.\n"
           "The bot joins the root channel first, so answering / joins it twice, and the\n"
           "server's refusal of the second join is printed: error (3003): ...\n"
           "Standard input may be a pipe: one answer per line, the password in clear.\n"
           "Ctrl-C or SIGTERM ends the bot with status 0 once its connection is closed; a\n"
           "failure ends it with status 1 and one line on standard error.\n";
}

std::string_view version_text() noexcept {
    // HECKLER_VERSION must expand to a string literal, since it is joined to the literals around
    // it at compile time.
    return "heckler " HECKLER_VERSION "\n";
}

}  // namespace heckler
