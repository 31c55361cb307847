#!/usr/bin/env python3
"""The echo examples (example_echo_poll, example_echo_asio) against the scripted server: the
login, the join, a private message echoed to its sender, a line for each user who joins or
leaves the channel, the stop signals, a refused login, a failed connection, the command line,
and all of it over TLS too. Each test runs against the binary given with --binary.

    test_echo.py --binary PATH_TO_EXAMPLE    # Python 3 standard library and the openssl tool
"""

import os
import re
import signal
import socket
import ssl
import sys
import time
import unittest
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from botrun import Bot, scaled  # noqa: E402
from cases import run_cases  # noqa: E402
from tlscerts import Certificates  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

LOBBY = 2  # the channel id of /Lobby/ on the scripted server


class OtherClient:
    """A second client of the scripted server, speaking lines over a socket; over TLS where
    `ca_file` names the certificate to trust."""

    def __init__(self, port: int, username: str, password: str, nickname: str,
                 ca_file: Optional[str] = None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=scaled(5.0))
        if ca_file is not None:
            self.sock = ssl.create_default_context(cafile=ca_file).wrap_socket(
                self.sock, server_hostname="127.0.0.1")
        self.file = self.sock.makefile("rb")
        self.file.readline()  # the welcome
        self.say(f'login nickname="{nickname}" username="{username}" password="{password}" '
                 f'clientname="test" protocol="5.6" version="1.0"')

    def say(self, line: str) -> None:
        self.sock.sendall(line.encode() + b"\r\n")

    def close(self) -> None:
        self.file.close()
        self.sock.close()


