/*
 * Implements the program's file sources and sinks over descriptors, callbacks or temporary files,
 * checks channel file names, makes transfer keys and drives Transfer's steps. Bytes from the
 * connection enter through handle_input, which splits them into lines for take_line until a
 * download streams, when take_data hands them to the sink. Output leaves through poll_output and
 * handle_written, which also move an upload's chunk forward. Every ending goes through succeed,
 * fail or refuse, and each returns at once when finished_ is already set, so the first outcome
 * stays. Source and sink failures become failures of the transfer through guarded.
 */
#include "core/transfer.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <system_error>
#include <utility>

#include "tt/codec.hpp"
#include "tt/line_writer.hpp"

namespace tt {
namespace {

// Reads errno when it throws, so it must run straight after the failing system call, before
// anything else can change errno.
[[noreturn]] void system_failure(const std::string& what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// A descriptor that the library opened, closed with its last owner.
struct OwnedFd {
    int fd = -1;
    explicit OwnedFd(int f) : fd(f) {}
    ~OwnedFd() {
        if (fd >= 0) ::close(fd);
    }
    // Copies are deleted so that exactly one object closes the descriptor; Source shares it
    // through a shared_ptr instead.
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
};

// Retries a read cut short by a signal. It returns 0 at end of file and may return fewer bytes
// than asked, which fill_chunk handles.
std::size_t read_fd(int fd, std::span<char> into) {
    for (;;) {
        const auto n = ::read(fd, into.data(), into.size());
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) system_failure("reading the file to upload");
    }
}

// Loops until every byte has gone, since write may take only part. A signal interruption retries;
// any other error throws with `what` as its context.
void write_fd(int fd, std::string_view bytes, const char* what) {
    while (!bytes.empty()) {
        const auto n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            system_failure(what);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

// Writes a download straight into a descriptor that the caller keeps: it is never closed here, and
// commit and abort do nothing, so a failed download leaves the bytes that already went.
class DescriptorSink final : public Sink::Impl {
  public:
    explicit DescriptorSink(int fd) : fd_(fd) {}
    void open(std::int64_t /*size*/) override {}
    void write(std::string_view bytes) override { write_fd(fd_, bytes, "writing the download"); }
    void commit() override {}
    void abort() noexcept override {}

  private:
    int fd_;
};

// Hands each download piece to the caller's write callback and calls the optional commit callback
// once the download succeeds; abort tells the caller nothing.
class ChunkSink final : public Sink::Impl {
  public:
    ChunkSink(Sink::Write write, std::function<void()> commit)
        : write_(std::move(write)), commit_(std::move(commit)) {}
    void open(std::int64_t /*size*/) override {}
    void write(std::string_view bytes) override { write_(bytes); }
    void commit() override {
        if (commit_) commit_();
    }
    void abort() noexcept override {}

  private:
    Sink::Write write_;
    std::function<void()> commit_;
};

// Writes a new file of a unique name beside the final one, which it becomes only when
// complete: a failed download never leaves a partial file under the name that the program
// chose, nor replaces a file of that name.
class FileSink final : public Sink::Impl {
  public:
    explicit FileSink(std::string path) : path_(std::move(path)) {}
    ~FileSink() override { abort(); }
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    // mkostemp replaces the six X's with a unique suffix in place. temporary_ is set only after it
    // succeeds, so abort unlinks only a file that was really created.
    void open(std::int64_t /*size*/) override {
        std::string name = path_ + ".XXXXXX";
        fd_ = ::mkostemp(name.data(), O_CLOEXEC);
        if (fd_ < 0) system_failure("creating a file beside " + path_);
        temporary_ = std::move(name);
        // mkostemp makes the file for its owner alone; a finished download gets the mode
        // that a new file would get.
        const mode_t mask = ::umask(0);
        ::umask(mask);
        ::fchmod(fd_, 0666 & ~mask);
    }
    void write(std::string_view bytes) override { write_fd(fd_, bytes, "writing " + temporary_); }
    // Closes before renaming because close can report a deferred write error. On either failure
    // temporary_ stays set, so the abort that follows through guarded and fail unlinks the partial
    // file.
    void commit() override {
        if (::close(std::exchange(fd_, -1)) != 0) system_failure("writing " + temporary_);
        if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
            system_failure("renaming the download to " + path_);
        }
        temporary_.clear();
    }
    // Can run twice, from fail and then from the destructor; clearing fd_ and temporary_ makes the
    // second call do nothing.
    void abort() noexcept override {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
        if (!temporary_.empty()) ::unlink(temporary_.c_str());
        temporary_.clear();
    }

  private:
    // Lets write() pass a std::string as context. The qualified call reaches the namespace-level
    // write_fd, which this member's name hides inside the class.
    static void write_fd(int fd, std::string_view bytes, const std::string& what) {
        tt::write_fd(fd, bytes, what.c_str());
    }

    std::string path_;
    std::string temporary_;
    int fd_ = -1;
};

}  // namespace

// ---- sources and sinks ----

Source::Source(Read read, std::int64_t size, std::shared_ptr<void> owned)
    : read_(std::move(read)), size_(size), owned_(std::move(owned)) {}

// fstat runs on the descriptor that was opened, so the size and the regular-file check describe
// exactly what will be read; a pipe or directory is refused. The OwnedFd is made before the
// checks, so a throw closes the descriptor.
Source Source::file(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) system_failure("opening " + path);
    auto owned = std::make_shared<OwnedFd>(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) system_failure("reading the size of " + path);
    if (!S_ISREG(st.st_mode)) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument),
                                path + " is not a regular file");
    }
    // The lambda captures the plain descriptor number; `owned` keeps that descriptor open for as
    // long as this Source lives.
    return {[fd](std::span<char> into) { return read_fd(fd, into); }, st.st_size, std::move(owned)};
}

