// Choosing and running the clipboard tool.
#include "clipboard.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Tools = std::vector<std::vector<std::string>>;

// Both variables unset and both empty give no tools. The Wayland tool comes first, followed by
// xclip and then xsel.
TEST(ClipboardTest, ToolsFollowTheSession) {
    const std::vector<std::string> wl{"wl-paste", "--no-newline"};
    const std::vector<std::string> xclip{"xclip", "-selection", "clipboard", "-o"};
    const std::vector<std::string> xsel{"xsel", "--clipboard", "--output"};
    struct Case {
        const char* wayland;
        const char* display;
        Tools tools;
    };
    const std::vector<Case> cases = {
        {nullptr, nullptr, {}},
        {"", "", {}},
        {"wayland-0", nullptr, {wl}},
        {nullptr, ":0", {xclip, xsel}},
        {"wayland-0", ":0", {wl, xclip, xsel}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.wayland ? c.wayland : "-") + " " +
                     (c.display ? c.display : "-"));
        EXPECT_EQ(heckler::clipboard_tools(c.wayland, c.display), c.tools);
    }
}

// Tools are tried in order, and one that cannot be started is skipped. A tool that runs and fails
// ends the search: its partial output is discarded and the printf after it is not used. The
// shell-looking argument comes back verbatim, so no shell expands it.
TEST(ClipboardTest, ReadsWhatTheFirstInstalledToolPrints) {
    struct Case {
        const char* what;
        Tools tools;
        std::string text;
        std::string problem;
    };
    const std::vector<Case> cases = {
        {"text unchanged", {{"printf", "%s", "Lob by\n"}}, "Lob by\n", ""},
        {"missing tools are skipped",
         {{"heckler-no-such-tool"}, {"printf", "%s", "Lobby"}},
         "Lobby",
         ""},
        {"arguments reach no shell", {{"printf", "%s", "$(echo hi);`id`"}}, "$(echo hi);`id`", ""},
        {"a failing tool",
         {{"sh", "-c", "echo partial; exit 1"}, {"printf", "x"}},
         "",
         "the clipboard holds no text"},
        {"no output", {{"true"}}, "", "the clipboard holds no text"},
        {"nothing installed",
         {{"heckler-no-such-tool"}, {"heckler-nor-this"}},
         "",
         "no clipboard tool found (heckler-no-such-tool, heckler-nor-this)"},
        {"no session", {}, "", "no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const heckler::ClipboardText got = heckler::read_clipboard(c.tools);
        EXPECT_EQ(got.text, c.text);
        EXPECT_EQ(got.problem, c.problem);
    }
}

// A 200 ms limit against a tool that would sleep 30 s; staying under 10 s shows the tool was
// stopped rather than waited out.
TEST(ClipboardTest, AToolThatHangsIsStopped) {
    const auto start = std::chrono::steady_clock::now();
    const heckler::ClipboardText got =
        heckler::read_clipboard({{"sleep", "30"}}, std::chrono::milliseconds(200));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_EQ(got.text, "");
    EXPECT_EQ(got.problem, "sleep did not answer in time; the clipboard counts as empty");
}

}  // namespace
