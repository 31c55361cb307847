#include "cli.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include "common/visible.hpp"
#include "json.hpp"
#include "tt/answers.hpp"
#include "tt/codec.hpp"
#include "tt/commands.hpp"
#include "tt/constants.hpp"
#include "tt/errors.hpp"
#include "tt/views.hpp"

namespace ttcli {

namespace {

using Clock = std::chrono::steady_clock;

// A command's own words: positional arguments, options with a value, flags.
struct Args {
    std::vector<std::string> positional;
    std::map<std::string, std::string, std::less<>> values;
    std::set<std::string, std::less<>> flags;

    [[nodiscard]] const std::string* value(std::string_view name) const {
        const auto it = values.find(name);
        return it == values.end() ? nullptr : &it->second;
    }
};

// Splits `args` after the option names they may hold; "--" ends the options. Throws
// UsageError for an unknown option or a count of positional arguments outside [least, most].
Args read_args(const std::vector<std::string>& args, const std::set<std::string_view>& with_value,
               const std::set<std::string_view>& flags, std::size_t least, std::size_t most) {
    Args out;
    bool options_end = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options_end || arg.size() < 2 || arg.rfind("--", 0) != 0) {
            out.positional.push_back(arg);
        } else if (arg == "--") {
            options_end = true;
        } else if (with_value.contains(arg)) {
            if (i + 1 >= args.size()) throw UsageError{arg + " needs a value"};
            out.values[arg] = args[++i];
        } else if (flags.contains(arg)) {
            out.flags.insert(arg);
        } else {
            throw UsageError{"unknown option " + arg};
        }
    }
    if (out.positional.size() < least) throw UsageError{"too few arguments"};
    if (out.positional.size() > most) throw UsageError{"too many arguments"};
    return out;
}

// A number after "#" (an id), or nothing.
std::optional<std::int64_t> hash_id(std::string_view word) {
    if (word.size() < 2 || word[0] != '#') return std::nullopt;
    std::int64_t id = 0;
    const auto* first = word.data() + 1;
    const auto* last = word.data() + word.size();
    const auto [end, ec] = std::from_chars(first, last, id);
    if (ec != std::errc{} || end != last || id <= 0) return std::nullopt;
    return id;
}

std::int64_t whole_number(std::string_view option, std::string_view text) {
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), number);
    if (ec != std::errc{} || end != text.data() + text.size() || number < 0) {
        throw UsageError{std::string(option) + " needs a whole number, not \"" + std::string(text) +
                         "\""};
    }
    return number;
}

// A channel path as the server writes it: starting and ending with "/".
std::string as_path(std::string_view word) {
    std::string path(word);
    if (path.empty() || path.front() != '/') path.insert(0, "/");
    if (path.back() != '/') path += '/';
    return path;
}

// Text from the server, decoded and with its control characters made visible.
std::string shown(std::string_view wire) {
    return common::visible(tt::from_wire(wire));
}

std::string or_dash(const std::string& text) {
    return text.empty() ? "-" : text;
}

std::string type_name(std::int64_t usertype) {
    if (usertype == tt::USERTYPE_ADMIN) return "admin";
    if (usertype == tt::USERTYPE_DEFAULT) return "default";
    return std::to_string(usertype);
}

std::string ban_kind(std::int64_t type) {
    std::string kind = (type & tt::BANTYPE_USERNAME) != 0 ? "username" : "ip";
    if ((type & tt::BANTYPE_CHANNEL) != 0) kind += ",channel";
    return kind;
}

// Keys whose values are secrets, left out of everything ttcli prints.
bool secret_key(std::string_view key) {
    return key.find("password") != std::string_view::npos;
}

std::string people_value(const tt::ParamValue& value) {
    if (const auto* text = value.if_text()) return "\"" + shown(*text) + "\"";
    return common::visible(value.str());
}

// Every item of a listing that the server gives in pages: `fetch(index, count)` gets one.
// A page shorter or longer than asked for (a server that ignores the count) is the last.
template <class Fetch>
auto all_pages(const Fetch& fetch) {
    constexpr std::int64_t PAGE = 100;
    decltype(fetch(0, PAGE)) all;
    for (std::int64_t index = 0;; index += PAGE) {
        auto page = fetch(index, PAGE);
        const bool last = static_cast<std::int64_t>(page.size()) != PAGE;
        all.insert(all.end(), page.begin(), page.end());
        if (last) return all;
    }
}

}  // namespace

