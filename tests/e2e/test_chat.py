#!/usr/bin/env python3
"""The real binary in a channel of the scripted peer: insults, commands, its own echo, and
how a run ends."""

import os
import re
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, dialogue, piped_answers, scaled  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

ACK = ('darn it! alice knows my code word. Now i have to do what he sais. '
       'I freggin hate that. I, hate, it!')


def insults(nick: str, content: str) -> list:
    return [
        f"{nick} is known to be the biggest asshole in the blind community.",
        f"If i was to kill someone, it would be {nick}.",
        f"Who stinks in here? Ah that is {nick}.",
        f"{nick}s friends are assholes, like {nick} himself. Wait i insulted noone, "
        f"i mean {nick} has no friends.",
        f"{content} fuck noone cares!",
    ]


def is_message(line: str) -> bool:
    return line.startswith("message ")


class ChatTest(unittest.TestCase):
    binary = ""

    def start(self, nickname="heckbot", channel="/Lobby/", **peer_options):
        peer_options.setdefault("users", [User(3, "alice", chanid=2)])
        peer_options.setdefault("channels", ["/", "/Lobby/", "/Other/"])
        self.peer = Peer(**peer_options).start()
        self.addCleanup(self.peer.close)
        self.bot = Bot(self.binary)
        self.addCleanup(self.bot.close)
        dialogue(self.bot, self.peer.port, nickname=nickname, channel=channel)
        self.peer.wait_for(f'join chanid={channel_id(peer_options["channels"], channel)} password=""')
        # The terminal's echo of the last answer reaches us on its own time: wait for it, so
        # that what is printed from here on is the bot's alone.
        self.bot.expect(f"{channel}\n")
        self.mark = len(self.peer.received)

    def sent_since_mark(self) -> list:
        return [line for line in self.peer.received[self.mark:] if line != "ping"]

    def test_answers_channel_and_private_messages_in_its_channel(self):
        self.start()
        for kind in (2, 1):
            with self.subTest(type=kind):
                mark = len(self.peer.received)
                self.peer.deliver(3, 'say \\"hi\\"', type=kind)
                line = self.peer.wait_for(is_message, start=mark)
                match = re.fullmatch(r'message type=2 content="(.*)" chanid=2', line)
                self.assertIsNotNone(match, line)
                self.assertIn(match.group(1), insults("alice", 'say \\"hi\\"'))

    def test_own_echo_draws_no_answer_even_when_the_server_cuts_the_nickname(self):
        # The server keeps only the first four characters of the nickname, so the echo of
        # the bot's insult carries a nickname that differs from the one typed.
        self.start(max_nickname=4)
        self.peer.deliver(3, "hello")
        self.peer.wait_for(is_message, start=self.mark)
        time.sleep(1.0)
        self.assertEqual(len([c for c in self.sent_since_mark() if is_message(c)]), 1,
                         self.sent_since_mark())

    def test_quit_says_good_bie_and_ends_with_status_0(self):
        self.start()
        self.peer.deliver(3, "word quit now")
        self.assertEqual(self.bot.wait(), 0)
        self.peer.wait_for('message type=2 content="good bie!" chanid=2', start=self.mark)
        self.assertEqual(self.sent_since_mark(), [
            f'message type=2 content="{ACK}" chanid=2',
            'message type=2 content="good bie!" chanid=2',
        ])
        self.assertTrue(self.bot.out.endswith("channel, eenter //c for clipboard./Lobby/\n"))
        self.assertEqual(self.bot.err, "")

    def test_root_and_joinme(self):
        self.start()
        self.peer.deliver(3, "word root")
        # The bot's own joins carry an id, so that it can tell their refusal from others.
        self.peer.wait_for('join chanid=1 password="" id=2', start=self.mark)
        self.assertEqual(self.sent_since_mark(), [
            f'message type=2 content="{ACK}" chanid=2',
            'message type=2 content="gtg to root, fuck alice" chanid=2',
            "leave",
            'join chanid=1 password="" id=2',
        ])
        # alice goes to /Other/ and calls the bot over; her record holds only a chanid.
        self.peer.users[0].chanid = 3
        self.peer.send_line('adduser userid=3 nickname="alice" username="alice" chanid=3')
        self.mark = len(self.peer.received)
        self.peer.deliver(3, "word joinme please", type=1)
        self.peer.wait_for('join chanid=3 password="" id=3', start=self.mark)
        self.assertEqual(self.sent_since_mark(), [
            f'message type=2 content="{ACK}" chanid=1',
            "leave",
            'join chanid=3 password="" id=3',
        ])
        # Once the server has moved it, the bot answers in the new channel.
        self.mark = len(self.peer.received)
        self.peer.deliver(3, "and now?")
        line = self.peer.wait_for(is_message, start=self.mark)
        self.assertTrue(line.endswith(" chanid=3"), line)

    def test_two_bots_in_one_channel_fall_silent(self):
        # Each answers alice, then the other, whose insults are messages like any other: ten
        # of the other's messages within ten seconds are answered, the eleventh not.
        self.peer = Peer(accounts={"bot": "botpass", "bot2": "botpass2"},
                         users=[User(3, "alice", chanid=2)]).start()
        self.addCleanup(self.peer.close)
        bots = []
        for nickname, username, password in (("one", "bot", "botpass"), ("two", "bot2", "botpass2")):
            bot = Bot(self.binary, tty=False, stdin=piped_answers(
                self.peer.port, nickname=nickname, username=username, password=password))
            self.addCleanup(bot.close)
            self.peer.wait_count('join chanid=2 password=""', len(bots) + 1)
            bots.append(bot)
        for session in self.peer.sessions:
            self.peer.deliver(3, "hi bots", to=session)
        # The lines come within a second; an instrumented build may take several.
        bots[0].expect("ignoring two for 30 s: 11 messages in 10 s\n", timeout=scaled(15))
        bots[1].expect("ignoring one for 30 s: 11 messages in 10 s\n", timeout=scaled(15))
        # Once both ignore the other, nothing more is said.
        said = self.peer.count(is_message)
        time.sleep(0.5)
        self.assertEqual(self.peer.count(is_message), said)
        self.assertEqual(said, 2 * (1 + 10))

    def test_logout_ends_with_status_0_and_nothing_printed(self):
        self.start()
        printed = self.bot.out
        self.peer.logout()
        self.assertEqual(self.bot.wait(), 0)
        self.assertEqual(self.bot.out, printed)
        self.assertEqual(self.bot.err, "")

    def test_server_closing_the_connection_ends_with_status_1(self):
        self.start()
        self.peer.wait_session().close()
        self.assertEqual(self.bot.wait(), 1)
        lines = self.bot.err.splitlines()
        self.assertEqual(len(lines), 1, self.bot.err)
        self.assertTrue(lines[0].startswith("heckler: "), lines[0])


def channel_id(channels, path: str) -> int:
    return list(channels).index(path) + 1


if __name__ == "__main__":
    sys.exit(run_cases(ChatTest))
