#!/usr/bin/env python3
"""The real binary left to run unattended against a scripted server that goes wrong: a server
that stops answering, a login reply that never ends, a refused login, a server that goes away
and comes back on the same port (with --reconnect), stop signals, and server text full of
control characters and random bytes.

Each test prints a `record` line with the exit status, the line that the bot printed and the
time it took, so that a run can be quoted:

    test_unattended.py --binary build/bin/heckler --case test_NAME   # one test
    test_unattended.py --binary build/bin/heckler                    # every test
    test_unattended.py --list                                        # the test names

Python 3 standard library only; every server listens on 127.0.0.1.
"""

from __future__ import annotations

import os
import random
import re
import signal
import socket
import sys
import threading
import time
import unittest
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import PROMPTS, Bot, piped_answers, scaled  # noqa: E402
from ttpeer import Peer, Unframed, User  # noqa: E402

CODE_WORD = "word"
ALICE = User(3, "alice", chanid=2)
ADMIN = User(99, "admin", usertype=2)
# An administrator whose nickname would clear the line, ring the bell and forge a new line.
ROGUE = User(98, "\x1b[2K\x1b[31mrogue\x07\rforged", usertype=2)
ROGUE_SHOWN = "\\e[2K\\e[31mrogue\\a\\rforged"
LOBBY = 2
LOGIN = ('login nickname="heckbot" username="bot" password="botpass" '
         'clientname="TeamTalk5Classic" protocol="5.5.1" version="1.0" id=1')
JOIN_ROOT = 'join chanid=1 password=""'
JOIN_LOBBY = 'join chanid=2 password=""'
# What the bot prints on standard output for its piped dialogue, before anything else.
DIALOGUE_OUT = "address:port" "connecting\nconnected\n" + "".join(PROMPTS[2:])
# The user time-out that the scripted servers announce: the bot pings twice a second.
USERTIMEOUT = 1
# The bot's own limits, shortened through the settings an operator has: it gives a silent
# server up after the user time-out and 1 s more (5 s more by default), a login reply that
# does not end after 2 s (30 s), and waits 0.2 s before it reconnects the first time (1 s).
SILENCE_MARGIN = 1
LOGIN_LIMIT = 2
RECONNECT_DELAY = 0.2
LIMITS = {"HECKLER_SILENCE_MARGIN": str(SILENCE_MARGIN), "HECKLER_LOGIN_TIMEOUT": str(LOGIN_LIMIT),
          "HECKLER_RECONNECT_DELAY": str(RECONNECT_DELAY)}
SILENCE_SECONDS = USERTIMEOUT + SILENCE_MARGIN
# The bound that the bot promises for noticing a server that stopped answering. Its slack is
# the bot's own work (a stalled write stalls only once the bot's replies have filled the
# buffers), so it grows with an instrumented build's slowness.
GIVE_UP_LIMIT = SILENCE_SECONDS + scaled(7)
# Instrumented builds run several times slower; every wait for an event is generous for them.
WAIT = scaled(15.0)
# A clean end on a stop signal comes well before the 5 s after which the bot ends itself.
STOP_LIMIT = 3.0
# The scripted server's socket buffers where the bot's writes are to stall: small, so that the
# bot's replies fill them at once and the time measured is the bot's own.
STALL_BUFFER = 4096
LOST = re.compile(r"^connection lost: (.*); reconnecting in (\d+\.\d) s$")
FLOOD = (2014, "Commands are issued too fast. Flood protection.")
# The connect limit of the tests of a server that does not answer (10 s by default).
CONNECT_LIMIT = 1
# A stop during a connect ends the bot as soon as the signal arrives.
CONNECT_STOP_LIMIT = scaled(0.5)


def back_line(port: int, channel: str = "/Lobby/") -> str:
    """The line that tells that the bot is back after a reconnect."""
    return f"connected again to 127.0.0.1 port {port}, in {channel}\n"


def record(name: str, status, line: str, seconds: float) -> None:
    print(f"record {name}: status {status}, {line!r}, {seconds:.1f} s", flush=True)


def in_band(wait: float, failures: int, first: float = RECONNECT_DELAY) -> bool:
    """Whether a wait shown to a tenth of a second lies within a quarter either way of the
    first wait doubled once for each failed attempt before it."""
    middle = first * 2.0**failures
    return 0.75 * middle - 0.05 <= wait <= 1.25 * middle + 0.05


