#!/usr/bin/env python3
"""The real binary under a server's command limit: a burst of messages against a scripted
server that refuses every command over 5 in any half second, as a real one does (error 2014).
The bot keeps two seconds of replies waiting (HECKLER_BACKLOG_SECONDS; ten by default): 20
lines."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, dialogue, scaled  # noqa: E402
from test_chat import insults  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

ALICE, BOB = 3, 4  # alice in /Lobby/ with the bot, bob in /Other/
ROOT, LOBBY, OTHER = 1, 2, 3
LIMIT = (5, 500)
BACKLOG_SECONDS = 2
SKIPPED = re.compile(r"skipped (\d+) replies: the server allows 5 commands in 500 ms")
SORRY = ("Got i hate it. Sorry to every one i insulted. That was not nice and i will improve. "
         "Fuck it i won't.")
# Instrumented builds are several times slower; a ceiling well past the backlog allows for that.
DRAIN = scaled(40.0)


def says(text: str, chanid: int = LOBBY) -> str:
    return f'message type=2 content="{text}" chanid={chanid}'


def ack(nick: str, chanid: int = LOBBY) -> str:
    return says(f"darn it! {nick} knows my code word. Now i have to do what he sais. "
                "I freggin hate that. I, hate, it!", chanid)


class PacingTest(unittest.TestCase):
    binary = ""

    def setUp(self):
        # The bot keeps to the limit exactly; the peer, which reads late on a loaded machine,
        # lets a line that it read up to 0.1 s late pass.
        self.peer = Peer(cmdflood=LIMIT, flood_slack=scaled(0.1),
                         channels=["/", "/Lobby/", "/Other/"],
                         users=[User(ALICE, "alice", chanid=LOBBY),
                                User(BOB, "bob", chanid=OTHER)]).start()
        self.addCleanup(self.peer.close)
        # Bursts from one sender are what this suite is about: every message is answered.
        self.bot = Bot(self.binary, args=("--code-word", "word", "--max-replies", "off"),
                       env={**os.environ, "HECKLER_BACKLOG_SECONDS": str(BACKLOG_SECONDS)})
        self.addCleanup(self.bot.close)
        dialogue(self.bot, self.peer.port)
        self.peer.wait_for(f'join chanid={LOBBY} password=""')
        # The terminal's echo of the last answer: what is printed after it is the bot's own.
        self.bot.expect("/Lobby/\n")
        self.mark = len(self.peer.received)

    def burst(self, count: int, **commands) -> int:
        """Delivers `count` messages at once: from alice "m0", "m1", ... except where
        `commands` puts a code word by position (`at_20=(BOB, "word joinme")`, privately).
        Gives back how many of them the bot should insult."""
        plain = 0
        for i in range(count):
            sender, content = commands.get(f"at_{i}", (ALICE, f"m{i}"))
            if sender == ALICE and content == f"m{i}":
                plain += 1
            self.peer.deliver(sender, content, type=2 if sender == ALICE else 1)
        return plain

    def sent(self) -> list:
        return [line for line in self.peer.received[self.mark:] if line != "ping"]

    def settled(self, quiet: float = 0.5) -> list:
        """What the bot sent, once nothing more has come for `quiet` seconds: the bot tells of a
        burst when its last lines leave the queue, and they may still be on their way."""
        deadline = time.monotonic() + DRAIN
        lines = self.sent()
        quiet_until = time.monotonic() + quiet
        while time.monotonic() < min(quiet_until, deadline):
            time.sleep(0.05)
            if len(self.sent()) != len(lines):
                lines = self.sent()
                quiet_until = time.monotonic() + quiet
        return lines

    @staticmethod
    def is_insult(line: str, count: int) -> bool:
        match = re.fullmatch(r'message type=2 content="(.*)" chanid=\d+', line)
        return match is not None and any(match.group(1) in insults("alice", f"m{i}")
                                         for i in range(count))

    def skipped_lines(self) -> list:
        return [line for line in self.bot.out.splitlines() if line.startswith("skipped ")]

    def test_a_long_burst_sends_every_command_in_order_and_tells_the_insults_it_skipped(self):
        count = 36  # 3.6 seconds of the limit: past the two-second backlog
        plain = self.burst(count, at_8=(ALICE, "word sorry"), at_16=(ALICE, "word root"),
                           at_24=(BOB, "word joinme"))
        self.bot.expect(" ms\n", DRAIN)  # the end of the line that tells the skipped ones
        sent = self.settled()
        self.assertEqual(self.peer.flood_refusals, 0)
        self.assertEqual([line for line in sent if not self.is_insult(line, count)], [
            ack("alice"), says(SORRY),
            ack("alice"), says("gtg to root, fuck alice"), "leave",
            f'join chanid={ROOT} password="" id=2',
            # Written after the join of root, so the bot is there when the server reads it.
            ack("bob", ROOT), "leave", f'join chanid={OTHER} password="" id=3',
        ])
        heckled = sum(1 for line in sent if self.is_insult(line, count))
        # The backlog of two seconds (20 lines) was kept, commands among them.
        self.assertGreaterEqual(heckled, 20 - 9)
        self.assertLess(heckled, plain)
        self.assertEqual(self.skipped_lines(),
                         [f"skipped {plain - heckled} replies: the server allows 5 commands in "
                          "500 ms"])

    def test_a_joinme_amid_a_burst_lands_in_the_senders_channel(self):
        count = 16  # 1.6 seconds of the limit: every insult goes out
        plain = self.burst(count, at_8=(BOB, "word joinme"))
        self.peer.wait_for(f'join chanid={OTHER} password="" id=2', DRAIN, start=self.mark)
        session = self.peer.wait_session()
        with session.turn:  # the join has been answered
            self.assertEqual(session.user.chanid, OTHER)
        # Once the backlog is out, the bot answers in bob's channel.
        later = len(self.peer.received)
        self.peer.deliver(BOB, "over here")
        reply = self.peer.wait_for(
            lambda line: line.startswith("message ") and ("bob" in line or "over here" in line),
            DRAIN, start=later)
        self.assertTrue(reply.endswith(f" chanid={OTHER}"), reply)
        self.assertEqual(self.peer.flood_refusals, 0)
        sent = self.sent()
        self.assertEqual(sum(1 for line in sent if self.is_insult(line, count)), plain)
        self.assertEqual(self.skipped_lines(), [])

    def test_quit_amid_a_burst_sends_its_two_lines_and_ends(self):
        count = 30
        plain = self.burst(count, at_29=(ALICE, "word quit"))
        self.assertEqual(self.bot.wait(DRAIN), 0)
        self.peer.wait_for(says("good bie!"), start=self.mark)
        sent = self.sent()
        self.assertEqual(self.peer.flood_refusals, 0)
        heckled = sum(1 for line in sent if self.is_insult(line, count))
        self.assertEqual(sent[-2:], [ack("alice"), says("good bie!")])
        self.assertEqual(len(sent), heckled + 2)
        # The insults still waiting were dropped, and the last line says so.
        self.assertLess(heckled, plain)
        self.assertEqual(self.bot.out.splitlines()[-1],
                         f"skipped {plain - heckled} replies: the server allows 5 commands in "
                         "500 ms")
        self.assertEqual(self.bot.err, "")

    def test_lines_that_wait_across_a_move_reach_the_channel_the_bot_is_in(self):
        # Texts are refused (error 2006) for a channel that the bot has left when they reach
        # the server; the handler notes those, and answers every line as usual.
        refused = []

        def message(session, params, raw):
            if params.get("type") == 2 and params.get("chanid") != session.user.chanid:
                refused.append(raw)
            return None

        self.peer.handlers["message"] = message
        count = 14  # 1.4 seconds of the limit: nothing is skipped
        self.burst(count, at_5=(ALICE, "word root"), at_10=(ALICE, "word sorry"))
        self.peer.deliver(BOB, "last", type=1)  # its answer comes after the whole backlog
        self.peer.wait_for(lambda line: line.startswith("message ") and
                           ("bob" in line or "last" in line), DRAIN, start=self.mark)
        with self.peer.wait_session().turn:  # the handler has seen the last line too
            pass
        self.assertEqual(self.peer.flood_refusals, 0)
        self.assertEqual([line for line in refused if "darn it! " in line or SORRY in line], [],
                         "an acknowledgement or the text of sorry was refused")
        self.assertEqual(refused, [])
        self.assertNotIn("error (2006)", self.bot.out)


if __name__ == "__main__":
    sys.exit(run_cases(PacingTest))
