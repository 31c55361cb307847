/*
 * Decides where the shell history lives, which lines stay out of it, and creates its folders and
 * file with private permissions before anything is written.
 */
#include "history.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>

namespace ttcli {

std::string history_path(const Environment& environment) {
    const char* state_home = environment("XDG_STATE_HOME");
    // XDG_STATE_HOME counts only when it is an absolute path; otherwise HOME is used.
    if (state_home != nullptr && state_home[0] == '/') {
        return std::string(state_home) + "/ttcli/history";
    }
    const char* home = environment("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/ttcli/history";
    }
    return {};
}

bool may_hold_secret(std::string_view line) noexcept {
    constexpr std::string_view MARK = "pass";
    // A case-insensitive search for "pass" at each offset, so "PassWd" and "oppassword" both
    // match.
    for (std::size_t at = 0; at + MARK.size() <= line.size(); ++at) {
        bool same = true;
        for (std::size_t i = 0; i < MARK.size() && same; ++i) {
            same = std::tolower(static_cast<unsigned char>(line[at + i])) == MARK[i];
        }
        if (same) return true;
    }
    return false;
}

bool make_private_file(const std::string& path) {
    // The search starts at 1, so a leading root slash does not make an empty folder name. Each
    // prefix up to the last slash is made as a folder, and one that already exists is accepted.
    for (std::size_t slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        const std::string folder = path.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
    }
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-vararg)
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace ttcli
