/*
 * Reads files that must be private to their owner, such as a password file or a config file.
 * open_private opens the path and then checks the permissions with fstat on the open descriptor,
 * so the file that was checked is the one that is read; it refuses any bit for group or others.
 * read_bounded then reads into a string whose capacity is reserved first, and stops at one byte
 * past the limit so that an overlong file can be told apart. File closes the descriptor on every
 * path, throws included, and the scratch buffers are cleared with explicit_bzero.
 */
#include "private_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <utility>

#include "common/console.hpp"
#include "common/visible.hpp"
#include "options.hpp"

namespace ttcli {

namespace {

// An open descriptor, closed with the object; -1 for none.
class File {
  public:
    explicit File(int fd) : fd_(fd) {}
    ~File() {
        if (fd_ >= 0) ::close(fd_);
    }
    // Moving leaves -1 in the source, so only the new owner closes the descriptor; assignment is
    // deleted, so a File never changes its descriptor.
    File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    File& operator=(File&&) = delete;
    [[nodiscard]] int fd() const noexcept { return fd_; }

  private:
    int fd_;
};

std::string reason_of(int error) {
    return std::generic_category().message(error);
}

// Opens `path` and checks on the open file who may read it: a File of -1 where it does not
// exist and `missing_ok`.
File open_private(const std::string& path, const std::string& name, bool missing_ok) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Only a missing file with `missing_ok` gives back the File of -1; any other failure to open,
    // such as a denied permission, throws.
    if (file.fd() < 0) {
        const int error = errno;
        if (error == ENOENT && missing_ok) return file;
        throw UsageError{"cannot read " + name + ": " + reason_of(error)};
    }
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0) {
        throw UsageError{"cannot read " + name + ": " + reason_of(errno)};
    }
    // Any bit of 077 (read, write or run for group or others) refuses the file: 0600 and 0400
    // pass, while 0640 fails and is shown as "0640" with the chmod hint.
    if ((status.st_mode & 077U) != 0) {
        std::array<char, 8> mode{};
        // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
        std::snprintf(mode.data(), mode.size(), "%04o", status.st_mode & 07777U);
        throw UsageError{"permissions " + std::string(mode.data()) + " for " + name +
                         " are too open: others may read it, so ttcli does not (chmod 600 " +
                         common::visible(path) + ")"};
    }
    return file;
}

// Reads up to `most` + 1 bytes into `out`, whose storage never grows meanwhile, or to the
// first line end where `line` is set.
void read_bounded(int fd, std::string& out, std::size_t most, bool line, const std::string& name) {
    // Reserving most + 1 bytes first means the appends never reallocate, so no freed buffer is
    // left holding a copy of the bytes.
    out.reserve(most + 1);
    std::array<char, 512> chunk{};
    // Stops at most + 1 bytes. With `most` 4096 there are eight reads of 512 and then one that
    // asks for 1 byte; that extra byte is how the callers see the file is too long.
    while (out.size() <= most) {
        const std::size_t want = std::min(chunk.size(), most + 1 - out.size());
        const ssize_t got = ::read(fd, chunk.data(), want);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            explicit_bzero(chunk.data(), chunk.size());
            throw UsageError{"cannot read " + name + ": " + reason_of(errno)};
        }
        if (got == 0) break;
        out.append(chunk.data(), static_cast<std::size_t>(got));
        // In line mode, reading stops after the chunk that holds the first '\n', so `out` may also
        // hold bytes that follow it.
        if (line && out.find('\n') != std::string::npos) break;
    }
    explicit_bzero(chunk.data(), chunk.size());
}

}  // namespace

std::string first_line_of_private_file(const std::string& path, std::string_view what,
                                       std::size_t most) {
    const std::string name = std::string(what) + " " + common::visible(path);
    const File file = open_private(path, name, false);
    std::string text;
    read_bounded(file.fd(), text, most, true, name);
    const std::size_t end = text.find('\n');
    // Too long only when no line end was read and more than `most` bytes came. With `most` 4096, a
    // 4096-byte line followed by '\n' reads 4097 bytes with the end at 4096, and is accepted.
    if (end == std::string::npos && text.size() > most) {
        common::Console::wipe(text);
        throw UsageError{"the first line of " + name + " is longer than " + std::to_string(most) +
                         " bytes"};
    }
    // Without a line end the whole text is the line, so a file with no final newline works, and an
    // empty file gives "".
    std::size_t length = end == std::string::npos ? text.size() : end;
    if (length > 0 && text[length - 1] == '\r') --length;
    // Past the line, in place: the storage is the one that holds the answer.
    explicit_bzero(text.data() + length, text.size() - length);
    text.resize(length);
    return text;
}

std::optional<std::string> private_file(const std::string& path, std::string_view what,
                                        std::size_t most) {
    const std::string name = std::string(what) + " " + common::visible(path);
    const File file = open_private(path, name, true);
    if (file.fd() < 0) return std::nullopt;
    std::string text;
    read_bounded(file.fd(), text, most, false, name);
    // read_bounded stops at most + 1 bytes, so a size above `most` means the file has at least
    // that many bytes.
    if (text.size() > most) {
        throw UsageError{name + " is longer than " + std::to_string(most) + " bytes"};
    }
    return text;
}

}  // namespace ttcli
