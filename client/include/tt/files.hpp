// Channel files: where an upload's bytes come from, where a download's go, and how far a
// transfer has come.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tt {

/// How far a transfer has come: `done` bytes of `total`. Called on the loop's thread after
/// each step that moved bytes.
using OnProgress = std::function<void(std::int64_t done, std::int64_t total)>;

/// The bytes of an upload. It announces its size before the first byte and is then read in
/// chunks into a buffer of a fixed size, so a file of any size moves in bounded memory.
class Source {
  public:
    /// Fills `into` with the next bytes and answers how many; 0 only at the end. Throws
    /// std::system_error (or any std::exception) when it cannot read.
    using Read = std::function<std::size_t(std::span<char> into)>;

    /// The regular file at `path`, opened now (close-on-exec); its size is its size now.
    /// Throws std::system_error when it cannot be opened or is no regular file.
    static Source file(const std::string& path);
    /// `size` bytes read from the descriptor `fd`, which the caller keeps open until the
    /// transfer's completion and closes itself.
    static Source descriptor(int fd, std::int64_t size);
    /// `size` bytes taken from `read`.
    static Source chunks(Read read, std::int64_t size);

    /// The number of bytes it announces.
    [[nodiscard]] std::int64_t size() const noexcept { return size_; }
    /// The next bytes, as Read.
    std::size_t read(std::span<char> into) { return read_(into); }

  private:
    Source(Read read, std::int64_t size, std::shared_ptr<void> owned);

    Read read_;
    std::int64_t size_ = 0;
    std::shared_ptr<void> owned_;  // a descriptor that the source opened itself
};

/// Where a download's bytes go. Nothing is opened or written before the server has said
/// how big the file is; a sink that writes a file writes a temporary one beside it and gives
/// it the final name only when every byte has come, so a failed download leaves no file.
class Sink {
  public:
    /// Takes the next bytes. Throws std::system_error (or any std::exception) when it cannot.
    using Write = std::function<void(std::string_view bytes)>;

    /// A file at `path`: the bytes go to a new file of a unique name beside it (`path`.XXXXXX),
    /// renamed to `path` once complete, replacing a file of that name; removed on failure.
    static Sink file(std::string path);
    /// The descriptor `fd`, written in order; the caller keeps it open and closes it itself.
    static Sink descriptor(int fd);
    /// Each chunk handed to `write`; `commit` (may be empty) once every byte has come.
    static Sink chunks(Write write, std::function<void()> commit = {});

    /// The transfer starts: `size` bytes will follow. Throws as Write.
    void open(std::int64_t size);
    /// The next bytes.
    void write(std::string_view bytes);
    /// Every byte has come. Throws as Write.
    void commit();
    /// The transfer failed: what was written under a temporary name goes.
    void abort() noexcept;

    /// What a sink does; the factories above make them.
    struct Impl {
        Impl() = default;
        virtual ~Impl() = default;
        Impl(const Impl&) = delete;
        Impl& operator=(const Impl&) = delete;
        /// As Sink::open().
        virtual void open(std::int64_t size) = 0;
        /// As Sink::write().
        virtual void write(std::string_view bytes) = 0;
        /// As Sink::commit().
        virtual void commit() = 0;
        /// As Sink::abort().
        virtual void abort() noexcept = 0;
    };
    /// A sink of the program's own.
    explicit Sink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

  private:
    std::shared_ptr<Impl> impl_;
};

/// Why a file name is refused before anything is sent, or nothing when it may go: empty, over
/// MAX_FILE_NAME_BYTES bytes, holding a slash or a control character, or one dot or two dots
/// as the name or as a part of it between backslashes. `name` is plain text.
std::optional<std::string> file_name_problem(std::string_view name);

/// The longest file name, in bytes, that the library sends.
inline constexpr std::size_t MAX_FILE_NAME_BYTES = 255;

}  // namespace tt
