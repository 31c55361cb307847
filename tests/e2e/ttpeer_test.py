#!/usr/bin/env python3
"""The scripted server's own rules, seen from a plain socket: each must give what the real
server gave in the captures, or the tests that trust ttpeer prove nothing.

    ttpeer_test.py    # Python 3 standard library only; servers on 127.0.0.1 port 0
"""

from __future__ import annotations

import os
import socket
import sys
import threading
import time
import unittest
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timescale import scaled  # noqa: E402
from ttpeer import LOOPBACK, Peer, User, cut_text  # noqa: E402

FLOOD = 'error number=2014 message="Commands are issued too fast. Flood protection."'
LOGIN = ('login nickname="heckbot" username="bot" password="botpass" '
         'clientname="TeamTalk5Classic" protocol="5.5.1" version="1.0"')
ADMIN = User(3, "admin", chanid=None, usertype=2)


class Client:
    """Writes and reads the wire itself, so that what it reads is what the server sent."""

    def __init__(self, port: int):
        self.sock = socket.create_connection((LOOPBACK, port), timeout=scaled(5.0))
        self.buffer = b""

    def close(self) -> None:
        self.sock.close()

    def send(self, *lines: str) -> None:
        """Sends the lines with CR LF, in one write; a closed connection takes nothing."""
        try:
            self.sock.sendall("".join(line + "\r\n" for line in lines).encode())
        except OSError:
            pass

    def line(self, timeout: Optional[float] = None) -> str:
        """The next line without CR LF; "<closed>" at the end of the stream, "<none>" when
        nothing comes within `timeout` seconds (by default 5 s, scaled)."""
        deadline = time.monotonic() + (scaled(5.0) if timeout is None else timeout)
        while b"\r\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return "<none>"
            self.sock.settimeout(left)
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                return "<none>"
            except OSError:
                data = b""
            if not data:
                return "<closed>"
            self.buffer += data
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        return line.decode("utf-8", "surrogateescape")

    def lines(self, n: int) -> list[str]:
        return [self.line() for _ in range(n)]

    def until(self, last: str) -> list[str]:
        """Lines up to and including `last`."""
        lines = [self.line()]
        while lines[-1] not in (last, "<none>", "<closed>"):
            lines.append(self.line())
        return lines

    def login(self, login: str = LOGIN) -> None:
        assert self.line().startswith("teamtalk ")
        self.send(login)
        self.until("ok")


