#!/usr/bin/env python3
"""The clipboard for real: an X server of our own (Xvfb, no TCP), xclip holding the text, and
the binary answering the channel prompt with //c. Exits 77 (skipped) when Xvfb or xclip is
not installed, and says which."""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, dialogue, scaled  # noqa: E402
from ttpeer import Peer  # noqa: E402

SKIP = 77
JOIN_ROOT = 'join chanid=1 password=""'


class ClipboardTest(unittest.TestCase):
    binary = ""
    display = ""

    @classmethod
    def setUpClass(cls):
        # -displayfd picks a free display number and reports it once the server is ready.
        read_end, write_end = os.pipe()
        cls.xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                     "-screen", "0", "640x480x24"], pass_fds=[write_end],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as reader:
            number = reader.readline().strip()
        if not number:
            cls.xvfb.kill()
            raise RuntimeError("Xvfb did not start")
        cls.display = f":{number}"

    @classmethod
    def tearDownClass(cls):
        cls.xvfb.terminate()
        cls.xvfb.wait(scaled(10))

    def env(self, **extra):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        env.update(extra)
        return env

    def put_on_clipboard(self, text: str) -> None:
        # xclip stays in the background to serve the selection until another owner takes it.
        subprocess.run(["xclip", "-selection", "clipboard", "-i"], input=text.encode(),
                       env=self.env(DISPLAY=self.display), check=True, timeout=scaled(10),
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        got = subprocess.run(["xclip", "-selection", "clipboard", "-o"], capture_output=True,
                             env=self.env(DISPLAY=self.display), timeout=scaled(10))
        self.assertEqual(got.stdout, text.encode())

    def run_with_clipboard(self, env):
        peer = Peer(channels=["/", "/Lobby/", "/Lobby\\n/"]).start()
        self.addCleanup(peer.close)
        bot = Bot(self.binary, env=env)
        self.addCleanup(bot.close)
        dialogue(bot, peer.port, channel="//c")
        peer.wait_for(JOIN_ROOT)
        return peer, bot

    def finish(self, peer, bot, joins, err):
        peer.wait_count(lambda line: line.startswith("join"), len(joins))
        deadline = time.monotonic() + scaled(5)
        while bot.err.count("\n") < err.count("\n") and time.monotonic() < deadline:
            time.sleep(0.05)
        peer.logout()
        self.assertEqual(bot.wait(), 0)
        self.assertEqual([c for c in peer.commands() if c.startswith("join")], joins)
        self.assertEqual(bot.err, err)

    def test_clipboard_names_the_channel(self):
        self.put_on_clipboard("Lobby")
        peer, bot = self.run_with_clipboard(self.env(DISPLAY=self.display))
        self.finish(peer, bot, [JOIN_ROOT, 'join chanid=2 password=""'], "")

    def test_clipboard_text_is_used_unchanged(self):
        # A trailing line break stays in the path, just before the closing slash.
        self.put_on_clipboard("Lobby\n")
        peer, bot = self.run_with_clipboard(self.env(DISPLAY=self.display))
        self.finish(peer, bot, [JOIN_ROOT, 'join chanid=3 password=""'], "")

    def test_clipboard_without_text(self):
        self.put_on_clipboard("")
        peer, bot = self.run_with_clipboard(self.env(DISPLAY=self.display))
        self.finish(peer, bot, [JOIN_ROOT],
                    "heckler: the clipboard holds no text\nchannel not found: //\n")

    def test_no_clipboard_at_all(self):
        peer, bot = self.run_with_clipboard(self.env())
        self.finish(peer, bot, [JOIN_ROOT],
                    "heckler: no clipboard: neither WAYLAND_DISPLAY nor DISPLAY is set\n"
                    "channel not found: //\n")

    def test_no_clipboard_tool(self):
        env = self.env(DISPLAY=self.display, PATH="/nonexistent")
        peer, bot = self.run_with_clipboard(env)
        self.finish(peer, bot, [JOIN_ROOT],
                    "heckler: no clipboard tool found (xclip, xsel)\nchannel not found: //\n")


if __name__ == "__main__":
    missing = [tool for tool in ("Xvfb", "xclip") if not shutil.which(tool)]
    if missing and "--list" not in sys.argv:
        # CTest lists a label printed this way in its summary, so the reason shows next to the
        # count of skipped tests instead of only in the log.
        reason = f"{' and '.join(missing)} not installed"
        print(f"<CTestLabel>skipped: clipboard test, {reason}</CTestLabel>")
        print(f"skipped: {reason}", file=sys.stderr)
        sys.exit(SKIP)
    sys.exit(run_cases(ClipboardTest))
