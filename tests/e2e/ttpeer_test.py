#!/usr/bin/env python3
"""The scripted server's own rules, seen from a plain socket: each must give what the real
server gave in the captures, or the tests that trust ttpeer prove nothing.

    ttpeer_test.py    # Python 3 standard library only; servers on 127.0.0.1 port 0
"""

from __future__ import annotations

import os
import re
import socket
import sys
import threading
import time
import unittest
from typing import Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import ttpeer  # noqa: E402
from timescale import scaled  # noqa: E402
from ttpeer import (LOOPBACK, USERTYPE_ADMIN, Account, Peer, User,  # noqa: E402
                    _without_passwords, cut_text, default_accounts)

FLOOD = 'error number=2014 message="Commands are issued too fast. Flood protection."'
LOGIN = ('login nickname="heckbot" username="bot" password="botpass" '
         'clientname="TeamTalk5Classic" protocol="5.5.1" version="1.0"')
ADMIN = User(3, "admin", chanid=None, usertype=2)
SUPPORT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support")
TRANSCRIPT = os.path.join(SUPPORT, "commands.transcript")
NOT_AUTHORIZED = 'error number=2006 message="Command not authorized"'


def login_as(username: str, password: str, ident: int = 0) -> str:
    return (f'login nickname="{username}" username="{username}" password="{password}" '
            f'clientname="probe" protocol="5.6" version="1.0"' + (f" id={ident}" if ident else ""))


def read_transcript(path: str = TRANSCRIPT) -> list[tuple[str, list[tuple[str, str, str]]]]:
    """The steps of a transcript: (title, [(client, ">" or "<", line)])."""
    steps: list[tuple[str, list[tuple[str, str, str]]]] = [("", [])]
    with open(path, encoding="utf-8") as f:
        for line in f.read().splitlines():
            if line.startswith("# "):
                if steps[-1][1]:
                    steps.append((line[2:], []))
                continue
            who, sep, rest = line.partition(" ")
            steps[-1][1].append((who[:-1], who[-1], rest))
    return steps


