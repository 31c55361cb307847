// Reading the text on the system clipboard through the platform's clipboard tool.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace heckler {

/// What a clipboard read gave: the text, or why there is none.
struct ClipboardText {
    std::string text;
    /// Empty when `text` came from the clipboard; otherwise one line that says why not.
    std::string problem;
};

/// The tools to try, in order, each as a fixed argument list: `wl-paste --no-newline` when a
/// Wayland session is named, `xclip -selection clipboard -o` and then `xsel --clipboard
/// --output` when an X display is named, `pbpaste` on macOS. `wayland_display` and `display`
/// are the values of WAYLAND_DISPLAY and DISPLAY, or nullptr when unset.
std::vector<std::vector<std::string>> clipboard_tools(const char* wayland_display,
                                                      const char* display);

/// Runs the first of `tools` that is installed, without a shell, and gives back what it
/// printed. A tool that fails or prints nothing means the clipboard holds no text; a tool
/// that has not finished after `limit` is killed.
ClipboardText read_clipboard(const std::vector<std::vector<std::string>>& tools,
                             std::chrono::milliseconds limit = std::chrono::seconds(5));

/// read_clipboard() with the tools that the environment names.
ClipboardText read_clipboard();

}  // namespace heckler
