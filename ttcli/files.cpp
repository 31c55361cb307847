// ttcli's commands for channel files: files, upload, download and rmfile.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <iterator>
#include <string>
#include <system_error>

#include "cli.hpp"
#include "common/visible.hpp"
#include "format.hpp"
#include "tt/codec.hpp"
#include "tt/files.hpp"
#include "tt/views.hpp"

namespace ttcli {
namespace {

using Clock = std::chrono::steady_clock;

// Decodes the wire form and then makes it fit for a terminal; the JSON output uses from_wire
// alone, because json_string does its own escaping.
std::string shown(std::string_view wire) {
    return common::visible(tt::from_wire(wire));
}

// The upload time as the server counts it, in UTC.
std::string upload_time(std::int64_t seconds) {
    // A time of zero or less is shown as "-".
    if (seconds <= 0) return "-";
    const auto time = static_cast<std::time_t>(seconds);
    std::tm utc{};
    ::gmtime_r(&time, &utc);
    char text[32];
    // "YYYY-MM-DD HH:MM" is 16 characters, well inside the 32-byte buffer.
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M", &utc);
    return text;
}

// "12.3 MiB", for a line that is rewritten often.
std::string compact(double bytes) {
    const char* units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    // Divides by 1024 until the value is below 1024 or the unit is TiB: 1536 gives "1.5 KiB", and
    // 500 gives "500 B" with no decimal.
    while (bytes >= 1024 && unit + 1 < std::size(units)) {
        bytes /= 1024;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

// A line on standard error, rewritten in place, for transfers that take more than a second
// and only when standard error is a terminal.
class ProgressLine {
  public:
    // `started_` is set here, and the object is built just before the transfer starts, so the
    // one-second threshold counts from the transfer's start.
    ProgressLine() : terminal_(::isatty(STDERR_FILENO) != 0), started_(Clock::now()) {}
    ~ProgressLine() {
        // Ends the rewritten line, so that later output starts on a line of its own.
        if (shown_) std::fputs("\n", stderr);
    }
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    void operator()(std::int64_t done, std::int64_t total) {
        if (!terminal_) return;
        const auto now = Clock::now();
        const double elapsed = std::chrono::duration<double>(now - started_).count();
        // Nothing is drawn in the first second; after that the line is redrawn at most every 200
        // ms, except that the call with done == total always draws, so the last line shows the
        // whole size.
        if (elapsed < 1.0 ||
            (shown_ && now - last_ < std::chrono::milliseconds(200) && done != total)) {
            return;
        }
        last_ = now;
        shown_ = true;
        // The rate is the average since the start: 6 MiB after 3 s is 2 MiB/s, and with 10 MiB in
        // total the 4 MiB left give "2 s left".
        const double rate = static_cast<double>(done) / elapsed;
        std::string line = compact(static_cast<double>(done)) + " of " +
                           compact(static_cast<double>(total)) + ", " + compact(rate) + "/s";
        if (rate > 0 && done < total) {
            line += ", " + format_seconds(static_cast<double>(total - done) / rate) + " left";
        }
        // \r returns to the start of the line and ESC [K erases what a longer earlier line left
        // behind it.
        std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
        std::fflush(stderr);
    }

  private:
    bool terminal_;
    bool shown_ = false;
    Clock::time_point started_;
    Clock::time_point last_;
};

// A file name given on the command line, checked as the library checks it.
std::string file_name(std::string_view word) {
    std::string name(word);
    // The problem's text and the visible form of the name become a usage error.
    if (const auto problem = tt::file_name_problem(name)) {
        throw UsageError{*problem + ": \"" + common::visible(name) + "\""};
    }
    return name;
}

}  // namespace

void Cli::files(const Args& args) {
    const std::int64_t id = channel_id(args.positional[0]);
    const auto channel = server_.channel(id);
    // Each file gives one table row, with text made visible, and one JSON object with the decoded
    // text; table() gets both.
    Table rows{{"ID", "NAME", "SIZE", "OWNER", "UPLOADED (UTC)"}, {}};
    std::vector<std::string> objects;
    for (const tt::File& file : channel->files()) {
        rows.rows.push_back({std::to_string(file.id()), shown(file.name()),
                             std::to_string(file.size()), shown(file.owner()),
                             upload_time(file.upload_time())});
        objects.push_back(json()
                              .number("fileid", file.id())
                              .text("filename", tt::from_wire(file.name()))
                              .number("filesize", file.size())
                              .text("owner", tt::from_wire(file.owner()))
                              .number("chanid", file.channel_id())
                              .number("uploadtime", file.upload_time())
                              .str());
    }
    table(rows, objects);
    check_cache_bound(server_.files.size(), server_.cache_limits.files, "files");
}

void Cli::upload(const Args& args) {
    const std::int64_t channel = channel_id(args.positional[0]);
    const std::string& path = args.positional[1];
    const auto* given = args.value("--name");
    // --name wins; otherwise the last component of the local path is used, as "/tmp/a.txt" gives
    // "a.txt". Either is checked by file_name.
    const std::string name =
        file_name(given != nullptr ? *given : std::filesystem::path(path).filename().string());
    std::optional<tt::Source> source;
    try {
        // The local file is opened before any progress is shown; a system error such as a missing
        // file becomes a Failure.
        source.emplace(tt::Source::file(path));
    } catch (const std::system_error& e) {
        throw Failure{common::visible(e.what()), std::nullopt};
    }
    ProgressLine progress;
    // The progress callback captures `progress` by reference, and `progress` lives in this frame.
    expect_done([&](tt::Completion then) {
        server_.start_upload(
            channel, tt::Plain{name}, std::move(*source),
            [&](std::int64_t d, std::int64_t t) { progress(d, t); }, std::move(then));
    });
    done();
}

void Cli::download(const Args& args) {
    const std::int64_t channel = channel_id(args.positional[0]);
    const std::string name = file_name(args.positional[1]);
    // The local name is the operator's: the one typed, or PATH.
    const std::string path = args.positional.size() > 2 ? args.positional[2] : name;
    // "-" writes to standard output, so the buffered output is flushed first and comes before the
    // file's bytes, which are written straight to the descriptor.
    const bool to_stdout = path == "-";
    if (to_stdout) out_.flush();
    ProgressLine progress;
    expect_done([&](tt::Completion then) {
        server_.start_download(
            channel, tt::Plain{name},
            to_stdout ? tt::Sink::descriptor(STDOUT_FILENO) : tt::Sink::file(path),
            [&](std::int64_t d, std::int64_t t) { progress(d, t); }, std::move(then));
    });
    // The file's bytes alone go to standard output.
    if (!to_stdout) done();
}

void Cli::rmfile(const Args& args) {
    const std::int64_t channel = channel_id(args.positional[0]);
    const std::string name(args.positional[1]);
    expect_done([&](tt::Completion then) {
        server_.delete_file(channel, tt::Plain{name}, std::move(then));
    });
    done();
}

}  // namespace ttcli
