#!/usr/bin/env python3
"""The README's example (example_pong) against the scripted server: it logs in, joins /Lobby/,
answers "ping" in the channel with "pong" and nothing else; a refused login ends it with
status 1 and the server's words.

    test_pong.py --binary PATH_TO_EXAMPLE_PONG    # Python 3 standard library
"""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from botrun import Bot  # noqa: E402
from cases import run_cases  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

LOBBY = 2  # the channel id of /Lobby/ on the scripted server


class PongTest(unittest.TestCase):
    binary = ""

    def start(self, password: str) -> tuple[Peer, Bot]:
        peer = Peer(accounts={"bot": "botpass"}, users=[User(3, "alice", chanid=LOBBY)]).start()
        self.addCleanup(peer.close)
        env = dict(os.environ, TT_PASSWORD=password)
        bot = Bot(self.binary, args=("127.0.0.1", str(peer.port)), tty=False, env=env)
        self.addCleanup(bot.close)
        return peer, bot

    def test_answers_ping_with_pong_and_nothing_else(self):
        peer, bot = self.start("botpass")
        peer.wait_for(re.compile(rf"^join chanid={LOBBY} "))
        mark = len(peer.received)
        peer.deliver(3, "hello", type=2)
        peer.deliver(3, "ping", type=1)  # a private message is no channel message
        peer.deliver(3, "ping", type=2)
        peer.wait_for(f'message type=2 content="pong" chanid={LOBBY}', start=mark)
        messages = [line for line in peer.received[mark:] if line.startswith("message ")]
        self.assertEqual(messages, [f'message type=2 content="pong" chanid={LOBBY}'])

    def test_refused_login_ends_with_status_1(self):
        _, bot = self.start("wrong")
        self.assertEqual(bot.wait(), 1)
        self.assertIn("Invalid user account", bot.err)


if __name__ == "__main__":
    sys.exit(run_cases(PongTest))