class PeerTest(unittest.TestCase):
    def peer(self, **options) -> Peer:
        peer = Peer(**options).start()
        self.addCleanup(peer.close)
        return peer

    def client(self, peer: Peer) -> Client:
        client = Client(peer.port)
        self.addCleanup(client.close)
        return client

    def test_close_ends_the_thread_and_closes_every_descriptor(self):
        """close() returns once the serving thread has ended and every socket that it used is
        closed: with clients connected while another thread makes it speak, after a handler
        has raised (which ends the thread), and when it never started."""
        def descriptors() -> set:
            return set(os.listdir("/proc/self/fd"))

        def fails(session, params, raw):
            raise RuntimeError("a handler that fails")

        raised = []
        self.addCleanup(setattr, threading, "excepthook", threading.excepthook)
        threading.excepthook = lambda args: raised.append(args.exc_value)
        before_threads, before_fds = threading.active_count(), descriptors()
        for case in ("clients", "a handler that raises", "never started"):
            with self.subTest(case):
                peer = Peer(handlers={"ping": fails})
                if case == "never started":
                    peer.close()
                    continue
                peer.start()
                clients = [Client(peer.port) for _ in range(3)]
                stop = threading.Event()

                def speak():
                    while not stop.wait(0.001):
                        peer.send_line("serverupdate")
                speaking = threading.Thread(target=speak)
                speaking.start()
                try:
                    for client in clients:
                        self.assertTrue(client.line().startswith("teamtalk "))
                    if case == "a handler that raises":
                        clients[0].send("ping")
                        self.assertEqual(clients[0].until("<closed>")[-1], "<closed>")
                    peer.close()
                    for client in clients:
                        self.assertEqual(client.until("<closed>")[-1], "<closed>")
                    if case == "a handler that raises":
                        self.assertEqual([str(e) for e in raised], ["a handler that fails"])
                finally:
                    stop.set()
                    speaking.join()
                    peer.close()
                    for client in clients:
                        client.close()
        self.assertEqual(threading.active_count(), before_threads)
        self.assertEqual(descriptors(), before_fds)

    def test_cut_text_keeps_at_most_511_plain_bytes_and_whole_characters(self):
        x510 = "x" * 510
        cases = [
            ("the capture's 600 bytes", "x" * 600, "x" * 511),
            ("511 bytes stay", "x" * 511, "x" * 511),
            ("empty", "", ""),
            ("an escape pair is one byte", x510 + '\\\\\\"yy', x510 + "\\\\"),
            ("escapes up to the limit stay", x510 + "\\n", x510 + "\\n"),
            ("a two-byte character is not split", x510 + "æ", x510),
            ("a four-byte character is not split", "x" * 509 + "😀", "x" * 509),
            ("a character that fits stays", "x" * 507 + "😀z", "x" * 507 + "😀"),
        ]
        for name, wire, cut in cases:
            with self.subTest(name):
                self.assertEqual(cut_text(wire), cut)

    def test_command_limit_refuses_as_the_capture_shows(self):
        peer = self.peer(cmdflood=(3, 1000), channels=["/"])
        client = self.client(peer)
        self.assertTrue(client.line().startswith("teamtalk "))
        # Before the login no account limits anything: a ping is answered, a refused login
        # is framed and leaves the connection open.
        client.send("ping", "ping", "ping", "ping",
                    'login nickname="heckbot" username="bot" password="wrong" id=1')
        self.assertEqual(client.until("end id=1"),
                         ["pong"] * 4 + ["begin id=1",
                                         'error number=2002 message="Invalid user account"',
                                         "end id=1"])
        client.send(LOGIN + " id=1")
        accepted = client.until("end id=1")[1]
        self.assertRegex(accepted, r"^accepted userid=\d+ .* audiocodeclimit=0 cmdflood=\[3,1000\] "
                                   r"modifiedtime=")
        client.send('join chanid=1 password=""', *[f'message type=2 content="reply {i}" chanid=1'
                                                   for i in range(4)], "ping id=7")
        joined = client.lines(3)
        self.assertEqual((joined[0], joined[2]), ("joined chanid=1", "ok"))
        me = peer.wait_session().user.userid
        self.assertEqual(client.until("end id=7"), [
            f'messagedeliver type=2 srcuserid={me} content="reply 0" more=0 chanid=1', "ok",
            f'messagedeliver type=2 srcuserid={me} content="reply 1" more=0 chanid=1', "ok",
            FLOOD, FLOOD, "begin id=7", FLOOD, "end id=7"])
        self.assertEqual(peer.flood_refusals, 3)
        self.assertEqual(peer.count('message type=2 content="reply 3" chanid=1'), 1)  # received

    def test_command_limit_is_a_sliding_window_that_refused_commands_do_not_fill(self):
        peer = self.peer(cmdflood=(1, 1000))
        client = self.client(peer)
        client.login()
        client.send("ping")
        self.assertEqual(client.line(), "pong")
        first = time.monotonic()  # the first ping arrived before this
        client.send("ping", "ping")
        self.assertEqual(client.lines(2), [FLOOD, FLOOD])
        time.sleep(0.6)
        client.send("ping")  # still within the first ping's second
        self.assertEqual(client.line(), FLOOD)
        time.sleep(max(0.0, first + 1.15 - time.monotonic()))
        # The first ping has left the window; the refused ones never entered it.
        client.send("ping")
        self.assertEqual(client.line(), "pong")
        self.assertEqual(peer.flood_refusals, 3)

    def test_only_handled_pings_keep_a_client_connected(self):
        free = self.peer(usertimeout=1)
        limited = self.peer(usertimeout=1, cmdflood=(1, 60000))
        # name: (peer, logs in, the line sent every 0.25 s, dropped)
        cases = {
            "pings before the login": (free, False, "ping", False),
            "pings after the login": (free, True, "ping", False),
            "other commands": (free, True, 'message type=2 content="x" chanid=1', True),
            "commands before the login": (free, False, 'login username="bot" password="x"', True),
            # The first ping fills the limit for a minute: the rest are refused.
            "pings that the command limit refuses": (limited, True, "ping", True),
        }
        clients, sessions = {}, {}
        for name, (peer, login, _, _) in cases.items():
            clients[name] = self.client(peer)
            if login:
                clients[name].login()
            else:
                clients[name].line()  # the welcome
            sessions[name] = peer.sessions[-1]
        end = time.monotonic() + 2.1
        while time.monotonic() < end:
            for name, (_, _, line, _) in cases.items():
                clients[name].send(line)
            time.sleep(0.25)
        for name, (_, _, _, dropped) in cases.items():
            with self.subTest(name):
                self.assertEqual(sessions[name].closed, dropped)

    def test_new_usertimeout_is_announced_and_applies_at_once(self):
        peer = self.peer(users=[ADMIN])
        client = self.client(peer)
        client.login()
        time.sleep(1.2)  # no ping since the connection opened
        self.assertFalse(peer.wait_session().closed)
        peer.set_usertimeout(1)
        self.assertEqual(client.line(), (
            'serverupdate servername="tt5test" maxusers=1000 maxiplogins=0 logindelay=0 '
            'usertimeout=1 motd="Welcome to the loopback test server" voicetxlimit=0 '
            'videotxlimit=0 mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0 '
            'logevents=134217727 version="5.23.0.5202"'))
        self.assertEqual(client.line(), "<closed>")

    def test_kicks_removals_and_moves_as_the_capture_shows(self):
        def in_channel_2(me: int) -> str:
            return (f'adduser userid={me} nickname="heckbot" username="bot" ipaddr="127.0.0.1" '
                    'chanid=2 statusmode=0 version="1.0" packetprotocol=0 usertype=1 '
                    'sublocal=271 subpeer=271 userdata=0 clientname="probe"')

        # name: (first channel, event, lines for the client, next command, its answer)
        cases = {
            "kicked out of the channel": (
                1, lambda peer: peer.kick(3),
                lambda me: ["kicked kickerid=3 chanid=1", "left chanid=1",
                            f"removeuser userid={me} chanid=1"],
                'message type=2 content="still here?" chanid=1',
                lambda me: ['error number=2006 message="Command not authorized"']),
            "channel removed": (
                2, lambda peer: peer.remove_channel(2),
                lambda me: ["removeuser userid=4 chanid=2", "kicked kickerid=0 chanid=2",
                            "left chanid=2", f"removeuser userid={me} chanid=2",
                            "removechannel chanid=2"],
                'join chanid=2 password=""',
                lambda me: ['error number=3005 message="Channel not found"']),
            "kicked off the server": (
                1, lambda peer: peer.kick_off(),
                lambda me: ["kicked kickerid=3", "loggedout", "<closed>"], None, None),
            "moved by an administrator": (
                1, lambda peer: peer.move(2),
                lambda me: ["joined chanid=2", in_channel_2(me)],
                'message type=2 content="here" chanid=2',
                lambda me: [f'messagedeliver type=2 srcuserid={me} content="here" more=0 chanid=2',
                            "ok"]),
        }
        for name, (first, event, lines, command, answer) in cases.items():
            with self.subTest(name):
                peer = self.peer(channels=["/", "/Den/"], users=[ADMIN, User(4, "alice", chanid=2)])
                client = self.client(peer)
                client.login()
                client.send(f'join chanid={first} password=""')
                client.until("ok")
                me = peer.wait_session().user.userid
                event(peer)
                expected = lines(me)
                self.assertEqual(client.lines(len(expected)), expected)
                if command is None:
                    continue
                client.send(command)
                expected = answer(me)
                self.assertEqual(client.lines(len(expected)), expected)
                self.assertEqual(client.line(0.2), "<none>")  # and nothing more

    def test_the_others_see_a_kicked_client_go(self):
        peer = self.peer(accounts={"bot": "botpass", "alice": "alicepass"}, users=[ADMIN])
        bot, alice = self.client(peer), self.client(peer)
        bot.login()
        alice.login(LOGIN.replace('"bot"', '"alice"').replace("botpass", "alicepass"))
        for client in (bot, alice):
            client.send('join chanid=2 password=""')
            client.until("ok")
        bot_id = peer.sessions[0].user.userid
        bot.until(peer.sessions[1].user.adduser_line())  # alice arrives in the channel
        peer.kick(to=peer.sessions[0])
        self.assertEqual(alice.line(), f"removeuser userid={bot_id} chanid=2")
        peer.kick_off(to=peer.sessions[0])
        self.assertEqual(alice.line(), f"loggedout userid={bot_id}")
        self.assertEqual(alice.line(0.2), "<none>")

    def test_events_that_do_not_apply_are_refused(self):
        peer = self.peer(users=[User(4, "alice", chanid=None)])
        client = self.client(peer)
        client.login()
        for name, event in [("no administrator", lambda: peer.kick()),
                            ("alice is no administrator", lambda: peer.kick_off(4)),
                            ("unknown channel", lambda: peer.move(9)),
                            ("no such channel", lambda: peer.remove_channel(9))]:
            with self.subTest(name):
                self.assertRaises(ValueError, event)
        self.assertEqual(client.line(0.2), "<none>")

    def test_delivered_texts_are_cut_to_511_bytes_and_always_quoted(self):
        peer = self.peer(users=[User(4, "alice", chanid=1)])
        client = self.client(peer)
        client.login()
        client.send('join chanid=1 password=""')
        client.until("ok")
        me = peer.wait_session().user.userid
        # The capture's 600-byte message from another user, and the echo of the client's own.
        peer.deliver(4, "x" * 600)
        self.assertEqual(client.line(),
                         f'messagedeliver type=2 srcuserid=4 content="{"x" * 511}" more=0 chanid=1')
        client.send(f'message type=2 content="{"x" * 600}" chanid=1',
                    'message type=2 content="42" chanid=1')
        self.assertEqual(client.lines(4), [
            f'messagedeliver type=2 srcuserid={me} content="{"x" * 511}" more=0 chanid=1', "ok",
            f'messagedeliver type=2 srcuserid={me} content="42" more=0 chanid=1', "ok"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
