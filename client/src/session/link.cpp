#include "link.hpp"

#include <algorithm>

#include "tt/errors.hpp"

namespace tt::detail {
namespace {

// A batch this large goes out at once, without waiting for the loop to be idle.
constexpr std::size_t BATCH_BYTES = std::size_t{64} * 1024;

}  // namespace

void Link::open(std::unique_ptr<Connection> connection) {
    // A keep-alive thread of an earlier login may be writing to the old connection.
    const std::lock_guard send(send_lock_);
    const std::lock_guard lifetime(lifetime_lock_);
    con = std::move(connection);
    // Room for a whole batch and its last line at once, so that batches of any size the loop
    // makes take no allocation.
    batch_.reserve(BATCH_BYTES + BATCH_BYTES / 8);
    waiting_lines_.clear();
    waiting_ = 0;
    const std::lock_guard failure(failure_lock_);
    failure_ = nullptr;
    broken_ = false;
}

void Link::write(std::string_view head, std::string_view tail, double seconds) {
    try {
        con->write(head, tail, deadline_after(seconds));
    } catch (const Error&) {
        {
            const std::lock_guard failure(failure_lock_);
            if (!failure_) failure_ = std::current_exception();
            broken_ = true;
        }
        // A line cut off in the middle would garble every line after it: nothing more goes out.
        con->shutdown();
        throw;
    }
}

void Link::write_batch(double seconds) {
    if (batch_.empty()) return;
    write(batch_, {}, seconds);
    batch_.clear();
}

bool Link::send(std::string_view line, LineKind kind, double seconds, bool defer) {
    const std::lock_guard lock(send_lock_);
    if (given_up_ || finished_) return true;
    if (!con) return false;
    // A broken link writes nothing more.
    if (broken_) throw Broken{};
    if (waiting_lines_.empty() && pacer_.next_slot() <= Clock::now()) {
        // Under a command limit a line counts from when it has been written, not from when it
        // joined the batch: a loop held up in between would otherwise send its next line early.
        const bool limited = pacer_.limited();
        if (batch_.empty() && (!defer || limited)) {
            write(line, "\r\n", seconds);  // alone: no copy
        } else {
            add_to_batch(line);
            if (!defer || limited || batch_.size() >= BATCH_BYTES) write_batch(seconds);
        }
        pacer_.record(Clock::now());
        return true;
    }
    if (kind == LineKind::ping) {
        // Pings go ahead of the commands, behind any ping already waiting.
        const auto first_command =
            std::find_if(waiting_lines_.begin(), waiting_lines_.end(),
                         [](const Waiting& w) { return w.kind != LineKind::ping; });
        waiting_lines_.insert(first_command, Waiting{std::string(line), kind});
    } else {
        waiting_lines_.push_back(Waiting{std::string(line), kind});
    }
    waiting_ = waiting_lines_.size();
    return true;
}

std::optional<Clock::time_point> Link::flush_due(double seconds) {
    const std::lock_guard lock(send_lock_);
    if (given_up_ || !con) return std::nullopt;
    const auto now = Clock::now();
    std::size_t taken = 0;
    // The lines whose turn has come go out with the batch, and count from then on.
    for (; taken < waiting_lines_.size() && pacer_.next_slot() <= now; ++taken) {
        add_to_batch(waiting_lines_[taken].line);
        pacer_.record(now);
    }
    waiting_lines_.erase(waiting_lines_.begin(),
                         waiting_lines_.begin() + static_cast<std::ptrdiff_t>(taken));
    waiting_ = waiting_lines_.size();
    write_batch(seconds);
    if (taken != 0) pacer_.restamp(taken, Clock::now());
    if (waiting_lines_.empty()) return std::nullopt;
    return pacer_.next_slot();
}

bool Link::ping_waiting() {
    const std::lock_guard lock(send_lock_);
    return !waiting_lines_.empty() && waiting_lines_.front().kind == LineKind::ping;
}

void Link::set_limit(std::size_t commands, Clock::duration window) {
    const std::lock_guard lock(send_lock_);
    pacer_.set_limit(commands, window);
}

std::size_t Link::drop_waiting(std::size_t keep) {
    const std::lock_guard lock(send_lock_);
    std::size_t dropped = 0;
    for (auto it = waiting_lines_.begin();
         it != waiting_lines_.end() && waiting_lines_.size() > keep;) {
        if (it->kind == LineKind::droppable) {
            it = waiting_lines_.erase(it);
            ++dropped;
        } else {
            ++it;
        }
    }
    waiting_ = waiting_lines_.size();
    return dropped;
}

void Link::shut_down() noexcept {
    {
        // What the loop has sent is not lost to the end of the connection.
        constexpr double LAST_WRITE_SECONDS = 1.0;
        const std::unique_lock send(send_lock_, std::try_to_lock);
        if (send.owns_lock() && con) {
            try {
                write_batch(LAST_WRITE_SECONDS);
            } catch (const Error&) {
                // The connection is over either way.
            }
            batch_.clear();
        }
    }
    const std::lock_guard lifetime(lifetime_lock_);
    if (con) con->shutdown();
}

void Link::finish() noexcept {
    const std::lock_guard send(send_lock_);
    if (!con || finished_) return;
    try {
        write_batch(1.0);
    } catch (const Error&) {
        // The connection is over either way.
    }
    finished_ = true;
    con->finish();
}

void Link::release() noexcept {
    const std::lock_guard send(send_lock_);
    const std::lock_guard lifetime(lifetime_lock_);
    if (con) con->close();
}

std::exception_ptr Link::failure() const {
    const std::lock_guard lock(failure_lock_);
    return failure_;
}

void Link::fail(std::exception_ptr lost) {
    const std::lock_guard lock(failure_lock_);
    if (!failure_) failure_ = std::move(lost);
    broken_ = true;
}

}  // namespace tt::detail