// Nothing here closes `fd`, and `size` is used as given for the number of bytes to send.
Source Source::descriptor(int fd, std::int64_t size) {
    return {[fd](std::span<char> into) { return read_fd(fd, into); }, size, nullptr};
}

Source Source::chunks(Read read, std::int64_t size) {
    return {std::move(read), size, nullptr};
}

Sink Sink::file(std::string path) {
    return Sink(std::make_shared<FileSink>(std::move(path)));
}

Sink Sink::descriptor(int fd) {
    return Sink(std::make_shared<DescriptorSink>(fd));
}

Sink Sink::chunks(Write write, std::function<void()> commit) {
    return Sink(std::make_shared<ChunkSink>(std::move(write), std::move(commit)));
}

void Sink::open(std::int64_t size) {
    impl_->open(size);
}
void Sink::write(std::string_view bytes) {
    impl_->write(bytes);
}
void Sink::commit() {
    impl_->commit();
}
void Sink::abort() noexcept {
    impl_->abort();
}

// Returns the message for the first rule the name breaks, or nullopt when it breaks none. The
// checks run in a fixed order, so an empty name reports emptiness and nothing else.
std::optional<std::string> file_name_problem(std::string_view name) {
    if (name.empty()) return "a file name may not be empty";
    if (name.size() > MAX_FILE_NAME_BYTES) {
        return "a file name may take at most " + std::to_string(MAX_FILE_NAME_BYTES) + " bytes";
    }
    if (name.find('/') != std::string_view::npos) return "a file name may not hold a /";
    if (std::any_of(name.begin(), name.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte < 0x20 || byte == 0x7f;
        })) {
        return "a file name may not hold a control character";
    }
    // Other clients store a file under its name, and some read a backslash as a separator.
    for (std::size_t at = 0; at <= name.size();) {
        // Splits on backslashes and keeps empty parts: a\..\b gives a, .., b and is refused. For a
        // trailing backslash, `at` reaches name.size() and the last part is empty. A name without
        // backslashes is checked whole, so . and .. themselves are refused.
        auto end = name.find('\\', at);
        if (end == std::string_view::npos) end = name.size();
        const auto part = name.substr(at, end - at);
        if (part == "." || part == "..") return "a file name may not be . or .., nor hold them";
        at = end + 1;
    }
    return std::nullopt;
}

