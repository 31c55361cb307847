#!/usr/bin/env python3
"""The real binary against an encrypted scripted server: the whole bot over TLS, each way in
which a TLS connection is refused and what the bot then says, plain and TLS at cross purposes,
and --reconnect over TLS. The certificates are made for this run and removed after it.

    test_tls.py PATH_TO_HECKLER    # Python 3 standard library and the openssl tool
"""

import os
import re
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, dialogue, scaled  # noqa: E402
from tlscerts import Certificates  # noqa: E402
from ttpeer import Peer, User  # noqa: E402

WARNING = ("heckler: warning: --tls-no-verify: the server's certificate is not checked, so the "
           "connection can be intercepted")
NO_WELCOME = "heckler: Server failed to send welcome message in time (if it takes only TLS: --tls)"
ACK = ("darn it! alice knows my code word. Now i have to do what he sais. "
       "I freggin hate that. I, hate, it!")
# Each way of failing must end the bot well within this (the handshake's own limit is 10 s).
FAIL_SECONDS = 10
# A stop request ends the bot at once; this leaves room for a slow machine, and none for the
# 5 s of grace after which it is ended anyway.
STOP_SECONDS = 2


def is_message(line: str) -> bool:
    return line.startswith("message ")


class TlsTest(unittest.TestCase):
    binary = ""

    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        certs = cls.certs
        cls.server = certs.self_signed("server")  # for 127.0.0.1 and localhost
        cls.authority = certs.authority("authority")
        cls.leaf = certs.signed_by(cls.authority, "leaf")
        cls.elsewhere = certs.self_signed("elsewhere",
                                          names=("IP:127.0.0.2", "DNS:elsewhere.invalid"))
        cls.address_only = certs.self_signed("address_only", names=("IP:127.0.0.1",))

    @classmethod
    def tearDownClass(cls):
        cls.certs.close()

    def start_peer(self, tls=None, **options) -> Peer:
        options.setdefault("users", [User(3, "alice", chanid=2)])
        peer = Peer(tls=tls, **options).start()
        self.addCleanup(peer.close)
        return peer

    def start_bot(self, *args: str) -> Bot:
        # A welcome that does not come ends the bot after 1 s (3 s by default).
        bot = Bot(self.binary, args=("--code-word", "word", *args),
                  env={**os.environ, "HECKLER_WELCOME_TIMEOUT": "1"})
        self.addCleanup(bot.close)
        return bot

    def connect_only(self, bot: Bot, peer: Peer, address: str = "127.0.0.1") -> float:
        """Answers the two questions before the connection; gives back when it did."""
        bot.answer("address:", address)
        bot.answer("port", str(peer.port))
        return time.monotonic()

    def fails_with(self, bot: Bot, started: float, line: str) -> None:
        """The bot ends with status 1 and `line` as its one line on standard error, in time."""
        status = bot.wait(scaled(FAIL_SECONDS))
        self.assertLess(time.monotonic() - started, FAIL_SECONDS)
        self.assertEqual(status, 1, bot.err)
        self.assertEqual(bot.err, line + "\n")

    # ---- the bot over TLS ----

    def test_whole_flow_over_tls(self):
        # Login, joins, an insult, pings at a time-out of 1 s (the peer drops a client that
        # misses one), and commands, for each way of accepting the server's certificate.
        cases = [
            ("its own certificate trusted", self.server, ["--tls-ca", self.server[0]], ""),
            ("signed by a trusted authority", self.leaf, ["--tls-ca", self.authority[0]], ""),
            ("not checked", self.server, ["--tls-no-verify"], WARNING + "\n"),
        ]
        for name, certificate, args, stderr in cases:
            with self.subTest(name):
                peer = self.start_peer(tls=certificate, usertimeout=1,
                                       channels=["/", "/Lobby/"])
                bot = self.start_bot("--tls", *args)
                dialogue(bot, peer.port)
                peer.wait_for('join chanid=2 password=""')
                mark = len(peer.received)
                peer.deliver(3, "hello there")
                line = peer.wait_for(is_message, start=mark)
                self.assertRegex(line, r'^message type=2 content=".*" chanid=2$')
                # Several keep-alive rounds over the session while the bot stays connected.
                peer.wait_count("ping", 4, timeout=scaled(10), start=mark)
                self.assertFalse(peer.wait_session().closed)
                mark = len(peer.received)
                peer.deliver(3, "word root")
                peer.wait_for('join chanid=1 password="" id=2', start=mark)
                mark = len(peer.received)
                peer.deliver(3, "word quit", type=1)
                self.assertEqual(bot.wait(), 0, bot.err)
                self.assertEqual([c for c in peer.received[mark:] if c != "ping"], [
                    f'message type=2 content="{ACK}" chanid=1',
                    'message type=2 content="good bie!" chanid=1',
                ])
                self.assertEqual(bot.err, stderr)
                self.assertEqual(peer.tls_failures, [])

    def test_certificates_that_are_refused(self):
        cases = [
            ("self-signed, checked against the system's trust store", self.server, [],
             "127.0.0.1", "certificate verify failed: self-signed certificate"),
            ("signed by an authority that is not trusted", self.leaf, [], "127.0.0.1",
             "certificate verify failed: unable to get local issuer certificate"),
            ("trusted, but for another address", self.elsewhere,
             ["--tls-ca", self.elsewhere[0]], "127.0.0.1",
             "certificate verify failed: IP address mismatch"),
            ("trusted, but for an address and not the host name", self.address_only,
             ["--tls-ca", self.address_only[0]], "localhost",
             "certificate verify failed: hostname mismatch"),
            ("another certificate trusted", self.server, ["--tls-ca", self.elsewhere[0]],
             "127.0.0.1", "certificate verify failed: self-signed certificate"),
        ]
        for name, certificate, args, address, reason in cases:
            with self.subTest(name):
                peer = self.start_peer(tls=certificate)
                bot = self.start_bot("--tls", *args)
                started = self.connect_only(bot, peer, address)
                self.fails_with(bot, started,
                                f"heckler: cannot connect to {address} port {peer.port}: {reason}")
                # The server saw the bot give up inside the handshake: not a byte of the
                # protocol crossed.
                self.assertTrue(peer.wait_closed())
                self.assertEqual(len(peer.tls_failures), 1, peer.tls_failures)
                self.assertEqual(peer.received, [])

    def refuses_trusted_file(self, ca_file: str, reason: str) -> None:
        """--tls-ca `ca_file` ends the bot with `reason` for why it could not be read."""
        peer = self.start_peer(tls=self.server)
        bot = self.start_bot("--tls", "--tls-ca", ca_file)
        started = self.connect_only(bot, peer)
        self.fails_with(bot, started,
                        f"heckler: cannot connect to 127.0.0.1 port {peer.port}: cannot read "
                        f"the trusted certificates in {ca_file}: {reason}")

    def test_trusted_certificates_that_are_no_certificates(self):
        self.refuses_trusted_file(self.server[1], "no certificate or crl found")  # a key

    def test_missing_trusted_certificates_file_says_why(self):
        # The system's reason, not OpenSSL's "system lib".
        self.refuses_trusted_file(os.path.join(self.certs.directory, "missing.pem"),
                                  "No such file or directory")

    # ---- plain and TLS at cross purposes ----

    def test_tls_client_against_a_plain_server(self):
        peer = self.start_peer()
        bot = self.start_bot("--tls")
        started = self.connect_only(bot, peer)
        self.fails_with(bot, started, f"heckler: cannot connect to 127.0.0.1 port {peer.port}: "
                                      "TLS handshake failed: wrong version number")
        self.assertEqual(bot.out.count("connected"), 0, bot.out)

    def test_plain_client_against_a_tls_server(self):
        # The server waits for a handshake and the bot for a welcome: the bot's time for the
        # welcome ends it, with a hint.
        peer = self.start_peer(tls=self.server)
        bot = self.start_bot()
        started = self.connect_only(bot, peer)
        self.fails_with(bot, started, NO_WELCOME)
        self.assertTrue(peer.wait_closed())
        self.assertEqual(len(peer.tls_failures), 1, peer.tls_failures)

    def test_stop_signal_during_the_handshake_ends_at_once(self):
        # A stop reaches a connection still in its TLS handshake, as it does a plain one that
        # waits for its welcome, rather than waiting for the end of the 5 s grace.
        for stop in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=stop.name):
                # A server that reads nothing and says nothing: the handshake waits.
                peer = self.start_peer(welcome=None,
                                       after_welcome=lambda session: session.reading.clear())
                bot = self.start_bot("--tls")
                self.connect_only(bot, peer)
                peer.wait_session()
                time.sleep(0.3)
                started = time.monotonic()
                bot.proc.send_signal(stop)
                self.assertEqual(bot.wait(scaled(FAIL_SECONDS)), 0)
                self.assertLess(time.monotonic() - started, STOP_SECONDS)
                self.assertEqual(bot.err, "")

    # ---- reconnecting ----

    def test_reconnect_after_the_tls_server_restarts(self):
        peer = self.start_peer(tls=self.server)
        port = peer.port
        bot = self.start_bot("--reconnect", "--tls", "--tls-ca", self.server[0])
        dialogue(bot, port)
        peer.wait_for('join chanid=2 password=""')
        peer.close()
        # The same server comes back on the same port, with a new session for the bot.
        peer = self.start_peer(tls=self.server, port=port)
        peer.wait_for(lambda line: line.startswith("login "), timeout=scaled(15))
        peer.wait_for('join chanid=2 password=""')
        peer.deliver(3, "are you back")
        line = peer.wait_for(is_message)
        self.assertRegex(line, r'^message type=2 content=".*" chanid=2$')
        lost = bot.err.splitlines()
        self.assertGreaterEqual(len(lost), 1, bot.err)
        for message in lost:
            self.assertRegex(message, r"^connection lost: .*; reconnecting in \d+\.\d s$")
        peer.deliver(3, "word quit")
        self.assertEqual(bot.wait(), 0, bot.err)

    # ---- the command line ----

    def run_bot(self, *args: str) -> subprocess.CompletedProcess:
        return subprocess.run([self.binary, *args], stdin=subprocess.DEVNULL,
                              capture_output=True, text=True, timeout=scaled(10))

    def test_help_documents_the_three_options(self):
        result = self.run_bot("--help")
        self.assertEqual(result.returncode, 0)
        for option in ("--tls ", "--tls-ca FILE ", "--tls-no-verify "):
            self.assertRegex(result.stdout, r"(?m)^ +" + re.escape(option), option)

    def test_tls_options_that_are_refused(self):
        cases = [
            (["--tls-no-verify"], "--tls-ca and --tls-no-verify go with --tls"),
            (["--tls-ca", "ca.pem"], "--tls-ca and --tls-no-verify go with --tls"),
            (["--tls", "--tls-ca", "ca.pem", "--tls-no-verify"],
             "--tls-ca and --tls-no-verify exclude each other"),
            (["--tls", "--tls-ca"], "--tls-ca needs a file"),
            (["--tls", "--tls-ca", ""], "--tls-ca needs a file"),
        ]
        for args, reason in cases:
            with self.subTest(args=args):
                result = self.run_bot("-c", "word", *args)
                self.assertEqual(result.returncode, 2)
                self.assertEqual(result.stdout, "")
                lines = result.stderr.splitlines()
                self.assertEqual(len(lines), 2, result.stderr)
                self.assertEqual(lines[0], "heckler: " + reason)


if __name__ == "__main__":
    sys.exit(run_cases(TlsTest))
