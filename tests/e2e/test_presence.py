#!/usr/bin/env python3
"""The real binary when the server takes its channel away (a kick, a removed channel, a
refused join) or moves it, and when an administrator kicks it off the server."""

import os
import re
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, dialogue  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

ALICE, BOB, ADMIN = 3, 4, 9
ROOT = 1
# Channel 2 is where the bot goes; channel 3 is bob's.
CHANNELS = ["/", "/Den/", "/Other/"]
DEN, OTHER = 2, 3


def is_message(line: str) -> bool:
    return line.startswith("message ")


def refuse_by_removing(chanid: int):
    """A join handler: the channel is removed just as the bot asks to join it, so the server
    tells removechannel and refuses the join as of a channel that is not there."""
    def join(session, params, raw):
        if params.get("chanid") == chanid:
            session.peer.remove_channel(chanid)
        return None  # the usual answer: "Channel not found"
    return join


class PresenceTest(unittest.TestCase):
    binary = ""

    def start(self, **peer_options) -> None:
        self.peer = Peer(channels=CHANNELS,
                         users=[User(ALICE, "alice", chanid=DEN), User(BOB, "bob", chanid=OTHER),
                                User(ADMIN, "admin", usertype=2)],
                         **peer_options).start()
        self.addCleanup(self.peer.close)
        self.bot = Bot(self.binary)
        self.addCleanup(self.bot.close)
        dialogue(self.bot, self.peer.port, channel="/Den/")
        self.peer.wait_for(f'join chanid={DEN} password=""')
        self.bot.expect("/Den/\n")
        self.echo_end = len(self.bot.out)

    def printed(self) -> list:
        """The lines that the bot printed after the dialogue."""
        return self.bot.out[self.echo_end:].splitlines()

    def presence_lines(self) -> list:
        return [line for line in self.printed() if line.startswith("not in a channel")]

    def answered_in(self, sender: int, content: str) -> str:
        """Delivers a message and gives back the channel id that the bot's reply went to."""
        mark = len(self.peer.received)
        nick = {ALICE: "alice", BOB: "bob"}[sender]
        self.peer.deliver(sender, content, type=1)
        reply = self.peer.wait_for(
            lambda line: is_message(line) and (nick in line or content in line), start=mark)
        return re.search(r" chanid=(\d+)$", reply).group(1)

    def test_losing_the_channel_is_told_once_and_a_code_word_brings_the_bot_back(self):
        cases = [
            # name, what the server does, the line, who calls the bot back, the id of the join
            # that brings it back, and where it then is
            ("kicked by an administrator", lambda peer: peer.kick(ADMIN),
             "not in a channel: kicked by admin", ALICE, "word root", 2, ROOT, {}),
            ("its channel removed", lambda peer: peer.remove_channel(DEN),
             "not in a channel: channel /Den/ was removed", BOB, "word joinme", 2, OTHER, {}),
        ]
        for name, event, line, sender, code, join_id, back_in, options in cases:
            with self.subTest(name):
                self.start(**options)
                event(self.peer)
                self.bot.expect(line + "\n")
                # Without a channel the bot answers no one, and says nothing more.
                mark = len(self.peer.received)
                self.peer.deliver(ALICE, "anyone there?", type=1)
                self.peer.deliver(sender, code, type=1)
                self.peer.wait_for(f'join chanid={back_in} password="" id={join_id}', start=mark)
                self.assertEqual([c for c in self.peer.received[mark:] if is_message(c)], [])
                # From no channel there is nothing to leave: the server would refuse it.
                self.assertNotIn("leave", self.peer.received[mark:])
                self.assertEqual(self.answered_in(sender, "and now?"), str(back_in))
                self.assertEqual(self.printed(), [line])
                self.assertEqual(self.bot.err, "")
                self.bot.close()
                self.peer.close()

    def test_a_refused_move_takes_the_bot_back_to_the_channel_it_left(self):
        cases = [
            # name, the channel whose join is refused, the error, who asks, what
            ("joinme into a channel with a password", OTHER,
             'error number=2001 message="Incorrect channel password"', BOB, "word joinme"),
            ("root", ROOT, 'error number=2006 message="Command not authorized"', ALICE,
             "word root"),
            # bob's channel goes as the bot asks to join it.
            ("a channel that has just gone", OTHER, None, BOB, "word joinme"),
        ]
        for name, refused, error, sender, code in cases:
            with self.subTest(name):
                def join(session, params, raw, refused=refused, error=error):
                    if "id" not in params or params.get("chanid") != refused:
                        return None
                    if error is None:
                        return refuse_by_removing(refused)(session, params, raw)
                    return [error]

                self.start(handlers={"join": join})
                mark = len(self.peer.received)
                self.peer.deliver(sender, code, type=1)
                self.peer.wait_for(f'join chanid={DEN} password="" id=3', start=mark)
                self.assertEqual(
                    [c for c in self.peer.received[mark:] if not is_message(c) and c != "ping"],
                    ["leave", f'join chanid={refused} password="" id=2',
                     f'join chanid={DEN} password="" id=3'])
                self.assertEqual(self.answered_in(ALICE, "and now?"), str(DEN))
                reason = re.search(r'message="(.*)"', error or 'message="Channel not found"')
                told = f"join refused: {reason.group(1)}; going back to /Den/"
                self.bot.expect(told + "\n")
                self.assertEqual(self.printed(), [told])
                self.assertEqual(self.bot.err, "")
                self.bot.close()
                self.peer.close()

    def test_a_refused_join_from_no_channel_is_told_in_one_line(self):
        self.start(handlers={"join": refuse_by_removing(OTHER)})
        self.peer.kick(ADMIN)
        self.bot.expect("not in a channel: kicked by admin\n")
        mark = len(self.peer.received)
        self.peer.deliver(BOB, "word joinme", type=1)
        self.bot.expect("not in a channel: Channel not found\n")
        self.assertEqual([c for c in self.peer.received[mark:] if c != "ping"],
                         [f'join chanid={OTHER} password="" id=2'])
        # The library's report of a refusal comes first, if it comes at all.
        self.assertEqual(self.printed(), ["not in a channel: kicked by admin",
                                          "not in a channel: Channel not found"])

    def test_moved_by_an_administrator_it_answers_in_the_new_channel(self):
        self.start()
        self.peer.move(OTHER)
        self.assertEqual(self.answered_in(ALICE, "where are you?"), str(OTHER))
        self.assertEqual(self.presence_lines(), [])

    def test_kicked_off_the_server_it_says_by_whom_and_ends_with_status_0(self):
        self.start()
        self.peer.kick_off(ADMIN)
        self.assertEqual(self.bot.wait(), 0)
        self.assertEqual(self.printed(), ["logged out by the server: kicked by admin"])
        self.assertEqual(self.bot.err, "")


if __name__ == "__main__":
    sys.exit(run_cases(PresenceTest))