namespace detail {

// Fills 16 bytes, looping because getrandom may return fewer than asked or be interrupted. Each
// byte then becomes two lowercase hex digits, high nibble first: 0xa7 gives a7.
std::string random_transfer_key() {
    unsigned char bytes[16];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        const auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            system_failure("getrandom");
        }
        got += static_cast<std::size_t>(n);
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string key;
    for (const unsigned char byte : bytes) {
        key += DIGITS[byte >> 4];
        key += DIGITS[byte & 0xf];
    }
    return key;
}

// ---- the transfer ----

Transfer::Transfer(bool upload, std::int64_t transferid, std::string key, OnProgress progress,
                   double stall_seconds)
    : upload_(upload),
      transferid_(transferid),
      key_(std::move(key)),
      progress_(std::move(progress)),
      stall_(std::chrono::duration_cast<Clock::duration>(
          std::chrono::duration<double>(stall_seconds))) {}

// total_ is known from the source at once, so answer_ended can compare it with the size that the
// server announces.
Transfer::Transfer(std::int64_t transferid, std::string key, Source source, OnProgress progress,
                   double stall_seconds)
    : Transfer(true, transferid, std::move(key), std::move(progress), stall_seconds) {
    total_ = source.size();
    source_.emplace(std::move(source));
}

// A download's total_ stays 0 until the server announces the size.
Transfer::Transfer(std::int64_t transferid, std::string key, Sink sink, OnProgress progress,
                   double stall_seconds)
    : Transfer(false, transferid, std::move(key), std::move(progress), stall_seconds) {
    sink_.emplace(std::move(sink));
}

// Catches only std::exception. Its message becomes the failure reason, and fail then aborts the
// sink.
template <class F>
void Transfer::guarded(F&& step) {
    try {
        step();
    } catch (const std::exception& e) {
        fail(e.what());
    }
}

// Starts the stall clock; until this runs, poll_timeout gives no deadline.
void Transfer::handle_open(Clock::time_point now) {
    last_progress_ = now;
}

// Each pass takes one whole line, or, once a download streams, hands all the bytes that remain to
// take_data. File bytes that arrive in the same read as the answer's last line are therefore never
// parsed as lines. A partial line waits in lines_ for the next call.
void Transfer::handle_input(std::string_view bytes, Clock::time_point now) {
    if (finished_ || bytes.empty()) return;
    const auto before = done_;
    last_progress_ = now;
    while (!bytes.empty() && !finished_) {
        if (step_ == Step::streaming && !upload_) {
            take_data(bytes);
            break;
        }
        const auto end = bytes.find('\n');
        if (end == std::string_view::npos) {
            lines_.append(bytes);
            // Caps lines_ at MAX_ANSWER_BYTES, so a server that never sends a newline cannot make
            // it grow without end.
            if (lines_.size() > MAX_ANSWER_BYTES) fail("the server sent an overlong line");
            break;
        }
        lines_.append(bytes.substr(0, end + 1));
        bytes.remove_prefix(end + 1);
        // The line is moved out and lines_ cleared before take_line runs, so the buffer is empty
        // for whatever follows, including streamed data.
        std::string line = std::move(lines_);
        lines_.clear();
        take_line(line, now);
    }
    // Reports only when file bytes moved and the transfer did not end in failure; a download that
    // has just succeeded still reports its final count.
    if (done_ != before && progress_ && (!finished_ || outcome_.done())) progress_(done_, total_);
}

