#!/usr/bin/env python3
"""The start-up dialogue of the real binary against the scripted peer: prompts, status
lines, joins, failures and their exit statuses."""

import os
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, PROMPTS, dialogue, piped_answers, scaled  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

LOGIN = ('login nickname="heckbot" username="bot" password="botpass" '
         'clientname="TeamTalk5Classic" protocol="5.5.1" version="1.0" id=1')
JOIN_ROOT = 'join chanid=1 password=""'
JOIN_LOBBY = 'join chanid=2 password=""'


class ConsoleTest(unittest.TestCase):
    binary = ""

    def bot(self, **kwargs) -> Bot:
        bot = Bot(self.binary, **kwargs)
        self.addCleanup(bot.close)
        return bot

    def peer(self, **kwargs) -> Peer:
        peer = Peer(**kwargs).start()
        self.addCleanup(peer.close)
        return peer

    def assert_one_error_line(self, bot: Bot, starts: str = "heckler: ") -> None:
        lines = bot.err.splitlines()
        self.assertEqual(len(lines), 1, bot.err)
        self.assertTrue(lines[0].startswith(starts), lines[0])
        self.assertTrue(bot.err.endswith("\n"), bot.err)

    def test_dialogue_on_a_terminal(self):
        peer = self.peer()
        bot = self.bot()
        port = f"  {peer.port}\t"  # blanks around the digits are allowed
        dialogue(bot, peer.port, port_answer=port)
        peer.wait_for(JOIN_LOBBY)
        peer.logout()
        self.assertEqual(bot.wait(), 0)
        # Each prompt is followed on its line by the echoed answer; the password is not
        # echoed, only the Enter key.
        self.assertEqual(bot.out,
                         f"address:127.0.0.1\nport{port}\nconnecting\nconnected\n"
                         "nickname for the bot.heckbot\nusernamebot\npassword\n"
                         "channel, eenter //c for clipboard./Lobby/\n")
        self.assertNotIn("botpass", bot.out)
        self.assertEqual(bot.err, "")
        self.assertEqual(peer.commands(), [LOGIN, JOIN_ROOT, JOIN_LOBBY])

    def test_piped_input(self):
        peer = self.peer()
        bot = self.bot(tty=False, stdin=piped_answers(peer.port))
        peer.wait_for(JOIN_LOBBY)
        peer.logout()
        self.assertEqual(bot.wait(), 0)
        self.assertEqual(bot.out, "address:port" "connecting\nconnected\n" + "".join(PROMPTS[2:]))
        self.assertEqual(bot.err, "")
        self.assertEqual(peer.commands(), [LOGIN, JOIN_ROOT, JOIN_LOBBY])

    def test_port_answers_that_are_refused(self):
        peer = self.peer()
        for answer in ["abc", "", "0", "70000"]:
            with self.subTest(port=answer):
                bot = self.bot()
                bot.answer("address:", "127.0.0.1")
                bot.answer("port", answer)
                self.assertEqual(bot.wait(), 1)
                self.assertNotIn("connecting", bot.out)
                self.assert_one_error_line(bot, "heckler: invalid port")
        self.assertEqual(peer.sessions, [], "no connection may be attempted")

    def test_end_of_input_at_each_prompt(self):
        peer = self.peer()
        answers = ["127.0.0.1", str(peer.port), "heckbot", "bot", "botpass"]
        for stop in range(len(PROMPTS)):
            with self.subTest(prompt=PROMPTS[stop]):
                bot = self.bot()
                for prompt, answer in zip(PROMPTS[:stop], answers):
                    bot.answer(prompt, answer)
                bot.expect(PROMPTS[stop])
                bot.end_input()
                self.assertEqual(bot.wait(), 1)
                self.assert_one_error_line(bot, "heckler: end of input")
                self.assertIn(f'"{PROMPTS[stop]}"', bot.err)

    def test_refused_connection(self):
        # A bound socket that does not listen refuses every connection.
        closed = socket.socket()
        closed.bind(("127.0.0.1", 0))
        self.addCleanup(closed.close)
        bot = self.bot()
        bot.answer("address:", "127.0.0.1")
        bot.answer("port", str(closed.getsockname()[1]))
        self.assertEqual(bot.wait(), 1)
        self.assertIn("connecting\n", bot.out)
        self.assertNotIn("connected\n", bot.out)
        self.assert_one_error_line(bot)
        self.assertIn("refused", bot.err)

    def test_missing_welcome(self):
        peer = self.peer(welcome=None)
        bot = self.bot()
        bot.answer("address:", "127.0.0.1")
        bot.answer("port", str(peer.port))
        started = time.monotonic()
        self.assertEqual(bot.wait(), 1)
        self.assertGreaterEqual(time.monotonic() - started, 2.5)
        self.assertNotIn("connected\n", bot.out)
        self.assert_one_error_line(bot)

    def test_refused_login_asks_for_the_channel_then_ends_with_the_reason(self):
        peer = self.peer()
        bot = self.bot()
        dialogue(bot, peer.port, password="wrong")
        self.assertEqual(bot.wait(), 1)
        self.assertIn("password\nerror (2002): Invalid user account\n"
                      "channel, eenter //c for clipboard.", bot.out)
        self.assertEqual(bot.err, "heckler: login refused: Invalid user account\n")
        self.assertEqual([c for c in peer.commands() if c.startswith("join")], [])

    def test_channel_answers(self):
        cases = [
            # answer, joins after the root's, standard error
            ("/", [JOIN_ROOT], ""),
            ("/Nowhere/", [], "channel not found: /Nowhere/\n"),
            ("Lobby", [], "channel not found: Lobby\n"),
            ("/Lobby", [], "channel not found: /Lobby\n"),
            ("//C", [], "channel not found: //C\n"),
            ("//c ", [], "channel not found: //c \n"),
            ('/Say "hi"/', ['join chanid=3 password=""'], ""),
            ("/back\\slash/", ['join chanid=4 password=""'], ""),
        ]
        peer = self.peer(channels=["/", "/Lobby/", '/Say \\"hi\\"/', "/back\\\\slash/"])
        for answer, joins, err in cases:
            with self.subTest(channel=answer):
                mark = len(peer.received)
                bot = self.bot()
                dialogue(bot, peer.port, channel=answer)
                peer.wait_count(lambda line: line.startswith("join"), 1 + len(joins), start=mark)
                deadline = time.monotonic() + scaled(5)
                while bot.err.count("\n") < err.count("\n") and time.monotonic() < deadline:
                    time.sleep(0.05)
                peer.logout()
                self.assertEqual(bot.wait(), 0)
                sent = [c for c in peer.received[mark:] if c.startswith("join")]
                self.assertEqual(sent, [JOIN_ROOT] + joins)
                self.assertEqual(bot.err, err)

    def test_unknown_channel_leaves_the_bot_in_the_root(self):
        peer = self.peer(users=[User(3, "alice", chanid=1)])
        bot = self.bot()
        dialogue(bot, peer.port, channel="/Nowhere/")
        peer.wait_for(JOIN_ROOT)
        peer.deliver(3, "hi")
        reply = peer.wait_for(lambda line: line.startswith("message "))
        self.assertTrue(reply.endswith(" chanid=1"), reply)
        peer.logout()
        self.assertEqual(bot.wait(), 0)

    def test_answers_reach_the_wire_in_wire_form(self):
        # A password with a double quote and a backslash logs in; the nickname comes back
        # from the server as typed, so the bot's own echo draws no answer.
        peer = self.peer(accounts={'b\\"ot': 'pa\\"ss\\\\word'}, users=[User(3, "alice", chanid=2)])
        bot = self.bot()
        dialogue(bot, peer.port, nickname='heck "bot"', username='b"ot', password='pa"ss\\word')
        peer.wait_for(JOIN_LOBBY)
        self.assertEqual(peer.commands()[0],
                         'login nickname="heck \\"bot\\"" username="b\\"ot" '
                         'password="pa\\"ss\\\\word" clientname="TeamTalk5Classic" '
                         'protocol="5.5.1" version="1.0" id=1')
        self.assertNotIn("error", bot.out)
        peer.deliver(3, "hello")
        peer.wait_for(lambda line: line.startswith("message "))
        time.sleep(0.5)  # the insult comes back to the bot, which must not answer it
        self.assertEqual(len([c for c in peer.commands() if c.startswith("message ")]), 1)
        peer.logout()
        self.assertEqual(bot.wait(), 0)
        self.assertEqual(bot.err, "")


if __name__ == "__main__":
    sys.exit(run_cases(ConsoleTest))
