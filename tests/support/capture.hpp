// FdCapture: collects what is written to a file descriptor (standard output or error) while
// it lives, readable at any moment, also while other threads write.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tt::test {

class FdCapture {
  public:
    explicit FdCapture(int fd) : fd_(fd), file_(std::tmpfile()) {
        std::fflush(nullptr);
        saved_ = ::dup(fd_);
        ::dup2(::fileno(file_), fd_);
    }
    ~FdCapture() {
        std::fflush(nullptr);
        ::dup2(saved_, fd_);
        ::close(saved_);
        std::fclose(file_);
    }
    FdCapture(const FdCapture&) = delete;
    FdCapture& operator=(const FdCapture&) = delete;

    /// Everything written so far.
    [[nodiscard]] std::string text() const {
        std::fflush(nullptr);
        std::string out;
        char chunk[4096];
        for (off_t at = 0;;) {
            const ssize_t n = ::pread(::fileno(file_), chunk, sizeof chunk, at);
            if (n <= 0) return out;
            out.append(chunk, static_cast<std::size_t>(n));
            at += n;
        }
    }

  private:
    int fd_;
    std::FILE* file_;
    int saved_ = -1;
};

}  // namespace tt::test