int Cli::run(const std::vector<std::string>& words) {
    if (words.empty()) return EXIT_DONE;
    const std::string& command = words.front();
    try {
        dispatch(command, {words.begin() + 1, words.end()});
        return EXIT_DONE;
    } catch (const UsageError& usage) {
        err_ << "ttcli: " << common::visible(command) << ": " << usage.message << '\n';
        return EXIT_USAGE;
    } catch (const Failure& failure) {
        err_ << "ttcli: " << common::visible(command) << ": " << failure.message << '\n';
        return EXIT_FAILED;
    } catch (const tt::ArgumentError& bad) {
        err_ << "ttcli: " << common::visible(command) << ": " << common::visible(bad.what())
             << '\n';
        return EXIT_FAILED;
    }
}

tt::Reply Cli::wait_for(const std::function<bool(tt::Completion)>& send) {
    std::optional<tt::Reply> reply;
    const bool sent = send(tt::Completion([this, &reply](const tt::Reply& r) {
        reply = r;
        server_.stop_loop();
    }));
    if (!sent) throw Failure{"it names nothing that the server has"};
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(options_.timeout));
    const tt::TeamTalkServer::Callback on_idle = [&](tt::TeamTalkServer& server, std::string_view,
                                                     tt::ParamMap&) {
        if (Clock::now() >= deadline) server.stop_loop();
    };
    while (!reply) {
        const double left = std::chrono::duration<double>(deadline - Clock::now()).count();
        if (left <= 0) {
            throw Failure{"no answer within " + common::visible(std::to_string(options_.timeout)) +
                          " seconds (--timeout)"};
        }
        if (server_.logged_out) throw Failure{"the server logged ttcli out"};
        try {
            server_.handle_messages(std::min(left, 0.2), on_idle);
        } catch (const tt::Error& lost) {
            throw Failure{"connection lost: " + common::visible(lost.what())};
        }
    }
    return *reply;
}

tt::Reply Cli::expect_done(const std::function<bool(tt::Completion)>& send) {
    tt::Reply reply = wait_for(send);
    if (reply.refused() && reply.error) {
        throw Failure{shown(reply.error->message) + " (error " +
                      std::to_string(reply.error->number) + ")"};
    }
    if (reply.lost()) throw Failure{"connection lost: " + common::visible(reply.lost_reason)};
    return reply;
}

std::int64_t Cli::user_id(std::string_view word) const {
    if (const auto id = hash_id(word)) {
        if (!server_.user(*id)) throw Failure{"no user has id " + std::to_string(*id)};
        return *id;
    }
    std::vector<std::int64_t> ids;
    for (const tt::Record& record : server_.users) {
        const tt::User user(record, server_.state());
        if (tt::from_wire(user.nickname()) == word) ids.push_back(user.id());
    }
    if (ids.empty()) throw Failure{"no user is called \"" + common::visible(word) + "\""};
    if (ids.size() > 1) {
        std::string list;
        for (const std::int64_t id : ids) {
            list += (list.empty() ? "#" : ", #") + std::to_string(id);
        }
        throw Failure{std::to_string(ids.size()) + " users are called \"" + common::visible(word) +
                      "\": " + list};
    }
    return ids.front();
}

std::int64_t Cli::channel_id(std::string_view word) const {
    if (const auto id = hash_id(word)) {
        if (!server_.channel(*id)) throw Failure{"no channel has id " + std::to_string(*id)};
        return *id;
    }
    const std::string path = as_path(word);
    for (const tt::Record& record : server_.channels) {
        const tt::Channel channel(record, server_.state());
        if (tt::from_wire(channel.path()) == path) return channel.id();
    }
    throw Failure{"no channel " + common::visible(path)};
}

void Cli::done(std::string_view command) {
    if (options_.json) {
        out_ << JsonLine().text("command", command).text("status", "done").str() << '\n';
    }
    out_.flush();
}

void Cli::table(const std::vector<std::vector<std::string>>& rows,
                const std::vector<std::string>& json) {
    if (options_.json) {
        for (const std::string& line : json) {
            out_ << line << '\n';
        }
        out_.flush();
        return;
    }
    std::vector<std::size_t> widths;
    for (const auto& row : rows) {
        widths.resize(std::max(widths.size(), row.size()));
        for (std::size_t i = 0; i < row.size(); ++i) {
            widths[i] = std::max(widths[i], row[i].size());
        }
    }
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            if (i + 1 < row.size()) line.append(widths[i] - row[i].size() + 2, ' ');
        }
        out_ << line << '\n';
    }
    out_.flush();
}

