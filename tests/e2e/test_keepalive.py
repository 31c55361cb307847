#!/usr/bin/env python3
"""The real binary's keep-alive against a scripted server that drops a client when no ping
has come for its user time-out, as a real one does: a time-out lowered by an administrator,
and an operator who types slowly."""

import os
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, dialogue, scaled  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

ALICE = 3
LOBBY = 2
# How much later than due a ping may arrive on a loaded machine (sanitizers included).
SLACK = 0.5


class PingClock:
    """A ping handler that notes when each ping reached the server."""

    def __init__(self):
        self.times: list[float] = []
        self._changed = threading.Condition()

    def __call__(self, session, params, raw):
        with self._changed:
            self.times.append(time.monotonic())
            self._changed.notify_all()
        return None  # answered as usual

    def wait_count(self, n: int, timeout: float) -> list:
        """Waits until `n` pings have arrived and gives back their times."""
        with self._changed:
            if not self._changed.wait_for(lambda: len(self.times) >= n, timeout):
                raise AssertionError(f"{len(self.times)} pings, not {n}, within {timeout} s")
            return list(self.times)


class KeepAliveTest(unittest.TestCase):
    binary = ""

    def start(self, usertimeout: int, **limits: str) -> None:
        self.pings = PingClock()
        self.peer = Peer(usertimeout=usertimeout, users=[User(ALICE, "alice", chanid=LOBBY)],
                         handlers={"ping": self.pings}).start()
        self.addCleanup(self.peer.close)
        self.bot = Bot(self.binary, env={**os.environ, **limits})
        self.addCleanup(self.bot.close)

    def assert_still_answers(self) -> None:
        session = self.peer.wait_session()
        self.assertFalse(session.closed, "the server dropped the bot")
        self.assertEqual(len(self.peer.sessions), 1)
        mark = len(self.peer.received)
        self.peer.deliver(ALICE, "still there?")
        self.peer.wait_for(lambda line: line.startswith("message "), start=mark)
        self.assertEqual(self.bot.err, "")

    def test_a_lowered_time_out_is_followed_within_one_new_interval(self):
        self.start(usertimeout=60)  # a ping every 45 s
        dialogue(self.bot, self.peer.port)
        self.peer.wait_for(f'join chanid={LOBBY} password=""')
        before = len(self.pings.wait_count(1, scaled(5)))  # the one at the welcome
        lowered = time.monotonic()
        self.peer.set_usertimeout(3)  # from now on: dropped after 3 s without a ping
        interval = 0.75 * 3
        times = self.pings.wait_count(before + 2, 2 * interval + 2 * SLACK)
        new = [lowered] + times[before:before + 2]
        for i in range(1, len(new)):
            with self.subTest(ping=i):
                self.assertLessEqual(new[i] - new[i - 1], interval + SLACK)
        self.assert_still_answers()

    def test_an_operator_who_types_past_the_silence_bound_stays_connected(self):
        # Dropped after 1 s without a ping; the client's own bound for a server that sends
        # nothing is that plus 1 s here (plus 5 s by default), which the operator takes too.
        self.start(usertimeout=1, HECKLER_SILENCE_MARGIN="1")
        started = time.monotonic()
        self.bot.answer("address:", "127.0.0.1")
        self.bot.answer("port", str(self.peer.port))
        count = 0
        for prompt, answer in [("nickname for the bot.", "heckbot"), ("username", "bot"),
                               ("password", "botpass")]:
            self.bot.expect(prompt)
            count += 2  # two pings: a second at this prompt
            self.pings.wait_count(count, 2 * 0.5 + 2 * SLACK)
            self.bot.type(answer)
        self.assertGreater(time.monotonic() - started, 1 + 1)
        self.bot.answer("channel, eenter //c for clipboard.", "/Lobby/")
        self.peer.wait_for(f'join chanid={LOBBY} password=""')
        self.assert_still_answers()


if __name__ == "__main__":
    sys.exit(run_cases(KeepAliveTest))