def transcript_pattern(line: str, port: int) -> re.Pattern:
    """A transcript line as a pattern: {port} is the peer's port, {n} any number."""
    text = re.escape(line.replace("{port}", str(port)))
    return re.compile(text.replace(re.escape("{n}"), r"\d+") + "$")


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

    def test_every_command_answers_as_the_capture_shows(self):
        """The shared transcript, two clients at once: each step's lines go out, then each
        client must have received exactly its lines of that step, in order, and no more."""
        peer = self.peer(channels=["/"], accounts={
            "bot": "botpass", "admin": Account("admin", USERTYPE_ADMIN), "alice": "alicepass"})
        clients: dict[str, Client] = {}
        for title, lines in read_transcript():
            with self.subTest(title):
                for who, _, _ in lines:
                    if who not in clients:
                        clients[who] = self.client(peer)
                clients_sending = [(who, line) for who, way, line in lines if way == ">"]
                for who, line in clients_sending:
                    clients[who].send(line)
                for who, client in clients.items():
                    expected = [line for w, way, line in lines if w == who and way == "<"]
                    got = [client.line() for _ in expected]
                    for want, line in zip(expected, got):
                        self.assertRegex(line, transcript_pattern(want, peer.port))
                # Nothing more: a ping's pong comes next, after all that was queued before it.
                for client in clients.values():
                    client.send("ping")
                    self.assertIn(client.line(), ("pong", "<closed>"))

    def admin_and_alice(self, **options) -> tuple[Peer, Client, Client]:
        accounts = default_accounts()
        accounts["alice"] = Account("alicepass")
        peer = self.peer(accounts=accounts, **options)
        admin, alice = self.client(peer), self.client(peer)
        admin.login(login_as("admin", "admin"))
        alice.login(login_as("alice", "alicepass"))
        alice_id = peer.sessions[1].user.userid
        self.assertTrue(admin.line().startswith(f"loggedin userid={alice_id} "))
        return peer, admin, alice

    def answer(self, client: Client, command: str, ident: int = 7,
               events_before: bool = False) -> list[str]:
        """The lines inside the frame of the answer; with `events_before`, lines that come
        before the frame (events of other sessions) are passed over."""
        client.send(f"{command} id={ident}")
        lines = client.until(f"end id={ident}")
        begin = lines.index(f"begin id={ident}") if events_before else 0
        self.assertEqual(lines[begin], f"begin id={ident}")
        return lines[begin + 1:-1]

    def test_an_ordinary_user_is_refused_what_needs_a_right(self):
        peer, admin, alice = self.admin_and_alice(channels=["/", "/Den/"])
        admin_id = peer.sessions[0].user.userid
        commands = [
            'makechannel parentid=1 name="Other" audiocodec=[0] type=1',
            'makechannel parentid=1 name="Other" audiocodec=[0] type=0',
            'updatechannel chanid=2 topic="mine"', "removechannel chanid=2",
            "op userid=3 chanid=2 opstatus=1", 'op userid=3 chanid=2 opstatus=1 oppassword="x"',
            f"ban userid={admin_id}", 'ban username="bot" type=4', 'unban username="bot" type=4',
            "listbans index=0 count=10", "listaccounts index=0 count=10",
            'newaccount username="carol" password="x" usertype=2', 'delaccount username="bot"',
            "querystats", 'updateserver servername="mine"', "saveconfig",
            'message type=3 content="to all"', f"moveuser userid={admin_id} chanid=2",
            f"kick userid={admin_id}", f"kick userid={admin_id} chanid=1",
        ]
        admin.send('join chanid=1 password=""')
        admin.until("ok")
        self.assertTrue(alice.line().startswith(f"adduser userid={admin_id} "))
        for command in commands:
            with self.subTest(command):
                self.assertEqual(self.answer(alice, command), [NOT_AUTHORIZED])
        self.assertEqual(admin.line(0.1), "<none>")  # nothing happened to the others
        self.assertEqual(list(peer.accounts), ["bot", "admin", "alice"])
        self.assertEqual(peer.bans, [])

    def test_refusals_name_what_is_wrong(self):
        peer, admin, alice = self.admin_and_alice()
        missing = 'error number=1002 message="Command is missing a parameter" param="{}"'
        cases = [
            (alice, "frobnicate", ['error number=1001 message="Command not recognized"']),
            (alice, 'message type=1 content="x"', [missing.format("destuserid")]),
            (alice, 'message type=4 content="x"', [missing.format("destuserid")]),
            (alice, 'message type=2 content="x"', [missing.format("chanid")]),
            (alice, 'message type=5 content="x"',
             ['error number=1001 message="Command not recognized"']),
            (alice, 'message type=1 destuserid=99 content="x"',
             ['error number=3006 message="User not found"']),
            (alice, "leave", ['error number=3002 message="Not in channel"']),
            (alice, 'join chanid=9 password=""', ['error number=3005 message="Channel not found"']),
            (alice, "subscribe userid=99 sublocal=1",
             ['error number=3006 message="User not found"']),
            (admin, 'makechannel parentid=1 name="X" type=1', [missing.format("audiocodec")]),
            (admin, 'makechannel parentid=1 name="X" audiocodec=[9] type=1',
             ['error number=1004 message="Audio codec not supported"']),
            (admin, 'makechannel parentid=9 name="X" audiocodec=[0] type=1',
             ['error number=3005 message="Channel not found"']),
            (admin, 'makechannel parentid=1 name="Lobby" audiocodec=[0] type=1',
             ['error number=3004 message="Channel already exists"']),
            (admin, "updatechannel chanid=9", ['error number=3005 message="Channel not found"']),
            (admin, "removechannel chanid=9", ['error number=3005 message="Channel not found"']),
            (admin, "op userid=99 chanid=2 opstatus=1",
             ['error number=3006 message="User not found"']),
            (admin, "kick userid=99", ['error number=3006 message="User not found"']),
            (admin, "moveuser userid=99 chanid=1", ['error number=3006 message="User not found"']),
            (admin, "ban type=4", [missing.format("username")]),
            (admin, 'unban username="nobody" type=4', ['error number=3007 message="Ban not found"']),
            (admin, 'delaccount username="nobody"',
             ['error number=3010 message="Account not found"']),
            (admin, 'newaccount username="carol" password="x"', [missing.format("usertype")]),
        ]
        for client, command, expected in cases:
            with self.subTest(command):
                self.assertEqual(self.answer(client, command), expected)
        self.assertEqual([c.line(0.1) for c in (admin, alice)], ["<none>", "<none>"])

    def test_logout_keeps_the_connection_and_a_new_login_works_with_any_id(self):
        peer, admin, alice = self.admin_and_alice()
        alice_id = peer.sessions[1].user.userid
        alice.send('join chanid=2 password=""')
        alice.until("ok")
        self.assertTrue(admin.line().startswith(f"adduser userid={alice_id} "))
        self.assertEqual(self.answer(alice, "logout", 4), ["loggedout", "ok"])
        self.assertEqual(admin.lines(2), [f"removeuser userid={alice_id} chanid=2",
                                          f"loggedout userid={alice_id}"])
        for command in ('join chanid=1 password=""', "leave", 'message type=3 content="x"'):
            self.assertEqual(self.answer(alice, command, 5),
                             ['error number=3000 message="Not logged in"'])
        alice.send(login_as("alice", "alicepass", 42))
        lines = alice.until("end id=42")
        self.assertEqual((lines[0], lines[-2]), ("begin id=42", "ok"))
        self.assertTrue(lines[1].startswith(f"accepted userid={alice_id} "))
        self.assertTrue(admin.line().startswith(f"loggedin userid={alice_id} "))

    def test_bans_accounts_and_channels_take_effect(self):
        peer, admin, alice = self.admin_and_alice()
        alice_id = peer.sessions[1].user.userid
        banned = 'error number=2005 message="Banned from server"'
        steps = [
            ("a new account logs in", 'newaccount username="carol" password="cp" usertype=1',
             login_as("carol", "cp", 1), None),
            ("a ban on its name stops it", 'ban username="carol" type=4',
             login_as("carol", "cp", 1), banned),
            ("unbanned, it logs in", 'unban username="carol" type=4',
             login_as("carol", "cp", 1), None),
            ("a deleted account is gone", 'delaccount username="carol"',
             login_as("carol", "cp", 1), 'error number=2002 message="Invalid user account"'),
            ("a ban of a user bans its address", f"ban userid={alice_id}",
             login_as("bot", "botpass", 1), banned),
            ("an administrator still logs in", "saveconfig", login_as("admin", "admin", 1),
             None),
        ]
        for name, command, login, refusal in steps:
            with self.subTest(name):
                # The admin sees the logins of the steps before.
                self.assertEqual(self.answer(admin, command, events_before=True), ["ok"])
                other = self.client(peer)
                self.assertTrue(other.line().startswith("teamtalk "))
                other.send(login)
                lines = other.until("end id=1")
                self.assertEqual(lines[-2], refusal or "ok")
        self.assertEqual(self.answer(admin, "listbans index=0 count=10", events_before=True), [
            f'userbanned type=2 ipaddr="127.0.0.1" channel="" nickname="alice" username="alice" '
            f'bantime=1797374640 owner="admin"', "ok"])
        # A channel ban: type 1 with the ban's own type, listed under the channel only.
        self.assertEqual(self.answer(admin, 'ban username="alice" type=4 chanid=2'), ["ok"])
        self.assertEqual(self.answer(admin, "listbans chanid=2 index=0 count=10"), [
            'userbanned type=5 ipaddr="" channel="/Lobby/" nickname="" username="alice" '
            'bantime=1797374640 owner="admin"', "ok"])
        self.assertEqual(self.answer(alice, 'join chanid=2 password=""', events_before=True),
                         ['error number=2015 message="Banned from channel"'])

    def test_a_temporary_channel_goes_with_its_last_user(self):
        peer, admin, alice = self.admin_and_alice()
        alice_id = peer.sessions[1].user.userid
        made = self.answer(admin, 'makechannel parentid=2 name="Tmp" topic="" password="" '
                                  'maxusers=5 audiocodec=[0] type=0')
        self.assertEqual(made, [
            'addchannel channel="/Lobby/Tmp/" chanid=3 parentid=2 name="Tmp" protected=0 '
            'diskquota=0 maxusers=5 type=0 userdata=0 audiocodec=[0] audiocfg=[0,0] '
            'voicetot=0 mediafiletot=0', "ok"])
        self.assertEqual(alice.line(), made[0])
        alice.send('join chanid=3 password=""')
        alice.until("ok")
        self.assertEqual(self.answer(alice, "leave"), [
            "left chanid=3", f"removeuser userid={alice_id} chanid=3", "removechannel chanid=3",
            "ok"])
        self.assertEqual(admin.lines(3)[1:],
                         [f"removeuser userid={alice_id} chanid=3", "removechannel chanid=3"])

    def test_unsubscribed_texts_from_a_scripted_user_no_longer_arrive(self):
        peer = self.peer(users=[User(4, "alice", chanid=None)])
        client = self.client(peer)
        client.login()
        me = peer.wait_session().user.userid
        hello = f'messagedeliver type=1 srcuserid=4 content="hello" more=0 destuserid={me}'
        for command, arrives in [(None, True), ("unsubscribe userid=4 sublocal=1", False),
                                 ("subscribe userid=4 sublocal=1", True)]:
            with self.subTest(command):
                if command is not None:
                    self.assertEqual(self.answer(client, command)[-1], "ok")
                peer.deliver(4, "hello", type=1)
                client.send("ping")
                self.assertEqual(client.until("pong"), [hello, "pong"] if arrives else ["pong"])

    def test_the_server_by_hand_shows_no_password(self):
        cases = [
            ('login nickname="n" username="u" password="pa\\" ss" clientname="c"',
             'login nickname="n" username="u" password="***" clientname="c"'),
            ('newaccount username="c" password=1234 usertype=1',
             'newaccount username="c" password="***" usertype=1'),
            ('makechannel name="x" password="" oppassword="op" type=1',
             'makechannel name="x" password="***" oppassword="***" type=1'),
            ('message type=1 content="my password=secret" destuserid=2',
             'message type=1 content="my password=secret" destuserid=2'),
        ]
        for line, shown in cases:
            with self.subTest(line):
                self.assertEqual(_without_passwords(line), shown)