void Cli::dispatch(const std::string& command, const std::vector<std::string>& args) {
    if (command == "channels") {
        read_args(args, {}, {}, 0, 0);
        list_channels();
    } else if (command == "users") {
        read_args(args, {}, {}, 0, 0);
        list_users();
    } else if (command == "say") {
        const Args a = read_args(args, {}, {}, 2, 2);
        const std::int64_t channel = channel_id(a.positional[0]);
        expect_done([&](tt::Completion then) {
            return server_.channel_message(tt::Plain{a.positional[1]}, channel, std::move(then));
        });
        done(command);
    } else if (command == "tell") {
        const Args a = read_args(args, {}, {}, 2, 2);
        const std::int64_t user = user_id(a.positional[0]);
        expect_done([&](tt::Completion then) {
            return server_.user_message(user, tt::Plain{a.positional[1]}, std::move(then));
        });
        done(command);
    } else if (command == "broadcast") {
        const Args a = read_args(args, {}, {}, 1, 1);
        expect_done([&](tt::Completion then) {
            return server_.broadcast_message(tt::Plain{a.positional[0]}, std::move(then));
        });
        done(command);
    } else if (command == "move") {
        const Args a = read_args(args, {}, {}, 2, 2);
        const std::int64_t user = user_id(a.positional[0]);
        const std::int64_t channel = channel_id(a.positional[1]);
        expect_done(
            [&](tt::Completion then) { return server_.move(user, channel, std::move(then)); });
        done(command);
    } else if (command == "kick") {
        const Args a = read_args(args, {}, {}, 1, 2);
        const std::int64_t user = user_id(a.positional[0]);
        const std::int64_t channel = a.positional.size() > 1 ? channel_id(a.positional[1]) : 0;
        expect_done([&](tt::Completion then) {
            return channel == 0 ? server_.kick(user, {}, std::move(then))
                                : server_.kick(user, channel, std::move(then));
        });
        done(command);
    } else if (command == "mkchannel") {
        make_channel(args);
    } else if (command == "rmchannel") {
        const Args a = read_args(args, {}, {}, 1, 1);
        const std::int64_t channel = channel_id(a.positional[0]);
        expect_done(
            [&](tt::Completion then) { return server_.remove_channel(channel, std::move(then)); });
        done(command);
    } else if (command == "topic") {
        const Args a = read_args(args, {}, {}, 2, 2);
        const std::int64_t channel = channel_id(a.positional[0]);
        tt::ChannelChanges changes;
        changes.topic = tt::Plain{a.positional[1]};
        expect_done([&](tt::Completion then) {
            return server_.update_channel(channel, changes, std::move(then));
        });
        done(command);
    } else if (command == "op" || command == "deop") {
        const Args a = read_args(args, {}, {}, 2, 2);
        const std::int64_t user = user_id(a.positional[0]);
        const std::int64_t channel = channel_id(a.positional[1]);
        expect_done([&](tt::Completion then) {
            return server_.op(user, channel, command == "op", {}, std::move(then));
        });
        done(command);
    } else if (command == "accounts") {
        read_args(args, {}, {}, 0, 0);
        list_accounts();
    } else if (command == "addaccount") {
        add_account(args);
    } else if (command == "delaccount") {
        const Args a = read_args(args, {}, {}, 1, 1);
        expect_done([&](tt::Completion then) {
            return server_.delete_account(tt::Plain{a.positional[0]}, std::move(then));
        });
        done(command);
    } else if (command == "bans") {
        read_args(args, {}, {}, 0, 0);
        list_bans();
    } else if (command == "ban" || command == "unban") {
        ban(command, args);
    } else if (command == "stats") {
        read_args(args, {}, {}, 0, 0);
        show_stats();
    } else if (command == "server") {
        show_server(args);
    } else if (command == "shell" || command == "watch") {
        throw UsageError{"only as the command of ttcli itself, not inside a shell"};
    } else {
        throw UsageError{"unknown command (ttcli --help lists them)"};
    }
}