// An error event refuses the transfer at any step. Every other event is read according to step_,
// and events that the step does not expect are ignored.
void Transfer::take_line(std::string_view line, Clock::time_point /*now*/) {
    const LineView view(line);
    const auto event = view.event();
    if (event.empty()) return;
    if (event == "error") {
        const auto message = view.get_text("message");
        // A missing number becomes 0, and a missing message a fixed text.
        refuse(view.get_int("number").value_or(0),
               message ? from_wire(*message) : std::string("no message"));
        return;
    }
    switch (step_) {
        case Step::welcome: {
            if (event != "teamtalk") {
                fail("the server's greeting on the data connection was \"" + std::string(event) +
                     "\"");
                return;
            }
            // Registers this connection, sendfile for an upload or recvfile for a download, with
            // id 1 and a CRLF end. The line waits in out_ until poll_output hands it out.
            LineWriter writer(out_, upload_ ? "sendfile" : "recvfile");
            writer.add("transferid", transferid_).add("filetxkey", key_).add("id", 1);
            out_ += "\r\n";
            step_ = Step::answer;
            return;
        }
        case Step::answer:
            // The size may arrive in either event; the last one before end counts, and an end
            // without any size fails in answer_ended.
            if (event == "filedeliver" || event == "fileready") {
                announced_ = view.get_int("filesize");
            } else if (event == "end") {
                answer_ended();
            }
            return;
        case Step::confirm:
            if (event == "filecompleted") succeed();
            return;
        case Step::streaming:
            // An upload hears nothing until its bytes have gone.
            return;
    }
}

// An upload fails unless the announced size equals its source's size; 1000 announced against a
// 999-byte file fails. It then streams, or goes straight to confirm when the file is empty. A
// download takes the announced size as its total, opens the sink and asks for the bytes with
// filedeliver, id 2.
void Transfer::answer_ended() {
    if (!announced_) {
        fail("the server answered the data connection without the file's size");
        return;
    }
    if (upload_) {
        if (*announced_ != total_) {
            fail("the server expects " + std::to_string(*announced_) + " bytes, not " +
                 std::to_string(total_));
            return;
        }
        step_ = Step::streaming;
        // The chunk buffer is sized only here, once bytes will really flow.
        chunk_.resize(CHUNK_BYTES);
        if (total_ == 0) step_ = Step::confirm;
        return;
    }
    if (*announced_ < 0) {
        fail("the server announced a file of " + std::to_string(*announced_) + " bytes");
        return;
    }
    total_ = *announced_;
    guarded([&] { sink_->open(total_); });
    // A sink open that threw has already failed the transfer, so no filedeliver may go.
    if (finished_) return;
    LineWriter(out_, "filedeliver").add("id", 2);
    out_ += "\r\n";
    step_ = Step::streaming;
    // An empty download has no bytes to wait for and succeeds here.
    if (total_ == 0) succeed();
}

void Transfer::take_data(std::string_view bytes) {
    // Counts the bytes still owed: with total 100 and done 90, a 25-byte read gives the sink 10
    // and drops the other 15.
    const auto wanted = static_cast<std::size_t>(total_ - done_);
    // The server sends nothing after the file unasked; bytes beyond it are no part of it.
    const auto take = bytes.substr(0, std::min(wanted, bytes.size()));
    guarded([&] { sink_->write(take); });
    if (finished_) return;
    // done_ grows only after the sink has accepted the bytes, so a failed write never counts as
    // progress.
    done_ += static_cast<std::int64_t>(take.size());
    if (done_ == total_) succeed();
}

// Any close before success is a loss. The message tells how far the transfer got, or, for an
// upload that sent every byte, that filecompleted never came.
void Transfer::handle_input_end(Clock::time_point /*now*/) {
    if (finished_) return;
    if (step_ == Step::streaming || step_ == Step::confirm) {
        if (upload_ && step_ == Step::confirm) {
            fail("the server closed the data connection before it confirmed the upload");
        } else {
            fail("the server closed the data connection after " + std::to_string(done_) + " of " +
                 std::to_string(total_) + " bytes");
        }
        return;
    }
    fail("the server closed the data connection before it answered");
}

void Transfer::handle_failure(std::string reason) {
    fail(std::move(reason));
}