class SameRulesTest(unittest.TestCase):
    """The C++ scripted peer (tests/support) must answer as this one does: its tables of
    commands, errors, accounts and rights, read from its source, are this one's."""

    @staticmethod
    def source(name: str) -> str:
        with open(os.path.join(SUPPORT, name), encoding="utf-8") as f:
            return f.read()

    def test_the_cpp_peer_has_the_same_commands_errors_accounts_and_rights(self):
        commands = self.source("peer_commands.cpp")
        header = self.source("peer.hpp")
        numbers = {name: int(value, 0) for name, value in re.findall(
            r"inline constexpr std::int64_t (\w+) = (0x[0-9A-Fa-f]+|-?\d+);", header)}
        for name in ("USERTYPE_ADMIN", "DEFAULT_USER_RIGHTS", "ADMIN_RIGHTS", "BAN_CHANNEL",
                     "BAN_IPADDR", "BAN_USERNAME", "SUBSCRIBE_OTHERS", "SUBSCRIBE_SELF",
                     "RIGHT_ADMIN"):
            self.assertEqual(numbers[name], getattr(ttpeer, name), name)
        errors = set((int(n), text) for n, text in re.findall(
            r'constexpr PeerError ERR_\w+\{(\d+), "([^"]*)"\};', commands))
        ours = set(v for k, v in vars(ttpeer).items() if k.startswith("ERR_") and k != "ERR_FLOOD")
        self.assertEqual(errors, ours)
        table = {}
        for name, required, right in re.findall(
                r'\{"(\w+)",\s*\{&S::cmd_\w+,\s*\{([^}]*)\}(?:,\s*(\w+))?\}\}', commands):
            table[name] = (tuple(re.findall(r'"(\w+)"', required)),
                           numbers[right] if right else None)
        self.assertEqual(table, {name: (required, right) for name, (_, required, right)
                                 in ttpeer.COMMANDS.items()})
        accounts = re.search(r"default_accounts\(\) \{\s*return \{(.*?)\};",
                             self.source("peer.cpp"), re.S).group(1)
        self.assertEqual(
            {name: (password, 2 if admin else 1) for name, password, admin in re.findall(
                r'\{"(\w+)", "(\w+)"(, USERTYPE_ADMIN)?\}', accounts)},
            {name: (a.password, a.usertype) for name, a in default_accounts().items()})


if __name__ == "__main__":
    unittest.main(verbosity=2)