void Cli::list_channels() {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> json;
    for (const tt::Record& record : server_.channels) {
        const tt::Channel channel(record, server_.state());
        const auto users = static_cast<std::int64_t>(channel.users().size());
        rows.push_back({std::to_string(channel.id()), shown(channel.path()),
                        or_dash(shown(channel.topic())), std::to_string(users)});
        json.push_back(JsonLine()
                           .number("chanid", channel.id())
                           .text("channel", tt::from_wire(channel.path()))
                           .text("topic", tt::from_wire(channel.topic()))
                           .number("users", users)
                           .str());
    }
    table(rows, json);
}

void Cli::list_users() {
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> json;
    for (const tt::Record& record : server_.users) {
        const tt::User user(record, server_.state());
        std::optional<tt::Channel> channel;
        if (const auto id = user.channel_id()) channel = server_.channel(*id);
        rows.push_back({std::to_string(user.id()), or_dash(shown(user.nickname())),
                        or_dash(shown(user.username())),
                        channel ? shown(channel->path()) : std::string("-")});
        JsonLine line;
        line.number("userid", user.id())
            .text("nickname", tt::from_wire(user.nickname()))
            .text("username", tt::from_wire(user.username()));
        if (channel) {
            line.number("chanid", channel->id()).text("channel", tt::from_wire(channel->path()));
        } else {
            line.null("chanid").null("channel");
        }
        json.push_back(line.str());
    }
    table(rows, json);
}

void Cli::list_accounts() {
    const std::vector<tt::Account> all = all_pages([&](std::int64_t index, std::int64_t count) {
        return tt::accounts(expect_done([&](tt::Completion then) {
            return server_.list_accounts(index, count, std::move(then));
        }));
    });
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> json;
    for (const tt::Account& account : all) {
        rows.push_back({or_dash(shown(account.username)), type_name(account.type),
                        or_dash(shown(account.note))});
        json.push_back(JsonLine()
                           .text("username", tt::from_wire(account.username))
                           .number("usertype", account.type)
                           .text("note", tt::from_wire(account.note))
                           .str());
    }
    table(rows, json);
}

void Cli::list_bans() {
    const std::vector<tt::Ban> all = all_pages([&](std::int64_t index, std::int64_t count) {
        return tt::bans(expect_done(
            [&](tt::Completion then) { return server_.list_bans(index, count, std::move(then)); }));
    });
    std::vector<std::vector<std::string>> rows;
    std::vector<std::string> json;
    for (const tt::Ban& ban : all) {
        rows.push_back({ban_kind(ban.type), or_dash(shown(ban.address)),
                        or_dash(shown(ban.username)), or_dash(shown(ban.nickname)),
                        or_dash(shown(ban.channel))});
        json.push_back(JsonLine()
                           .number("type", ban.type)
                           .text("ipaddr", tt::from_wire(ban.address))
                           .text("username", tt::from_wire(ban.username))
                           .text("nickname", tt::from_wire(ban.nickname))
                           .text("channel", tt::from_wire(ban.channel))
                           .number("bantime", ban.time)
                           .text("owner", tt::from_wire(ban.owner))
                           .str());
    }
    table(rows, json);
}

void Cli::show_stats() {
    const tt::Reply reply =
        expect_done([&](tt::Completion then) { return server_.query_stats(std::move(then)); });
    const std::optional<tt::ServerStats> stats = tt::server_stats(reply);
    if (!stats) throw Failure{"the server sent no counters"};
    JsonLine json;
    std::vector<std::vector<std::string>> rows;
    for (const auto& [name, member] : tt::ServerStats::counters) {
        json.number(name, (*stats).*member);
        rows.push_back({std::string(name) + ":", std::to_string((*stats).*member)});
    }
    table(rows, {json.str()});
}

void Cli::show_server(const std::vector<std::string>& args) {
    const Args a = read_args(args, {"--name", "--motd", "--user-timeout"}, {}, 0, 0);
    tt::ServerChanges changes;
    if (const auto* name = a.value("--name")) changes.name = tt::Plain{*name};
    if (const auto* motd = a.value("--motd")) changes.motd = tt::Plain{*motd};
    if (const auto* seconds = a.value("--user-timeout")) {
        changes.user_timeout = whole_number("--user-timeout", *seconds);
    }
    if (!a.values.empty()) {
        expect_done(
            [&](tt::Completion then) { return server_.update_server(changes, std::move(then)); });
    }
    JsonLine json;
    std::vector<std::vector<std::string>> rows;
    for (const auto& [key, value] : server_.server_params) {
        if (secret_key(key)) continue;
        json.value(key, value);
        rows.push_back({common::visible(key) + ":",
                        value.is_text() ? shown(value.as_text()) : common::visible(value.str())});
    }
    table(rows, {json.str()});
}