// Reads only when the last chunk has all been written and bytes remain, asking for at most one
// chunk and never past total_: with 100 000 bytes total and 65 536 already read, it asks for 34
// 464.
void Transfer::fill_chunk() {
    if (chunk_at_ < chunk_end_ || read_ >= total_) return;
    const auto want = static_cast<std::size_t>(
        std::min<std::int64_t>(static_cast<std::int64_t>(chunk_.size()), total_ - read_));
    std::size_t got = 0;
    guarded([&] { got = source_->read(std::span<char>(chunk_.data(), want)); });
    if (finished_) return;
    // A source that ends early fails the transfer instead of sending fewer bytes than the server
    // was told.
    if (got == 0) {
        fail("the file to upload ended after " + std::to_string(read_) + " of " +
             std::to_string(total_) + " bytes");
        return;
    }
    // Clamped in case a read callback reports more bytes than it was asked for.
    got = std::min(got, want);
    chunk_at_ = 0;
    chunk_end_ = got;
    read_ += static_cast<std::int64_t>(got);
}

// Follows the same order as poll_output: waiting lines first, otherwise an upload's file bytes
// while it streams.
bool Transfer::wants_output() const noexcept {
    if (finished_) return false;
    if (!out_.empty()) return true;
    return upload_ && step_ == Step::streaming;
}

// Lines in out_ always go before any file byte, so the registration precedes the data. The view is
// into out_ or chunk_ and stays valid only until handle_written or another call changes them.
std::string_view Transfer::poll_output() {
    if (finished_) return {};
    if (!out_.empty()) return out_;
    if (!upload_ || step_ != Step::streaming) return {};
    fill_chunk();
    if (finished_) return {};
    return {chunk_.data() + chunk_at_, chunk_end_ - chunk_at_};
}

// `n` counts bytes of the view that poll_output last gave: out_ is trimmed when the view came from
// it, otherwise the chunk position and done_ move forward. After an upload's last byte the
// transfer waits for filecompleted and frees the chunk.
void Transfer::handle_written(std::size_t n, Clock::time_point now) {
    if (finished_ || n == 0) return;
    last_progress_ = now;
    if (!out_.empty()) {
        out_.erase(0, n);
        if (out_.empty() && !upload_ && step_ == Step::streaming && done_ == total_ && !finished_) {
            succeed();
        }
        return;
    }
    chunk_at_ += n;
    done_ += static_cast<std::int64_t>(n);
    if (done_ == total_) {
        step_ = Step::confirm;
        chunk_ = {};
    }
    if (progress_) progress_(done_, total_);
}

// No deadline exists before handle_open or after the end. Each input or write moves it forward by
// stall_.
std::optional<Clock::time_point> Transfer::poll_timeout() const noexcept {
    if (finished_ || !last_progress_) return std::nullopt;
    return *last_progress_ + stall_;
}

void Transfer::handle_timeout(Clock::time_point now) {
    // Checks the time again itself, so an early call does nothing. The message gives the limit to
    // one decimal, such as 30.0 s.
    if (finished_ || !last_progress_ || now < *last_progress_ + stall_) return;
    char seconds[32];
    std::snprintf(seconds, sizeof seconds, "%.1f", std::chrono::duration<double>(stall_).count());
    fail(std::string("the transfer stalled: nothing moved for ") + seconds + " s after " +
         std::to_string(done_) + " of " + std::to_string(total_) + " bytes");
}

// A sink commit that throws turns the success into a failure. Otherwise the outcome is a default
// Reply, and this copy of the source is released.
void Transfer::succeed() {
    if (finished_) return;
    if (sink_) {
        guarded([&] { sink_->commit(); });
        if (finished_) return;
    }
    finished_ = true;
    outcome_ = Reply{};
    source_.reset();
}

// finished_ is set first, so any further ending is ignored. The sink's abort removes a FileSink's
// temporary file.
void Transfer::fail(std::string reason) {
    if (finished_) return;
    finished_ = true;
    outcome_ = Reply{};
    outcome_.status = Reply::Status::lost;
    outcome_.reason = std::move(reason);
    if (sink_) sink_->abort();
    source_.reset();
}

// Builds on fail, which aborts the sink, and then changes the status to refused and records the
// server's error number and message.
void Transfer::refuse(std::int64_t number, std::string message) {
    if (finished_) return;
    fail({});
    outcome_.status = Reply::Status::refused;
    outcome_.error = ServerError{number, std::move(message), std::nullopt};
}

}  // namespace detail
}  // namespace tt
