// ttcli's own pieces: the one escaping rule of every output form, tables, numbers for people,
// the shell's words, its settings, the table of commands and what comes from it, the deadline,
// and listings from a cache that reached its bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "args.hpp"
#include "cli.hpp"
#include "commands.hpp"
#include "common/visible.hpp"
#include "deadline.hpp"
#include "format.hpp"
#include "history.hpp"
#include "json.hpp"
#include "options.hpp"
#include "peer.hpp"
#include "shell.hpp"
#include "table.hpp"
#include "words.hpp"

namespace {

// One rule for what would steer a terminal, in every form: a table cell, a prompt or an error
// line show it escaped (common::visible()), a JSON string keeps the text exact as \u escapes.
TEST(EscapingTest, EveryFormEscapesWhatWouldSteerTheTerminal) {
    // Each case gives one input with its two expected forms, so common::visible and json_string
    // are checked against the same text.
    struct Case {
        std::string text;
        std::string shown;
        std::string json;
    };
    // In the broken UTF-8 cases, JSON carries one replacement character for each byte that visible
    // escapes: three bytes give three.
    const Case cases[] = {
        {"plain", "plain", R"("plain")"},
        {R"(say "hi" \ bye)", R"(say "hi" \ bye)", R"("say \"hi\" \\ bye")"},
        {"a\nb\rc\td", R"(a\nb\rc\td)", R"("a\nb\rc\td")"},
        {"\x1B[2J\x01\x7F", R"(\e[2J\x01\x7f)", R"("\u001b[2J\u0001\u007f")"},
        {std::string("nul\0end", 7), R"(nul\x00end)", R"("nul\u0000end")"},
        // C1 controls: CSI, NEL.
        {"\xC2\x9B"
         "31m\xC2\x85",
         R"(\u009b31m\u0085)", R"("\u009b31m\u0085")"},
        // Bidirectional overrides, embeddings and isolates; the marks beside them stay.
        {"user\xE2\x80\xAEgnp.exe", R"(user\u202egnp.exe)", R"("user\u202egnp.exe")"},
        {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", R"(\u202a\u2066\u2069)",
         R"("\u202a\u2066\u2069")"},
        {"\xE2\x80\x8F\xE2\x80\xAF", "\xE2\x80\x8F\xE2\x80\xAF", "\"\xE2\x80\x8F\xE2\x80\xAF\""},
        {"caf\xC3\xA9 \xF0\x9F\x98\x80", "caf\xC3\xA9 \xF0\x9F\x98\x80",
         "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
        // Bytes that are not UTF-8: visible as \xNN, U+FFFD in JSON, which has no bytes.
        {"\xFF", R"(\xff)", "\"\xEF\xBF\xBD\""},
        {"cut \xE2\x80", R"(cut \xe2\x80)", "\"cut \xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xC0\xAF", R"(\xc0\xaf)", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},
        {"\xED\xA0\x80", R"(\xed\xa0\x80)", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
    };
    for (const auto& c : cases) {
        // PrintToString shows control bytes in a readable form, so the failing case can be found
        // in the output.
        SCOPED_TRACE(testing::PrintToString(c.text));
        EXPECT_EQ(common::visible(c.text), c.shown);
        EXPECT_EQ(ttcli::json_string(c.text), c.json);
    }
}

TEST(JsonLineTest, ValuesAsReceivedAreDecoded) {
    // Fields come out in call order. value() decodes a ParamValue from the wire form, so the wire
    // text say \"hi\"\n turns into a quote and a newline and is then re-escaped for JSON. A list
    // becomes an array, object() nests a line, and append() adds another line's fields at the same
    // level.
    const std::string line = ttcli::JsonLine()
                                 .text("event", "messagedeliver")
                                 .value("srcuserid", tt::ParamValue(3))
                                 .value("content", tt::ParamValue(R"(say \"hi\"\n)"))
                                 .value("cmdflood", tt::ParamValue(tt::List{10, 1000}))
                                 .null("channel")
                                 .object("error", ttcli::JsonLine().number("number", 2006))
                                 .append(ttcli::JsonLine().boolean("kicked", false))
                                 .str();
    // Fields are separated by ", " and keys from values by ": ".
    EXPECT_EQ(line, R"({"event": "messagedeliver", "srcuserid": 3, "content": "say \"hi\"\n", )"
                    R"("cmdflood": [10, 1000], "channel": null, "error": {"number": 2006}, )"
                    R"("kicked": false})");
}

TEST(TableTest, CellsAreCutOnATerminalAndKeptWholeElsewhere) {
    const std::string long_cell(50, 'n');
    const std::string wide = "\xC3\xA9\xC3\xA9";  // two characters in four bytes
    // NAME's widest cell has 50 characters, beyond the 40 cap, so the column is 40 wide: "NAME"
    // plus 36 spaces. The two-character cell is padded with 38 spaces, so width is counted in
    // characters, not bytes.
    const ttcli::Table table{{"ID", "NAME", "NOTE"},
                             {{"1", long_cell, "x"}, {"22", wide, "last column " + long_cell}}};
    struct Case {
        bool terminal;
        std::vector<std::string> lines;
    };
    // 39 characters plus an ellipsis fill the 40-character cap exactly.
    const std::string cut = std::string(39, 'n') + "\xE2\x80\xA6";
    // On a pipe, over-long cells stay whole. On a terminal, the last column is cut as well: "last
    // column " is 12 characters, then 27 n and an ellipsis, 40 in all, with no padding after it.
    const Case cases[] = {
        // The column is as wide as its widest cell up to 40 characters; a longer cell is kept
        // and pushes only its own row out of line.
        {false,
         {"ID  NAME" + std::string(36, ' ') + "  NOTE", "1   " + long_cell + "  x",
          "22  " + wide + std::string(38, ' ') + "  last column " + long_cell}},
        {true,
         {"ID  NAME" + std::string(36, ' ') + "  NOTE", "1   " + cut + "  x",
          "22  " + wide + std::string(38, ' ') + "  last column " + std::string(27, 'n') +
              "\xE2\x80\xA6"}},
    };
    for (const auto& c : cases) {
        // "terminal" and "pipe" label which rendering failed.
        SCOPED_TRACE(c.terminal ? "terminal" : "pipe");
        std::ostringstream out;
        ttcli::print_table(out, table, c.terminal);
        std::string expected;
        // Each expected line ends in "\n", including the last.
        for (const auto& line : c.lines) {
            expected += line + "\n";
        }
        EXPECT_EQ(out.str(), expected);
    }
    // A text of at most n characters comes back unchanged; a longer one keeps n-1 characters and
    // an ellipsis, counted as UTF-8 characters.
    EXPECT_EQ(ttcli::cut_to("abc", 3), "abc");
    EXPECT_EQ(ttcli::cut_to("abcd", 3), "ab\xE2\x80\xA6");
    EXPECT_EQ(ttcli::cut_to("\xC3\xA9\xC3\xA9\xC3\xA9", 2), "\xC3\xA9\xE2\x80\xA6");
    // A stray byte such as 0xFF counts as one character: é, x and 0xFF give 3.
    EXPECT_EQ(ttcli::characters("\xC3\xA9x\xFF"), 3U);
}

TEST(FormatTest, NumbersAsPeopleReadThem) {
    // Whole numbers print without a point; fractions print only the digits they need.
    EXPECT_EQ(ttcli::format_seconds(5), "5 s");
    EXPECT_EQ(ttcli::format_seconds(2.5), "2.5 s");
    EXPECT_EQ(ttcli::format_seconds(0.25), "0.25 s");
    EXPECT_EQ(ttcli::format_seconds(10), "10 s");
    struct Bytes {
        std::int64_t bytes;
        const char* shown;
    };
    // From 1024 bytes up, a binary unit is added with one decimal, as in 1536/1024 = 1.5 KiB. GiB
    // is the largest unit, so 5 << 40 shows as 5120.0 GiB.
    const Bytes bytes[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1024 bytes (1.0 KiB)"},
        {1536, "1536 bytes (1.5 KiB)"},
        {1048576, "1048576 bytes (1.0 MiB)"},
        {3221225472, "3221225472 bytes (3.0 GiB)"},
        {5LL << 40, "5497558138880 bytes (5120.0 GiB)"},
    };
    for (const auto& b : bytes) {
        EXPECT_EQ(ttcli::format_bytes(b.bytes), b.shown);
    }
    EXPECT_EQ(ttcli::format_uptime(0), "00:00:00");
    // The input is in milliseconds, and parts of a second are dropped, not rounded: 10 478 ms
    // gives 10 s.
    EXPECT_EQ(ttcli::format_uptime(10'478), "00:00:10");
    EXPECT_EQ(ttcli::format_uptime(86'399'999), "23:59:59");
    // 351 470 000 ms is 351 470 s: 4 days of 86 400 s leave 5 870 s, which is 1 h 37 min 50 s.
    EXPECT_EQ(ttcli::format_uptime(351'470'000), "4 d 01:37:50");
}

TEST(SplitWordsTest, SplitsAsAPosixShell) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string line;
        // std::nullopt means the line cannot be split: an open quote, or a trailing backslash.
        std::optional<Words> words;
    };
    const Case cases[] = {
        {"say /Lobby/ hello", Words{"say", "/Lobby/", "hello"}},
        {"  tell\talice   hi  ", Words{"tell", "alice", "hi"}},
        {R"(say /Lobby/ "two words")", Words{"say", "/Lobby/", "two words"}},
        {R"(say /Lobby/ 'it''s' "a \"b\" \\ \n")", Words{"say", "/Lobby/", "its", R"(a "b" \ \n)"}},
        {R"(say /Lobby/ 'no \escape "here"')", Words{"say", "/Lobby/", R"(no \escape "here")"}},
        {R"(broadcast two\ words)", Words{"broadcast", "two words"}},
        {R"(a "" '' b)", Words{"a", "", "", "b"}},
        {"x#y # comment", Words{"x#y"}},
        {"# only a comment", Words{}},
        {"", Words{}},
        {R"(say "open)", std::nullopt},
        {"say 'open", std::nullopt},
        {"say trailing\\", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ttcli::split_words(c.line), c.words);
    }
}

TEST(ShellWordsTest, RawTakesTheRestOfTheLineAsTyped) {
    using Words = std::vector<std::string>;
    struct Case {
        std::string line;
        // Only the word "raw" changes splitting: after it and the following whitespace, the rest
        // of the line is kept byte for byte, quotes and double spaces included.
        std::optional<Words> words;
    };
    const Case cases[] = {
        {R"(  raw  message content="a  'b" chanid=2)",
         Words{"raw", R"(message content="a  'b" chanid=2)"}},
        {"raw", Words{"raw"}},
        {"raw \t ", Words{"raw"}},
        // Only the word raw: another command that begins with it is split as usual.
        {"rawish 'a b'", Words{"rawish", "a b"}},
        {"say /Lobby/ 'raw x'", Words{"say", "/Lobby/", "raw x"}},
        {"say 'open", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(ttcli::shell_words(c.line), c.words);
    }
}

TEST(HistoryTest, NoLineThatNamesAPasswordIsKept) {
    // Each case pairs a line with whether it must be kept out of history.
    const std::pair<const char*, bool> cases[] = {
        {"users", false},
        {"say /Lobby/ hello", false},
        {R"(raw join chanid=2 password="hunter2")", true},
        {R"(raw updatechannel chanid=2 opPassword="x")", true},
        {"raw newaccount username=a PASSWD=x", true},
        {"mkchannel /Quiet/ --password-env QUIET", true},
        {"", false},
    };
    for (const auto& [line, secret] : cases) {
        SCOPED_TRACE(line);
        EXPECT_EQ(ttcli::may_hold_secret(line), secret);
    }
}

TEST(HistoryTest, UnderTheStateFolder) {
    struct Case {
        const char* state_home;
        const char* home;
        std::string path;
    };
    // With a valid state home, that folder is used; otherwise $HOME/.local/state is used; with
    // neither variable set, the path is an empty string.
    const Case cases[] = {
        {"/state", "/home/op", "/state/ttcli/history"},
        // A relative XDG_STATE_HOME is not one.
        {"state", "/home/op", "/home/op/.local/state/ttcli/history"},
        {nullptr, "/home/op", "/home/op/.local/state/ttcli/history"},
        {nullptr, nullptr, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        // The lambda stands in for the environment and answers only the two names the function
        // asks for.
        const std::string path = ttcli::history_path([&](const char* name) -> const char* {
            return std::string_view(name) == "XDG_STATE_HOME" ? c.state_home
                   : std::string_view(name) == "HOME"         ? c.home
                                                              : nullptr;
        });
        EXPECT_EQ(path, c.path);
    }
}

// ---- settings ----

TEST(OptionsTest, ShortAndLongFormsAndTheirValues) {
    // Short options take their value as the next word ("-H host") or attached ("-p10334"); long
    // options take it after "=" or as the next word. The first word that is not an option starts
    // the command.
    const ttcli::Options options = ttcli::parse_options(
        {"-H", "tt.example.org", "-p10334", "--username=ops", "-j", "--timeout", "2.5", "users"});
    // given holds only what the command line itself set, before the layers are merged.
    EXPECT_EQ(options.given.host, "tt.example.org");
    EXPECT_EQ(options.given.port, 10334);
    EXPECT_EQ(options.given.username, "ops");
    EXPECT_EQ(options.given.timeout, 2.5);
    EXPECT_TRUE(options.json);
    EXPECT_EQ(options.command, std::vector<std::string>{"users"});
    // Refused, in order: port 0, a missing value, an unknown short option, a value given to a
    // flag, an unknown letter bundled after -j, a password option, a negative timeout, and no
    // command at all.
    const std::vector<std::vector<std::string>> wrong = {
        {"-p", "0", "users"},
        {"-p"},
        {"-x", "users"},
        {"--json=yes", "users"},
        {"-jx", "users"},
        {"--password", "users"},
        {"--timeout", "-1", "users"},
        {},
    };
    for (const auto& args : wrong) {
        SCOPED_TRACE(testing::PrintToString(args));
        EXPECT_THROW(ttcli::parse_options(args), ttcli::UsageError);
    }
}

TEST(OptionsTest, TheCommandLineOverTheEnvironmentOverTheConfigFile) {
    // Lines before any section are common to every profile. A [name] section overrides them for
    // that profile, and spaces around a value are dropped.
    const std::string config =
        "# saved connections\n"
        "host = common.example.org\n"
        "port = 1000\n"
        "username = ops\n"
        "\n"
        "[live]\n"
        "  host = live.example.org  \n"
        "tls = yes\n"
        "[staging]\n"
        "host = staging.example.org\n";
    ttcli::Layer layer = ttcli::layer_from_config(config, "config", std::string("live"));
    EXPECT_EQ(layer.host, "live.example.org");
    EXPECT_EQ(layer.port, 1000);
    EXPECT_EQ(layer.username, "ops");
    EXPECT_EQ(layer.tls, true);
    // Without a profile, only the common lines apply, and the sections are ignored.
    EXPECT_EQ(ttcli::layer_from_config(config, "config", std::nullopt).host, "common.example.org");

    const auto environment = [](const char* name) -> const char* {
        const std::string key(name);
        if (key == "TTCLI_PORT") return "2000";
        if (key == "TTCLI_USERNAME") return "env-user";
        if (key == "TTCLI_TLS") return "no";
        return nullptr;
    };
    // Each apply lets the later layer win: the environment over the file, then the command line
    // over both; options.apply then fills in the merged result.
    layer.apply(ttcli::layer_from_environment(environment));
    ttcli::Options options = ttcli::parse_options({"-u", "cli-user", "users"});
    layer.apply(options.given);
    options.apply(layer);
    // The host comes from the live section, the port from the environment (2000 over 1000), the
    // username from the command line, and tls "no" overrides "yes"; the nickname, which no layer
    // set, stays "ttcli".
    EXPECT_EQ(options.host, "live.example.org");
    EXPECT_EQ(options.port, 2000);
    EXPECT_EQ(options.username, "cli-user");
    EXPECT_FALSE(options.tls);
    EXPECT_EQ(options.nickname, "ttcli");

    const std::string wrong[] = {
        "password = x\n", "colour = blue\n", "port = 70000\n", "no equals sign\n",
        "[open\n",        "tls = maybe\n",   "timeout = 0\n",
    };
    for (const auto& text : wrong) {
        SCOPED_TRACE(text);
        EXPECT_THROW(ttcli::layer_from_config(text, "config", std::nullopt), ttcli::UsageError);
    }
    // Asking for a profile that has no section is a usage error.
    EXPECT_THROW(ttcli::layer_from_config(config, "config", std::string("nope")),
                 ttcli::UsageError);
    EXPECT_EQ(ttcli::config_path([](const char* name) -> const char* {
                  return std::string(name) == "HOME" ? "/home/ops" : nullptr;
              }),
              "/home/ops/.config/ttcli/config");
    // When XDG_CONFIG_HOME is set, it wins over HOME.
    EXPECT_EQ(ttcli::config_path([](const char* name) -> const char* {
                  return std::string(name) == "XDG_CONFIG_HOME" ? "/etc/x" : "/home/ops";
              }),
              "/etc/x/ttcli/config");
}

// ---- the table of commands ----

TEST(CommandTableTest, EveryEntryIsInEveryHelpAndInTheCompletion) {
    const std::string help = ttcli::help_text();
    const std::string shell = ttcli::shell_help();
    const std::string manual = ttcli::manual_commands();
    const std::string completion = ttcli::bash_completion();
    for (const ttcli::Command& command : ttcli::commands()) {
        const std::string name(command.name);
        SCOPED_TRACE(name);
        // Each command starts an indented line of the help, its example appears there, and the
        // manual has a .B line for it; the completion script has a case for it.
        EXPECT_NE(help.find("\n  " + name), std::string::npos);
        EXPECT_NE(help.find(std::string(command.example)), std::string::npos);
        EXPECT_NE(manual.find(".B \"" + name), std::string::npos);
        EXPECT_NE(completion.find(" " + name + ") options=\""), std::string::npos);
        // The shell's help lists exactly the commands that are not top_level, and only top_level
        // entries have no run member.
        EXPECT_EQ(shell.find("\n  " + name) != std::string::npos,
                  command.scope != ttcli::Scope::top_level);
        EXPECT_EQ(command.run == nullptr, command.scope == ttcli::Scope::top_level);
        // find_command returns the address of the table entry itself, not a copy.
        EXPECT_EQ(ttcli::find_command(name), &command);
        const std::string page = ttcli::command_help(command);
        for (const ttcli::CommandOption& option : command.options) {
            EXPECT_NE(page.find(std::string(option.name)), std::string::npos) << option.name;
            EXPECT_NE(completion.find(std::string(option.name) + " "), std::string::npos)
                << option.name;
        }
    }
    EXPECT_EQ(ttcli::find_command("frobnicate"), nullptr);
}

TEST(CommandTableTest, ACommandsWordsAreReadAgainstItsEntry) {
    const ttcli::Command& ban = *ttcli::find_command("ban");
    const ttcli::Args args = ttcli::read_args(ban, {"alice", "--kick", "--yes"});
    EXPECT_EQ(args.positional, std::vector<std::string>{"alice"});
    EXPECT_TRUE(args.flag("--kick"));
    EXPECT_TRUE(args.flag("--yes"));
    // A valued option takes the next word as its value.
    EXPECT_EQ(ttcli::read_args(ban, {"--ip", "192.0.2.7"}).values.at("--ip"), "192.0.2.7");
    // After "--", an option-like word is positional.
    EXPECT_EQ(ttcli::read_args(*ttcli::find_command("say"), {"/Lobby/", "--", "--yes"}).positional,
              (std::vector<std::string>{"/Lobby/", "--yes"}));
    struct Wrong {
        const char* command;
        std::vector<std::string> words;
    };
    const Wrong wrong[] = {
        {"say", {"/Lobby/"}},
        {"say", {"/Lobby/", "a", "b"}},
        {"users", {"--bogus"}},
        {"ban", {"--ip"}},
        {"mkchannel", {"/A/", "--password", "p"}},
        {"help", {"a", "b"}},
    };
    for (const auto& w : wrong) {
        SCOPED_TRACE(w.command);
        EXPECT_THROW(ttcli::read_args(*ttcli::find_command(w.command), w.words), ttcli::UsageError);
    }
}

// ---- the deadline ----

TEST(DeadlineTest, RunsItsActionOnceTheTimeHasPassedAndNotWhilePaused) {
    std::atomic<int> runs{0};
    ttcli::Deadline deadline([&runs] { ++runs; });
    // Armed for 50 ms, then paused for three times that: a paused deadline runs nothing and
    // reports no end time.
    deadline.arm(0.05);
    {
        const ttcli::Deadline::Pause pause(&deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
        EXPECT_EQ(runs.load(), 0);
        EXPECT_FALSE(deadline.at().has_value());
    }
    // The pause keeps the armed span, so it ends only after the pause.
    EXPECT_EQ(deadline.span(), 0.05);
    // The ten-second limit keeps a deadline that never fires from hanging the test.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!deadline.expired() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(deadline.expired());
    // The action runs once, not once per poll of expired().
    EXPECT_EQ(runs.load(), 1);
    deadline.arm(60);
    // Arming again clears the expired state.
    EXPECT_FALSE(deadline.expired());
    deadline.disarm();
    EXPECT_FALSE(deadline.at().has_value());
}

// ---- listings from a cache at its bound ----

// ttcli on a server with more users and channels than its cache keeps: it prints what it has
// and says that the listing stops there, with status 1.
TEST(CliTest, AListingThatReachesTheCacheBoundSaysSo) {
    tt::test::ScriptedPeer::Options peer_options;
    // Three channels and three users against cache bounds of 3 users and 2 channels, so the
    // library must report a full cache before the listings run.
    peer_options.channels = {{1, "/"}, {2, "/A/", 1}, {3, "/B/", 1}};
    peer_options.users = {{7, "u7", "u7"}, {8, "u8", "u8"}, {9, "u9", "u9"}};
    tt::test::ScriptedPeer peer(peer_options);
    tt::TeamTalkServer server("127.0.0.1", peer.port());
    server.cache_limits.users = 3;
    server.cache_limits.channels = 2;
    ttcli::ServerNotes notes;
    // Diagnostics go into notes, which is how Cli learns that the cache is full.
    server.on_diagnostic(
        [&notes](tt::Diagnostic kind, std::string_view text) { notes.handle(kind, text); });
    server.connect();
    server.login("ttcli", "bot", "botpass", "ttcli");
    ASSERT_TRUE(notes.cache_full.load());

    struct Case {
        std::vector<std::string> words;
        std::size_t lines;  // the header and what the cache has
        std::string error;
    };
    const Case cases[] = {
        {{"users", "--all"},
         4,
         "ttcli: users: the listing stops at ttcli's cache bound of 3 users: the server has "
         "more\n"},
        {{"channels"},
         3,
         "ttcli: channels: the listing stops at ttcli's cache bound of 2 channels: the server "
         "has more\n"},
    };
    // Default options: text output, not JSON.
    ttcli::Options options;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words.front());
        std::ostringstream out;
        std::ostringstream err;
        // The argument false means no terminal, so table cells are not cut.
        ttcli::Cli cli(server, options, out, err, false, {}, {}, nullptr, notes);
        // The table is printed first; then the bound check throws a Failure, which gives
        // EXIT_FAILED and the message on err_.
        EXPECT_EQ(cli.run(c.words), ttcli::EXIT_FAILED);
        EXPECT_EQ(err.str(), c.error);
        std::size_t lines = 0;
        // Counting newlines gives the header plus one line for each cached item.
        for (const char ch : out.str()) {
            lines += ch == '\n' ? 1 : 0;
        }
        EXPECT_EQ(lines, c.lines);
    }
    // No unreadable line means no note; 3 gives the plural wording.
    EXPECT_EQ(notes.unreadable_line(), std::nullopt);
    notes.unreadable = 3;
    EXPECT_EQ(notes.unreadable_line(), "3 lines from the server could not be read");
}

}  // namespace