def connecting_to(port: int) -> bool:
    """Whether a TCP connection to 127.0.0.1 `port` waits for its answer (SYN-SENT)."""
    with open("/proc/net/tcp", encoding="ascii") as table:
        next(table)
        for row in table:
            fields = row.split()
            if fields[2] == f"0100007F:{port:04X}" and fields[3] == "02":
                return True
    return False


def stops_reading(session) -> None:
    """The server keeps the connection open but reads nothing more, so it answers nothing
    (no pong either) and sends nothing."""
    session.reading.clear()


# A bot whose replies are to fill the socket buffers answers every message of a flood.
ANSWERS_ALL = ("--max-replies", "off")


def flood_until(session, stop: threading.Event) -> None:
    """Sends messages to the bot until `stop` is set or the connection has ended; with the
    server reading nothing, the bot's replies (ANSWERS_ALL) fill the socket buffers."""
    line = (b'messagedeliver type=2 srcuserid=3 content="are you listening" more=0 chanid=2\r\n'
            * 64)
    deadline = time.monotonic() + 4 * WAIT
    while not stop.is_set() and not session.closed and time.monotonic() < deadline:
        session.send_raw(line)


class UnattendedTest(unittest.TestCase):
    binary = ""

    # ---- fixtures ----

    def peer(self, start: bool = True, **options) -> Peer:
        """A scripted server with alice in the Lobby; not yet listening unless `start`. It
        does not drop a client whose pings are late: an instrumented bot, slowed down, may
        miss the tight usertimeout, and no test here is about that."""
        options.setdefault("users", [ALICE, ADMIN, ROGUE])
        options.setdefault("channels", ["/", "/Lobby/"])
        options.setdefault("usertimeout", USERTIMEOUT)
        options.setdefault("drop_silent", False)
        peer = Peer(**options)
        if start:
            peer.start()
        self.addCleanup(peer.close)
        return peer

    def bot(self, port: int, *flags: str, limits: Optional[dict] = None, **answers) -> Bot:
        """The bot with its answers piped in, as a service runs it, with the shortened
        limits and `limits` over them."""
        bot = Bot(self.binary, args=("--code-word", CODE_WORD, *flags), tty=False,
                  stdin=piped_answers(port, **answers),
                  env={**os.environ, **LIMITS, **(limits or {})})
        self.addCleanup(bot.close)
        return bot

    def answers(self, peer: Peer, chanid: int = LOBBY) -> str:
        """alice says something in her channel; the bot's reply, which goes to `chanid`."""
        mark = len(peer.received)
        peer.deliver(ALICE.userid, "are you there", to=peer.wait_session(WAIT))
        reply = peer.wait_for(lambda line: line.startswith("message "), WAIT, start=mark)
        self.assertRegex(reply, rf'^message type=2 content=".*" chanid={chanid}$')
        return reply

    def in_lobby(self, peer: Peer, start: int = 0) -> None:
        peer.wait_for(JOIN_LOBBY, WAIT, start=start)

    # ---- a server that stops answering ----

    def gives_up(self, bot: Bot, what: str, since: float, line: str,
                 limit: float = GIVE_UP_LIMIT) -> float:
        """The bot must end with status 1 and `line` alone on standard error within `limit`
        seconds from `since`; gives back the time it took."""
        status = bot.wait(limit + WAIT)
        took = time.monotonic() - since
        record(what, status, bot.err, took)
        self.assertEqual(status, 1)
        self.assertEqual(bot.err, line + "\n")
        self.assertLessEqual(took, limit)
        return took

    def test_silent_server_ends_the_bot(self):
        # In the loop: logged in, in its channel, answering; then nothing more comes.
        peer = self.peer()
        bot = self.bot(peer.port)
        self.in_lobby(peer)
        self.answers(peer)
        stops_reading(peer.wait_session())
        took = self.gives_up(bot, "silent server, in the loop", time.monotonic(),
                             f"heckler: 127.0.0.1 port {peer.port} stopped answering: "
                             f"nothing received for {SILENCE_SECONDS} s")
        self.assertGreaterEqual(took, SILENCE_SECONDS - 1)

    def test_silent_server_in_the_login_ends_the_bot(self):
        # Welcomed, then nothing at all: no login reply, no pong.
        peer = self.peer(after_welcome=stops_reading)
        bot = self.bot(peer.port)
        bot.expect("password", WAIT)  # the login goes out right after the password
        self.gives_up(bot, "silent server, in the login", time.monotonic(),
                      f"heckler: 127.0.0.1 port {peer.port} stopped answering: "
                      f"nothing received for {SILENCE_SECONDS} s")

    def test_write_that_cannot_finish_ends_the_bot(self):
        # The server goes on sending but reads nothing: the bot's replies fill the buffers
        # and its write stalls, while it keeps hearing from the server.
        peer = self.peer(socket_buffer=STALL_BUFFER)
        bot = self.bot(peer.port, *ANSWERS_ALL)
        self.in_lobby(peer)
        self.answers(peer)
        session = peer.wait_session()
        stops_reading(session)
        stop = threading.Event()
        flood = threading.Thread(target=flood_until, args=(session, stop), daemon=True)
        flood.start()
        self.addCleanup(flood.join, WAIT)
        self.addCleanup(stop.set)
        self.gives_up(bot, "write that cannot finish", time.monotonic(),
                      f"heckler: 127.0.0.1 port {peer.port} stopped answering: "
                      "a write could not finish in time")

    # ---- the login ----

    def login_without_end(self, reply: list, what: str) -> None:
        # The server answers every ping, so only the login's own time limit can end it.
        peer = self.peer(handlers={"login": lambda session, params, raw: Unframed(reply)})
        bot = self.bot(peer.port)
        peer.wait_for(LOGIN, WAIT)
        login_at = time.monotonic()
        status = bot.wait(LOGIN_LIMIT + WAIT)
        took = time.monotonic() - login_at
        record(what, status, bot.err, took)
        self.assertEqual(status, 1)
        self.assertEqual(bot.err, f"heckler: 127.0.0.1 port {peer.port} "
                                  "did not finish the login reply in time\n")
        self.assertGreaterEqual(took, LOGIN_LIMIT - 0.2)
        self.assertLessEqual(took, LOGIN_LIMIT + 6)
        self.assertGreater(peer.count("ping"), LOGIN_LIMIT, "the bot stopped pinging")
        self.assertEqual([c for c in peer.commands() if c.startswith("join")], [])

    def test_login_reply_that_never_ends(self):
        self.login_without_end([
            "begin id=1",
            'accepted userid=9 nickname="heckbot" ipaddr="127.0.0.1" username="bot" usertype=1 '
            "userrights=12842503 userdata=0 cmdflood=[0,0]",
            'addchannel channel="/" chanid=1 parentid=0 protected=0 maxusers=1000 type=1',
        ], "login reply that never ends")

    def test_login_reply_that_never_comes(self):
        self.login_without_end([], "login reply that never comes")

    def test_refused_login_ends_the_bot_with_the_reason(self):
        # The reason is shown as the server gave it, but no control character of it reaches
        # the terminal.
        hostile = '\x1b]0;owned\x07\rpassword:'
        cases = [
            # flags, login reply, standard error
            ((), None, "heckler: login refused: Invalid user account\n"),
            (("--reconnect",), None, "heckler: login refused: Invalid user account\n"),
            (("--reconnect",), [f'error number=2002 message="{hostile}"'],
             "heckler: login refused: \\e]0;owned\\a\\rpassword:\n"),
            # The whole reason, a NUL byte in it included.
            (("--reconnect",), ['error number=2002 message="bad\x00account"'],
             "heckler: login refused: bad\\x00account\n"),
            # Only a person can lift a ban, or tell what an unknown refusal means.
            (("--reconnect",), ['error number=2005 message="Banned from server"'],
             "heckler: login refused: Banned from server\n"),
            (("--reconnect",), ['error number=9999 message="Something new"'],
             "heckler: login refused: Something new\n"),
            (("--reconnect",), ["ok"], "heckler: login refused: no reason given\n"),
            # Without --reconnect even a refusal that may pass ends the bot.
            ((), [f'error number={FLOOD[0]} message="{FLOOD[1]}"'],
             f"heckler: login refused: {FLOOD[1]}\n"),
        ]
        for flags, reply, err in cases:
            with self.subTest(flags=flags, reply=reply):
                handlers = {"login": lambda session, params, raw, r=reply: r}
                peer = self.peer(handlers=handlers if reply else {})
                bot = self.bot(peer.port, *flags, password="wrong")
                started = time.monotonic()
                status = bot.wait()
                record(f"refused login {' '.join(flags)}", status, bot.err,
                       time.monotonic() - started)
                self.assertEqual(status, 1)
                self.assertEqual(bot.err, err)
                # The dialogue went on to the channel prompt, and nothing was joined.
                self.assertTrue(bot.out.endswith(PROMPTS[-1]), bot.out)
                self.assertEqual([c for c in peer.commands() if c.startswith("join")], [])
                self.assertEqual(len(peer.sessions), 1, "a refused login was tried again")

    # ---- --reconnect ----

    def test_refusal_that_may_pass_is_tried_again(self):
        cases = [
            # The server's flood protection, which its login delay answers with too; a full
            # server; too many logins from the address; the login service down.
            FLOOD,
            (2003, "Maximum number of users on server exceeded"),
            (2012, "Maximum number of logins per IP-address exceeded"),
            (3016, "Login service unavailable"),
        ]
        for number, message in cases:
            with self.subTest(number=number):
                tries = []

                def login(session, params, raw, tries=tries, number=number, message=message):
                    tries.append(raw)
                    return [f'error number={number} message="{message}"'] if len(tries) == 1 else None

                peer = self.peer(handlers={"login": login})
                bot = self.bot(peer.port, "--reconnect")
                refused_at = time.monotonic()
                self.in_lobby(peer)
                self.answers(peer)
                back = time.monotonic() - refused_at
                peer.logout(peer.wait_session())
                status = bot.wait()
                record(f"refusal {number} tried again", status, bot.err, back)
                self.assertEqual(status, 0)
                retry = re.fullmatch(rf"login refused: {re.escape(message)}; "
                                     r"reconnecting in (\d+\.\d) s\n", bot.err)
                self.assertIsNotNone(retry, bot.err)
                self.assertTrue(in_band(float(retry.group(1)), 0), bot.err)
                self.assertEqual(peer.commands()[:3], [LOGIN, LOGIN, JOIN_ROOT])
                self.assertEqual(len(peer.sessions), 2)
                # The server's error comes with the login reply, before the channel prompt.
                self.assertEqual(bot.out, DIALOGUE_OUT.replace(
                    PROMPTS[-1], f"error ({number}): {message}\n{PROMPTS[-1]}") + back_line(peer.port))

    def test_reconnects_after_each_kind_of_loss(self):
        def stalls(peer: Peer, session) -> None:
            stops_reading(session)
            stop = threading.Event()
            threading.Thread(target=flood_until, args=(session, stop), daemon=True).start()
            self.addCleanup(stop.set)

        cases = [
            # what the server does, the reason in the bot's line
            ("closes", lambda peer, s: s.close(), "{where} closed the connection"),
            ("resets", lambda peer, s: s.reset(),
             "cannot read from {where}: Connection reset by peer"),
            ("stops answering", lambda peer, s: stops_reading(s),
             f"{{where}} stopped answering: nothing received for {SILENCE_SECONDS} s"),
            ("stops reading", stalls,
             "{where} stopped answering: a write could not finish in time"),
        ]
        for what, loss, reason in cases:
            with self.subTest(loss=what):
                peer = self.peer(socket_buffer=STALL_BUFFER)
                where = f"127.0.0.1 port {peer.port}"
                bot = self.bot(peer.port, "--reconnect", *ANSWERS_ALL)
                self.in_lobby(peer)
                self.answers(peer)
                mark = len(peer.received)
                lost_at = time.monotonic()
                loss(peer, peer.wait_session())
                lost = bot.expect_err(LOST, timeout=GIVE_UP_LIMIT + WAIT)[0]
                self.assertEqual(lost.group(1), reason.format(where=where))
                self.assertTrue(in_band(float(lost.group(2)), 0), lost.group(0))
                # The same answers again, the same channel, and the bot answers there.
                peer.wait_for(LOGIN, WAIT, start=mark)
                self.in_lobby(peer, start=mark)
                self.answers(peer)
                back = time.monotonic() - lost_at
                self.assertEqual([c for c in peer.commands()[-4:] if c.startswith("join")],
                                 [JOIN_ROOT, JOIN_LOBBY])
                peer.logout(peer.wait_session())
                status = bot.wait()
                record(f"reconnect after the server {what}", status, lost.group(0), back)
                self.assertEqual(status, 0)
                self.assertEqual(bot.err, lost.group(0) + "\n")
                # Not the dialogue again: one line once the bot is back.
                self.assertEqual(bot.out, DIALOGUE_OUT + back_line(peer.port))

    def test_server_that_comes_back_on_the_same_port(self):
        first = self.peer()
        port = first.port
        bot = self.bot(port, "--reconnect")
        self.in_lobby(first)
        self.answers(first)
        gone_at = time.monotonic()
        first.close()  # the connection ends and nothing listens on the port any more
        # Bound but not listening: it holds the port and refuses every connection to it.
        second = self.peer(start=False, port=port)
        lost = bot.expect_err(LOST, count=4, timeout=WAIT + 15)
        back_at = time.monotonic()
        second.start()
        second.wait_for(LOGIN, WAIT)
        self.in_lobby(second)
        self.answers(second)
        answering_at = time.monotonic()
        where = f"127.0.0.1 port {port}"
        self.assertEqual([m.group(1) for m in lost],
                         [f"{where} closed the connection"] +
                         [f"cannot connect to {where}: Connection refused"] * 3)
        # The back-off has grown with every failed attempt.
        waits = [float(m.group(2)) for m in lost]
        self.assertTrue(all(in_band(wait, k) for k, wait in enumerate(waits)), waits)
        self.assertEqual(second.commands()[:3], [LOGIN, JOIN_ROOT, JOIN_LOBBY])
        second.logout(second.wait_session())
        status = bot.wait()
        record("server that comes back", status, f"waits {waits}",
               answering_at - gone_at)
        print(f"  back to answering {answering_at - back_at:.1f} s after the server listened "
              "again", flush=True)
        self.assertEqual(status, 0)
        self.assertEqual(bot.err, "".join(m.group(0) + "\n" for m in lost))
        self.assertEqual(bot.out, DIALOGUE_OUT + back_line(port))

    def test_channel_gone_on_return_leaves_the_bot_in_the_root(self):
        first = self.peer()
        bot = self.bot(first.port, "--reconnect")
        self.in_lobby(first)
        gone_at = time.monotonic()
        first.close()
        second = self.peer(port=first.port, channels=["/"], users=[User(3, "alice", chanid=1)])
        second.wait_for(JOIN_ROOT, WAIT + 5)
        missing = bot.expect_err(re.compile("^channel not found: "))[0]
        self.answers(second, chanid=1)
        answering = time.monotonic() - gone_at
        second.logout(second.wait_session())
        status = bot.wait()
        record("channel gone on return", status, missing.string, answering)
        self.assertEqual(status, 0)
        self.assertEqual(second.commands(), [LOGIN, JOIN_ROOT, second.commands()[-1]])
        self.assertRegex(bot.err, r"^connection lost: [^\n]*\nchannel not found: /Lobby/\n$")
        self.assertEqual(bot.out, DIALOGUE_OUT + back_line(first.port, "/"))

    def test_server_that_answered_in_plain_text_and_froze_gets_no_tls_hint(self):
        first = self.peer()
        bot = self.bot(first.port, "--reconnect", limits={"HECKLER_WELCOME_TIMEOUT": "0.5"})
        self.in_lobby(first)
        first.close()
        # It takes the connection, but sends no welcome.
        self.peer(port=first.port, welcome=None)
        lost = bot.expect_err(LOST, count=2, timeout=2 * WAIT)[1]
        record("server that froze", None, lost.group(0), 0)
        self.assertEqual(lost.group(1), "Server failed to send welcome message in time")

    def test_refused_login_on_a_reconnect_ends_the_bot(self):
        first = self.peer()
        bot = self.bot(first.port, "--reconnect")
        self.in_lobby(first)
        first.close()
        started = time.monotonic()
        second = self.peer(port=first.port, accounts={"bot": "changed"})
        status = bot.wait(WAIT + 5)
        record("refused login on a reconnect", status, bot.err.splitlines()[-1],
               time.monotonic() - started)
        self.assertEqual(status, 1)
        self.assertRegex(bot.err, r"^connection lost: [^\n]*\n"
                                  r"heckler: login refused: Invalid user account\n$")
        self.assertTrue(bot.out.endswith(PROMPTS[-1] + "error (2002): Invalid user account\n"),
                        bot.out)
        self.assertEqual(second.commands(), [LOGIN])
        self.assertEqual(len(second.sessions), 1)

    def test_logout_by_the_server_is_not_retried(self):
        cases = [
            # how, what the bot prints after its dialogue
            ("logged out", lambda peer: peer.logout(peer.wait_session()), ""),
            ("kicked off", lambda peer: peer.kick_off(ADMIN.userid, peer.wait_session()),
             "logged out by the server: kicked by admin\n"),
        ]
        for how, logout, out in cases:
            with self.subTest(how=how):
                peer = self.peer()
                bot = self.bot(peer.port, "--reconnect")
                self.in_lobby(peer)
                started = time.monotonic()
                logout(peer)
                status = bot.wait()
                record(f"{how} with --reconnect", status, bot.out[len(DIALOGUE_OUT):],
                       time.monotonic() - started)
                self.assertEqual(status, 0)
                self.assertEqual(bot.err, "")
                self.assertEqual(bot.out, DIALOGUE_OUT + out)
                self.assertEqual(len(peer.sessions), 1)

    # ---- stop signals ----

    def stops(self, bot: Bot, sig: signal.Signals, what: str, limit: float = STOP_LIMIT) -> None:
        """Sends `sig`: the bot must end with status 0 within `limit` seconds."""
        sent_at = time.monotonic()
        bot.proc.send_signal(sig)
        status = bot.wait()
        took = time.monotonic() - sent_at
        record(f"{sig.name} {what}", status, bot.err, took)
        self.assertEqual(status, 0)
        self.assertLess(took, limit)

    def test_stop_signal_in_the_loop_closes_and_ends_with_status_0(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            for flags in ((), ("--reconnect",)):
                with self.subTest(signal=sig.name, flags=flags):
                    peer = self.peer()
                    bot = self.bot(peer.port, *flags)
                    self.in_lobby(peer)
                    self.answers(peer)
                    self.stops(bot, sig, f"in the loop {' '.join(flags)}")
                    self.assertEqual(bot.err, "")
                    self.assertEqual(bot.out, DIALOGUE_OUT)
                    self.assertTrue(peer.wait_closed(WAIT))

    def test_stop_signal_at_a_prompt_restores_the_terminal(self):
        answers = ["127.0.0.1", "", "heckbot", "bot"]
        for sig, prompt in ((signal.SIGINT, "password"), (signal.SIGTERM, "password"),
                            (signal.SIGTERM, "address:")):
            with self.subTest(signal=sig.name, prompt=prompt):
                peer = self.peer()
                answers[1] = str(peer.port)
                bot = Bot(self.binary, args=("--code-word", CODE_WORD, "--reconnect"))
                self.addCleanup(bot.close)
                for asked, answer in zip(PROMPTS, answers):
                    if asked == prompt:
                        break
                    bot.answer(asked, answer)
                bot.expect(prompt)
                if prompt == "password":
                    deadline = time.monotonic() + WAIT
                    while bot.echoes() and time.monotonic() < deadline:
                        time.sleep(0.01)
                    self.assertFalse(bot.echoes(), "echo is on at the password prompt")
                self.stops(bot, sig, f"at the prompt {prompt!r}")
                # Checked on the terminal after the end: a bot killed at the prompt leaves
                # echo off there.
                self.assertTrue(bot.echoes(), "echo is still off after the end")
                self.assertTrue(bot.out.endswith(prompt + "\n"), bot.out)
                self.assertEqual(bot.err, "")

    def test_stop_signal_during_a_reconnect_wait(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                first = self.peer()
                # Waits of 0.5, 1 and 2 s: the signal comes at the start of the third, which
                # is 1.5 to 2.5 s long.
                bot = self.bot(first.port, "--reconnect", limits={"HECKLER_RECONNECT_DELAY": "0.5"})
                self.in_lobby(first)
                first.close()
                self.peer(start=False, port=first.port)  # refuses every connection
                third = bot.expect_err(LOST, count=3, timeout=WAIT + 10)[2]
                self.stops(bot, sig, "during a reconnect wait",
                           min(STOP_LIMIT, float(third.group(2)) - 0.5))
                self.assertEqual(len(bot.err.splitlines()), 3, bot.err)

    # ---- a connect that gets no answer ----

    def unanswering_port(self, port: int = 0) -> int:
        """A port on 127.0.0.1 whose listener never accepts and whose backlog is full of the
        test's own connections, so that the kernel drops every new SYN: a connect to it gets
        no answer at all."""
        listener = socket.socket()
        self.addCleanup(listener.close)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", port))
        listener.listen(0)
        port = listener.getsockname()[1]
        for _ in range(16):
            filler = socket.socket()
            self.addCleanup(filler.close)
            filler.settimeout(0.3)
            try:
                filler.connect(("127.0.0.1", port))
            except socket.timeout:
                filler.close()  # no longer waiting: the bot's SYN is the only one
                return port
        self.fail("connections to a listener that never accepts are still answered")

    def connecting(self, bot: Bot, port: int) -> None:
        """Waits until the bot's connection to `port` waits for its answer."""
        deadline = time.monotonic() + WAIT
        while not connecting_to(port) and time.monotonic() < deadline:
            time.sleep(0.01)
        self.assertTrue(connecting_to(port), f"no connect to port {port}: {bot.err!r}")

    def test_connect_that_gets_no_answer_gives_up_at_the_connect_limit(self):
        port = self.unanswering_port()
        started = time.monotonic()
        bot = self.bot(port, limits={"HECKLER_CONNECT_TIMEOUT": str(CONNECT_LIMIT)})
        status = bot.wait(WAIT)
        took = time.monotonic() - started
        record("connect without an answer", status, bot.err, took)
        self.assertEqual(status, 1)
        self.assertEqual(bot.err, f"heckler: cannot connect to 127.0.0.1 port {port}: "
                                  f"no answer in {CONNECT_LIMIT} s\n")
        self.assertEqual(bot.out, "address:port" "connecting\n")
        self.assertGreaterEqual(took, CONNECT_LIMIT)
        self.assertLess(took, CONNECT_LIMIT + WAIT / 2)

    def test_stop_signal_during_a_connect_ends_the_bot_at_once(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                port = self.unanswering_port()
                bot = self.bot(port)  # the connect limit of 10 s
                self.connecting(bot, port)
                self.stops(bot, sig, "during a connect", CONNECT_STOP_LIMIT)
                self.assertEqual(bot.err, "")
                self.assertEqual(bot.out, "address:port" "connecting\n")

    def test_reconnect_that_gets_no_answer_is_retried_and_a_stop_ends_it(self):
        first = self.peer()
        port = first.port
        # The first wait (1 s) leaves the time to fill the new listener's backlog.
        bot = self.bot(port, "--reconnect", limits={"HECKLER_CONNECT_TIMEOUT": str(CONNECT_LIMIT),
                                                     "HECKLER_RECONNECT_DELAY": "1"})
        self.in_lobby(first)
        first.close()
        self.unanswering_port(port)
        lost = bot.expect_err(LOST, count=2, timeout=WAIT + 10)
        where = f"127.0.0.1 port {port}"
        self.assertEqual([m.group(1) for m in lost],
                         [f"{where} closed the connection",
                          f"cannot connect to {where}: no answer in {CONNECT_LIMIT} s"])
        self.assertTrue(in_band(float(lost[1].group(2)), 1, first=1.0), lost[1].group(0))
        # The next attempt waits for its answer in turn; a stop ends it.
        self.connecting(bot, port)
        self.stops(bot, signal.SIGTERM, "during a reconnect's connect", CONNECT_STOP_LIMIT)
        self.assertEqual(bot.err, "".join(m.group(0) + "\n" for m in lost))

    # ---- a clean terminal ----

    def shows(self, cases: list) -> None:
        """Runs each case: the bot logged in to /Lobby/ (or its own channel), the server acts,
        then the bot answers alice (if it may, and is still logged in: not None) and is
        logged out. Standard output must be exactly the dialogue and `shown`."""
        den = "/\x1b[5mDen\x07/"  # a channel whose name blinks and rings
        for name, handlers, channel, act, answering, shown in cases:
            with self.subTest(case=name):
                peer = self.peer(channels=["/", "/Lobby/", den], handlers=handlers)
                bot = self.bot(peer.port, channel=den if channel == "den" else channel)
                chanid = 3 if channel == "den" else 2
                peer.wait_for(f'join chanid={chanid} password=""', WAIT)
                started = time.monotonic()
                act(peer, bot)
                if answering:
                    self.answers(peer)
                if answering is not None:
                    peer.logout(peer.wait_session())
                status = bot.wait()
                record(f"terminal: {name}", status, bot.out_bytes[len(DIALOGUE_OUT):],
                       time.monotonic() - started)
                self.assertEqual(status, 0)
                self.assertEqual(bot.err, "")
                self.assertEqual(bot.out_bytes, (DIALOGUE_OUT + shown).encode())

    def test_server_text_reaches_the_terminal_escaped(self):
        error = (b'error number=1234 message="\x1b]0;owned\x07\x1b[2J\rforged: ok\x00 '
                 b'\xc2\x9b31m\ttab caf\xc3\xa9"')
        undecodable = (b'messagedeliver type=2 srcuserid=3 content="\xff\x1b[31mred\x07\xc3(" '
                       b'more=0 chanid=2')

        def send(line: bytes):
            return lambda peer, bot: peer.wait_session().send_raw(line + b"\r\n")

        self.shows([
            # name, server handlers, the bot's channel, what the server does, whether the bot
            # then answers (None: it has ended), what reaches standard output after the dialogue
            ("error", {}, "/Lobby/", send(error), True,
             "error (1234): \\e]0;owned\\a\\e[2J\\rforged: ok\\x00 \\u009b31m\\ttab "
             "caf\u00e9\n"),
            ("undecodable line", {}, "/Lobby/", send(undecodable), True,
             'failed to decode line: messagedeliver type=2 srcuserid=3 '
             'content="\\xff\\e[31mred\\a\\xc3(" more=0 chanid=2\n'),
            ("kicked off the server", {}, "/Lobby/",
             lambda peer, bot: peer.kick_off(ROGUE.userid, peer.wait_session()), None,
             f"logged out by the server: kicked by {ROGUE_SHOWN}\n"),
        ])

    def test_presence_lines_reach_the_terminal_escaped(self):
        # The lines that say why the bot is in no channel carry a nickname, a channel path or
        # the server's reason.
        def root_refused(peer: Peer, bot: Bot) -> None:
            peer.deliver(ALICE.userid, f"{CODE_WORD} root", to=peer.wait_session())
            bot.expect("join refused: ", WAIT)

        # Only the join that the code word asks for carries an id: that one is refused, and
        # the one that takes the bot back is not.
        refuses = {"join": lambda session, params, raw: (
            ['error number=3005 message="\x1b[2J\x07no way"'] if params.get("id") == 2 else None)}
        self.shows([
            ("kicked out of the channel", {}, "/Lobby/",
             lambda peer, bot: peer.kick(ROGUE.userid, peer.wait_session()), False,
             f"not in a channel: kicked by {ROGUE_SHOWN}\n"),
            ("channel removed", {}, "den", lambda peer, bot: peer.remove_channel(3), False,
             "not in a channel: channel /\\e[5mDen\\a/ was removed\n"),
            # The refusal is told once, by the line that the bot goes back.
            ("join refused", refuses, "/Lobby/", root_refused, False,
             "join refused: \\e[2J\\ano way; going back to /Lobby/\n"),
        ])

    def test_random_bytes_reach_the_terminal_escaped(self):
        peer = self.peer()
        bot = self.bot(peer.port)
        self.in_lobby(peer)
        noise = random.Random(11).randbytes(5 * 1024 * 1024)
        started = time.monotonic()
        peer.wait_session().send_raw(noise + b"\r\n")
        self.answers(peer)  # it survived, and answers the next message
        took = time.monotonic() - started
        peer.logout(peer.wait_session())
        status = bot.wait()
        out = bot.out_bytes
        shown = out[len(DIALOGUE_OUT):]
        lines = shown.split(b"\n")
        record("5 MB of random bytes", status, f"{len(lines) - 1} lines, {len(shown)} bytes",
               took)
        self.assertEqual(status, 0)
        self.assertEqual(bot.err, "")
        self.assertEqual(out[:len(DIALOGUE_OUT)], DIALOGUE_OUT.encode())
        text = shown.decode("utf-8")  # raises on any byte that is not well-formed UTF-8
        controls = [c for c in text if (ord(c) < 0x20 and c != "\n") or 0x7F <= ord(c) <= 0x9F]
        self.assertEqual(controls, [])
        # Of the lines of the noise (lines end at CR LF) that are not UTF-8, ten are shown, each
        # with a few hundred characters at most, and the others are counted.
        undecodable = 0
        for piece in (noise + b"\r\n").split(b"\r\n")[:-1]:
            try:
                piece.decode("utf-8")
            except UnicodeDecodeError:
                undecodable += 1
        self.assertGreater(undecodable, 10)
        self.assertEqual(lines[-1], b"")
        self.assertEqual(len(lines) - 1, 11, lines)
        for line in lines[:-2]:
            self.assertRegex(line, rb"^failed to decode line: .*\.\.\. \[cut from \d+ bytes\]$")
            self.assertLessEqual(len(line.decode("utf-8")), 900)
        self.assertEqual(lines[-2], b"... and %d more lines that could not be decoded in the "
                                    b"last minute" % (undecodable - 10))


if __name__ == "__main__":
    sys.exit(run_cases(UnattendedTest))