void Cli::make_channel(const std::vector<std::string>& args) {
    const Args a = read_args(args, {"--topic", "--password", "--max-users"}, {"--temporary"}, 1, 1);
    const std::string path = as_path(a.positional[0]);
    if (path == "/") throw UsageError{"the root channel exists already"};
    const std::size_t cut = path.rfind('/', path.size() - 2);
    const std::string parent_path = path.substr(0, cut + 1);
    const std::string name = path.substr(cut + 1, path.size() - cut - 2);
    const std::int64_t parent = channel_id(parent_path);
    tt::NewChannel channel;
    channel.name = tt::Plain{name};
    if (const auto* topic = a.value("--topic")) channel.topic = tt::Plain{*topic};
    if (const auto* password = a.value("--password")) channel.password = tt::Plain{*password};
    if (const auto* most = a.value("--max-users")) {
        channel.max_users = whole_number("--max-users", *most);
    }
    channel.type = a.flags.contains("--temporary") ? tt::CHANNEL_DEFAULT : tt::CHANNEL_PERMANENT;
    expect_done([&](tt::Completion then) {
        return server_.make_channel(parent, channel, std::move(then));
    });
    done("mkchannel");
}

void Cli::add_account(const std::vector<std::string>& args) {
    const Args a = read_args(args, {"--note"}, {"--admin"}, 1, 1);
    std::string password;
    // Read here, on the one thread that reads the environment.
    if (const char* given = std::getenv("TTCLI_NEW_PASSWORD")) {  // NOLINT(concurrency-mt-unsafe)
        password = given;
    } else {
        password = ask_secret_("password of " + a.positional[0] + ": ");
    }
    tt::NewAccount account;
    account.username = tt::Plain{a.positional[0]};
    account.password = tt::Plain{password};
    account.type = a.flags.contains("--admin") ? tt::USERTYPE_ADMIN : tt::USERTYPE_DEFAULT;
    account.rights = tt::USERRIGHT_DEFAULT_ACCOUNT;
    if (const auto* note = a.value("--note")) account.note = tt::Plain{*note};
    expect_done([&](tt::Completion then) { return server_.new_account(account, std::move(then)); });
    std::fill(password.begin(), password.end(), '\0');
    done("addaccount");
}

void Cli::ban(const std::string& command, const std::vector<std::string>& args) {
    const Args a = read_args(args, {"--username", "--ip"}, {}, 0, 1);
    const std::size_t forms = a.positional.size() + a.values.size();
    if (forms != 1 || (command == "unban" && !a.positional.empty())) {
        throw UsageError{command == "ban" ? "one of USER, --username NAME or --ip ADDRESS"
                                          : "one of --username NAME or --ip ADDRESS"};
    }
    const bool on = command == "ban";
    if (!a.positional.empty()) {
        const std::int64_t user = user_id(a.positional[0]);
        expect_done([&](tt::Completion then) { return server_.ban(user, {}, std::move(then)); });
    } else if (const auto* name = a.value("--username")) {
        expect_done([&](tt::Completion then) {
            return on ? server_.ban_username(tt::Plain{*name}, {}, std::move(then))
                      : server_.unban_username(tt::Plain{*name}, {}, std::move(then));
        });
    } else {
        const std::string& address = *a.value("--ip");
        expect_done([&](tt::Completion then) {
            return on ? server_.ban_address(tt::Plain{address}, {}, std::move(then))
                      : server_.unban_address(tt::Plain{address}, {}, std::move(then));
        });
    }
    done(command);
}

void Cli::watch() {
    const tt::TeamTalkServer::Callback print = [this](tt::TeamTalkServer&, std::string_view event,
                                                      tt::ParamMap& params) {
        if (event.empty()) return;  // idle time or a pong
        if (options_.json) {
            JsonLine line;
            line.text("event", event);
            for (const auto& [key, value] : params) {
                if (!secret_key(key)) line.value(key, value);
            }
            out_ << line.str() << '\n';
        } else {
            std::string line = common::visible(event);
            for (const auto& [key, value] : params) {
                if (!secret_key(key)) {
                    line += " " + common::visible(key) + "=" + people_value(value);
                }
            }
            out_ << line << '\n';
        }
        out_.flush();
    };
    while (!server_.disconnecting && !server_.logged_out) {
        server_.handle_messages(1.0, print);
    }
}

}  // namespace ttcli
