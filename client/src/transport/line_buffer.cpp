#include "line_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace tt::detail {

std::span<char> LineBuffer::prepare(std::size_t n) {
    if (begin_ == end_) {
        begin_ = end_ = searched_ = 0;
    }
    if (capacity_ - end_ < n) {
        const std::size_t held = end_ - begin_;
        if (capacity_ - held >= n) {
            // Enough room once the unread bytes move to the front: no allocation.
            std::memmove(data_.get(), data_.get() + begin_, held);
        } else {
            // Twice the room asked for, so that a read that ends in the middle of a line
            // (however the bytes happen to arrive) finds room again once the buffer compacts.
            const std::size_t capacity = std::max({capacity_ * 2, held + n, 2 * n});
            auto data = std::make_unique_for_overwrite<char[]>(capacity);
            if (held != 0) std::memcpy(data.get(), data_.get() + begin_, held);
            data_ = std::move(data);
            capacity_ = capacity;
        }
        searched_ = std::max(searched_, begin_) - begin_;
        begin_ = 0;
        end_ = held;
    }
    return {data_.get() + end_, capacity_ - end_};
}

void LineBuffer::append(std::string_view bytes) {
    if (bytes.empty()) return;
    const auto room = prepare(bytes.size());
    std::memcpy(room.data(), bytes.data(), bytes.size());
    commit(bytes.size());
}

std::size_t LineBuffer::line_length() noexcept {
    std::size_t from = std::max(searched_, begin_);
    while (from < end_) {
        const auto* lf =
            static_cast<const char*>(std::memchr(data_.get() + from, '\n', end_ - from));
        if (lf == nullptr) break;
        const auto at = static_cast<std::size_t>(lf - data_.get());
        if (at > begin_ && data_[at - 1] == '\r') {
            searched_ = at;
            return at + 1 - begin_;
        }
        from = at + 1;
    }
    searched_ = end_;
    return 0;
}

std::string_view LineBuffer::take(std::size_t n) noexcept {
    n = std::min(n, size());
    const std::string_view taken(data_.get() + begin_, n);
    begin_ += n;
    dropping_ = false;
    return taken;
}

LineBuffer::Next LineBuffer::next_line(std::string_view& line) noexcept {
    for (;;) {
        const std::size_t n = line_length();
        if (n == 0) {
            if (!dropping_ && size() < MAX_LINE_BYTES) return Next::incomplete;
            drop_partial();
            if (dropping_) return Next::incomplete;
            // Even if CR LF came next, this line would be too long.
            dropping_ = true;
            return Next::overflow;
        }
        begin_ += n;
        if (dropping_) {
            // The end of a line already reported.
            dropping_ = false;
            continue;
        }
        if (n > MAX_LINE_BYTES) return Next::overflow;
        line = std::string_view(data_.get() + begin_ - n, n);
        return Next::line;
    }
}

void LineBuffer::drop_partial() noexcept {
    const bool cr_last = !empty() && data_[end_ - 1] == '\r';
    begin_ = cr_last ? end_ - 1 : end_;
}

}  // namespace tt::detail