class EchoTest(unittest.TestCase):
    binary = ""

    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        cls.server = cls.certs.self_signed("server")  # for 127.0.0.1 and localhost

    @classmethod
    def tearDownClass(cls):
        cls.certs.close()

    def start_peer(self, tls: bool = False, **options) -> Peer:
        options.setdefault("accounts", {"bot": "botpass", "carol": "carolpass"})
        options.setdefault("users", [User(3, "alice", chanid=LOBBY)])
        peer = Peer(tls=self.server if tls else None, **options).start()
        self.addCleanup(peer.close)
        return peer

    def start_bot(self, port: int, tls: bool = False, password: str = "botpass",
                  args=None, trust: bool = True) -> Bot:
        """The example against `port`; over TLS it trusts the server's certificate where
        `trust` says so, else the system's trust store alone."""
        env = {k: v for k, v in os.environ.items() if not k.startswith("TT_TLS")}
        env["TT_PASSWORD"] = password
        if tls:
            env["TT_TLS"] = "1"
            if trust:
                env["TT_TLS_CA"] = self.server[0]
        if args is None:
            args = ("127.0.0.1", str(port), "bot", "Echo Bot", "/Lobby/")
        bot = Bot(self.binary, args=args, tty=False, env=env)
        self.addCleanup(bot.close)
        return bot

    def joined(self, peer: Peer) -> None:
        peer.wait_for(re.compile(r'^login nickname="Echo Bot" username="bot" '
                                 r'password="botpass" '))
        peer.wait_for(re.compile(rf"^join chanid={LOBBY} "))

    def echo_round(self, tls: bool) -> None:
        peer = self.start_peer(tls=tls)
        bot = self.start_bot(peer.port, tls=tls)
        self.joined(peer)
        peer.deliver(3, "channel talk", type=2)
        peer.deliver(3, r"hi \"there\" \\ you", type=1)
        echo = peer.wait_for(lambda line: line.startswith("message "))
        self.assertIn(r'content="echo: hi \"there\" \\ you"', echo)
        self.assertIn("type=1", echo)
        self.assertIn("destuserid=3", echo)
        # A second client joins the channel and leaves it; a control character in its
        # nickname is printed as an escape.
        carol = OtherClient(peer.port, "carol", "carolpass", "car\x1bol",
                            self.server[0] if tls else None)
        self.addCleanup(carol.close)
        carol.say(f"join chanid={LOBBY}")
        bot.expect("joined: car\\eol\n")
        carol.say("leave")
        bot.expect("left: car\\eol\n")
        # Alice was in the channel before the bot, and the bot's own arrival is no news.
        self.assertEqual(bot.out, "joined: car\\eol\nleft: car\\eol\n")
        # The channel message got no answer.
        self.assertEqual(peer.count(lambda line: line.startswith("message ")), 1)
        bot.proc.send_signal(signal.SIGTERM)
        self.assertEqual(bot.wait(), 0)
        self.assertEqual(bot.err, "")

    def test_echoes_and_tells_joins_and_leaves(self):
        self.echo_round(tls=False)

    def test_echoes_and_tells_joins_and_leaves_over_tls(self):
        self.echo_round(tls=True)

    def test_two_echo_bots_that_reach_each_other_stop_after_one_echo(self):
        peer = self.start_peer()
        first = self.start_bot(peer.port)
        peer.wait_for(re.compile(rf"^join chanid={LOBBY} "))
        first_session = peer.wait_session()
        second = self.start_bot(peer.port, password="carolpass",
                                args=("127.0.0.1", str(peer.port), "carol", "Echo Carol",
                                      "/Lobby/"))
        peer.wait_count(re.compile(rf"^join chanid={LOBBY} "), 2)
        second_session = peer.wait_session()
        self.assertIsNot(first_session, second_session)
        # One text from the second bot's user to the first: it echoes, and the second does not
        # answer an echo.
        mark = len(peer.received)
        peer.deliver(second_session.user.userid, "hello", type=1, to=first_session)
        echo = peer.wait_for(lambda line: line.startswith("message "), start=mark)
        self.assertEqual(echo, f'message type=1 content="echo: hello" '
                               f"destuserid={second_session.user.userid}")
        time.sleep(1.0)
        self.assertEqual(peer.count(lambda line: line.startswith("message "), start=mark), 1)
        for bot in (first, second):
            bot.proc.send_signal(signal.SIGTERM)
            self.assertEqual(bot.wait(), 0)
            self.assertEqual(bot.err, "")

    def test_a_stop_signal_ends_the_connection_and_the_program_cleanly(self):
        for number in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=number.name):
                peer = self.start_peer()
                bot = self.start_bot(peer.port)
                self.joined(peer)
                bot.proc.send_signal(number)
                self.assertEqual(bot.wait(), 0)
                self.assertTrue(peer.wait_closed())
                self.assertEqual(bot.err, "")

    def test_a_refused_login_ends_with_status_1_and_the_servers_message(self):
        peer = self.start_peer()
        bot = self.start_bot(peer.port, password="wrong")
        self.assertEqual(bot.wait(), 1)
        self.assertEqual(bot.err, "login failed: Invalid user account\n")
        self.assertEqual(peer.count(lambda line: line.startswith("join ")), 0)

    def test_a_lost_or_failed_connection_ends_with_status_1_and_the_reason(self):
        # Nothing listens on a port that a closed socket just had.
        with socket.socket() as probe:
            probe.bind(("127.0.0.1", 0))
            free_port = probe.getsockname()[1]
        bot = self.start_bot(free_port)
        self.assertEqual(bot.wait(), 1)
        self.assertRegex(bot.err, rf"cannot connect to 127\.0\.0\.1 port {free_port}")
        # A certificate that nothing trusted vouches for.
        peer = self.start_peer(tls=True)
        bot = self.start_bot(peer.port, tls=True, trust=False)
        self.assertEqual(bot.wait(), 1)
        self.assertRegex(bot.err, r"certificate")
        self.assertEqual(peer.count(lambda line: line.startswith("login ")), 0)
        # The server goes away while the bot is in its channel.
        peer = self.start_peer()
        bot = self.start_bot(peer.port)
        self.joined(peer)
        peer.wait_session().close()
        self.assertEqual(bot.wait(), 1)
        self.assertNotEqual(bot.err, "")

    def test_a_wrong_command_line_ends_with_status_2(self):
        for args in [(), ("127.0.0.1", "10333", "bot", "Echo Bot"),
                     ("127.0.0.1", "port", "bot", "Echo Bot", "/Lobby/"),
                     ("127.0.0.1", "70000", "bot", "Echo Bot", "/Lobby/"),
                     ("127.0.0.1", "10333", "bot", "Echo Bot", "/Lobby/", "extra")]:
            with self.subTest(args=args):
                bot = self.start_bot(0, args=args)
                self.assertEqual(bot.wait(), 2)
                self.assertRegex(bot.err, r"^usage: ")

    def test_a_channel_that_is_not_there_ends_with_status_1(self):
        peer = self.start_peer()
        bot = self.start_bot(peer.port, args=("127.0.0.1", str(peer.port), "bot", "Echo Bot",
                                              "/Nowhere/"))
        self.assertEqual(bot.wait(), 1)
        self.assertEqual(bot.err, 'join /Nowhere/ failed: no channel "/Nowhere/"\n')


if __name__ == "__main__":
    sys.exit(run_cases(EchoTest))
