// LineBuffer: frames received bytes into CR LF terminated lines. No socket code here.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string_view>

#include "tt/limits.hpp"

namespace tt::detail {

using tt::MAX_LINE_BYTES;

/// Bytes received and not yet handed out. Views that it gives back stay valid until the next
/// prepare() or append().
class LineBuffer {
  public:
    /// Writable room for at least `n` more bytes at the end; commit() what was written there.
    std::span<char> prepare(std::size_t n);
    /// The writable room at the end as it is, without moving or growing anything.
    [[nodiscard]] std::span<char> room() noexcept { return {data_.get() + end_, capacity_ - end_}; }
    void commit(std::size_t n) noexcept { end_ += n; }
    void append(std::string_view bytes);

    [[nodiscard]] std::size_t size() const noexcept { return end_ - begin_; }
    [[nodiscard]] bool empty() const noexcept { return end_ == begin_; }
    /// Bytes held and room, together.
    [[nodiscard]] std::size_t capacity() const noexcept { return capacity_; }

    /// Length of the first line, CR LF included, or 0 while no CR LF has arrived. Bytes already
    /// searched are not searched again.
    [[nodiscard]] std::size_t line_length() noexcept;

    /// Removes and gives back the first `n` bytes (at most size()). A caller that takes bytes
    /// itself also ends the skipping of an overlong line.
    std::string_view take(std::size_t n) noexcept;
    std::string_view take_all() noexcept { return take(size()); }

    enum class Next {
        line,        ///< a whole line is given back
        incomplete,  ///< no whole line yet; what has arrived stays buffered
        overflow,    ///< a line longer than MAX_LINE_BYTES was dropped, or is being dropped
    };

    /// The next whole line of at most MAX_LINE_BYTES, CR LF included. A longer line is dropped up
    /// to and including its CR LF, however it arrives; `overflow` is reported once per such line.
    Next next_line(std::string_view& line) noexcept;

  private:
    // Drops everything but a final CR, which may begin the CR LF of the line being dropped.
    void drop_partial() noexcept;

    std::unique_ptr<char[]> data_;
    std::size_t capacity_ = 0;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t searched_ = 0;  // data_[begin_, searched_) holds no LF that ends a line
    bool dropping_ = false;
};

}  // namespace tt::detail
