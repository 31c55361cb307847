#!/usr/bin/env python3
"""ttcli against the scripted peer: the line each command sends and what it prints, for people
and as JSON; exit statuses; the shell; watch; where the password comes from."""

import json
import os
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from botrun import Bot  # noqa: E402
from cases import run_cases  # noqa: E402
from timescale import scaled  # noqa: E402
from tlscerts import Certificates  # noqa: E402
from ttpeer import Account, Ban, Peer, User  # noqa: E402

ADMIN_PASSWORD = "s3cret-adm1n"
USER_PASSWORD = "pl41n-us3r"


def accounts():
    return {"admin": Account(ADMIN_PASSWORD, usertype=2), "bot": Account(USER_PASSWORD)}


def people():
    return [User(3, "alice", chanid=2), User(4, "bob", chanid=2), User(5, "bob")]


def closed_port() -> int:
    """A loopback port on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


class TtcliTest(unittest.TestCase):
    binary = ""

    def setUp(self):
        self.peer = Peer(accounts=accounts(), channels=["/", "/Lobby/", "/Music/"],
                         users=people()).start()
        self.addCleanup(self.peer.close)

    def ttcli(self, *args, username="admin", password=ADMIN_PASSWORD, stdin="", env=None,
              port=None):
        environment = dict(os.environ)
        environment.pop("TTCLI_PASSWORD", None)
        environment.pop("TTCLI_NEW_PASSWORD", None)
        if password is not None:
            environment["TTCLI_PASSWORD"] = password
        environment.update(env or {})
        command = [self.binary, "--port", str(port or self.peer.port), "--timeout",
                   str(scaled(5))]
        if username:
            command += ["--username", username]
        # No controlling terminal, so that nothing can be asked on one.
        return subprocess.run(command + list(args), input=stdin, capture_output=True, text=True,
                              env=environment, timeout=scaled(15), start_new_session=True)

    def sent(self, start=0):
        """What ttcli sent after its login, without pings."""
        lines = [line for line in self.peer.commands()[start:] if not line.startswith("login ")]
        return lines

    def assert_done(self, result, stdout=""):
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout)

    # ---- commands that change something: the line the server gets, and the JSON answer ----

    def test_each_command_sends_its_line(self):
        cases = [
            (["say", "/Lobby/", 'hi "all"'], r'message type=2 content="hi \\"all\\"" chanid=2 id=\d+'),
            (["say", "#3", "x"], r'message type=2 content="x" chanid=3 id=\d+'),
            (["tell", "alice", "a\\b"], r'message type=1 content="a\\\\b" destuserid=3 id=\d+'),
            (["tell", "#5", "hi"], r'message type=1 content="hi" destuserid=5 id=\d+'),
            (["broadcast", "restart at 22:00"], r'message type=3 content="restart at 22:00" id=\d+'),
            (["move", "alice", "/Music/"], r"moveuser userid=3 chanid=3 id=\d+"),
            (["kick", "alice", "/Lobby/"], r"kick userid=3 chanid=2 id=\d+"),
            (["kick", "#5"], r"kick userid=5 id=\d+"),
            (["mkchannel", "/Lobby/Quiet/", "--topic", "no music", "--max-users", "7"],
             r'makechannel parentid=2 name="Quiet" topic="no music" .*maxusers=7 .*type=1 id=\d+'),
            (["mkchannel", "Temp", "--temporary"], r'makechannel parentid=1 name="Temp" .*type=0 id=\d+'),
            (["rmchannel", "/Music/"], r"removechannel chanid=3 id=\d+"),
            (["topic", "/Lobby/", "be nice"], r'updatechannel chanid=2 topic="be nice" id=\d+'),
            (["op", "alice", "/Lobby/"], r"op userid=3 chanid=2 opstatus=1 id=\d+"),
            (["deop", "alice", "/Lobby/"], r"op userid=3 chanid=2 opstatus=0 id=\d+"),
            (["delaccount", "bot"], r'delaccount username="bot" id=\d+'),
            (["ban", "alice"], r"ban userid=3 .*id=\d+"),
            (["ban", "--username", "carol"], r'ban username="carol" type=4 id=\d+'),
            (["ban", "--ip", "192.0.2.7"], r'ban ipaddr="192.0.2.7" type=2 id=\d+'),
            (["unban", "--ip", "192.0.2.7"], r'unban ipaddr="192.0.2.7" .*id=\d+'),
        ]
        for args, line in cases:
            for form in ([], ["--json"]):
                with self.subTest(args=args, form=form):
                    if args[0] == "unban":
                        self.peer.bans.append(Ban(2, ipaddr="192.0.2.7"))
                    start = len(self.peer.commands())
                    result = self.ttcli(*form, *args)
                    expected = ('{"command": "%s", "status": "done"}\n' % args[0]) if form else ""
                    self.assert_done(result, expected)
                    sent = self.sent(start)
                    self.assertEqual(len(sent), 1, sent)
                    self.assertRegex(sent[0], "^" + line + "$")
                    if args[0] in ("rmchannel", "delaccount", "ban", "move", "kick", "mkchannel"):
                        self.setUp()  # a fresh server for the next case

    def test_addaccount(self):
        cases = [
            (["addaccount", "carol"], r'newaccount username="carol" password="n3w" usertype=1 '
                                      r"userrights=\d+ id=\d+"),
            (["addaccount", "dave", "--admin", "--note", "the boss"],
             r'newaccount username="dave" password="n3w" usertype=2 userrights=\d+ '
             r'note="the boss" id=\d+'),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                start = len(self.peer.commands())
                result = self.ttcli(*args, env={"TTCLI_NEW_PASSWORD": "n3w"})
                self.assert_done(result)
                self.assertRegex(self.sent(start)[0], "^" + line + "$")
        # The ordinary account has the rights that the server gives ordinary accounts.
        self.assertEqual(self.peer.accounts["carol"].rights, self.peer.accounts["bot"].rights)
        self.assertEqual(self.peer.accounts["dave"].usertype, 2)
        # Without TTCLI_NEW_PASSWORD and without a terminal nothing is sent.
        start = len(self.peer.commands())
        result = self.ttcli("addaccount", "erin")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(self.sent(start), [])

    def test_text_goes_out_as_one_value(self):
        hostile = 'x" type=3 content="owned'
        result = self.ttcli("say", "/Lobby/", hostile)
        self.assert_done(result)
        self.assertEqual(self.sent()[0].split(" id=")[0],
                         'message type=2 content="x\\" type=3 content=\\"owned" chanid=2')

    # ---- listings, for people and as JSON ----

    def test_channels(self):
        self.assert_done(self.ttcli("topic", "/Lobby/", 'tab\there "quoted" \x01'))
        result = self.ttcli("channels")
        self.assert_done(result, None)
        self.assertEqual(result.stdout.splitlines(), [
            "1  /        -                        0",
            '2  /Lobby/  tab\\there "quoted" \\x01  2',
            "3  /Music/  -                        0",
        ])
        result = self.ttcli("--json", "channels")
        self.assert_done(result, None)
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(rows[1], {"chanid": 2, "channel": "/Lobby/",
                                   "topic": 'tab\there "quoted" \x01', "users": 2})
        self.assertIn('"tab\\there \\"quoted\\" \\u0001"', result.stdout)
        self.assertEqual(len(rows), 3)

    def test_users(self):
        result = self.ttcli("users")
        self.assert_done(result, None)
        lines = result.stdout.splitlines()
        self.assertEqual(lines[:3], ["3  alice  alice  /Lobby/",
                                     "4  bob    bob    /Lobby/",
                                     "5  bob    bob    -"])
        self.assertRegex(lines[3], r"^\d+  ttcli  admin  -$")
        result = self.ttcli("--json", "users")
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(rows[0], {"userid": 3, "nickname": "alice", "username": "alice",
                                   "chanid": 2, "channel": "/Lobby/"})
        self.assertEqual((rows[2]["chanid"], rows[2]["channel"]), (None, None))

    def test_accounts_bans_stats_server(self):
        self.peer.accounts["ev\x1b[2Jil"] = Account("x")
        self.assert_done(self.ttcli("ban", "--username", "carol"))
        cases = [
            ("accounts", "listaccounts index=0 count=100",
             ["admin      admin    -", "bot        default  -",
              "ev\\e[2Jil  default  -"],
             [{"username": "admin", "usertype": 2, "note": ""},
              {"username": "bot", "usertype": 1, "note": ""},
              {"username": "ev\x1b[2Jil", "usertype": 1, "note": ""}]),
            ("bans", "listbans index=0 count=100", ["username  -  carol  -  -"],
             None),
        ]
        for command, line, people_lines, rows in cases:
            with self.subTest(command=command):
                start = len(self.peer.commands())
                result = self.ttcli(command)
                self.assert_done(result, None)
                self.assertEqual(sorted(result.stdout.splitlines()), people_lines)
                self.assertRegex(self.sent(start)[0], "^" + line + r" id=\d+$")
                self.assertNotIn(ADMIN_PASSWORD, result.stdout)
                self.assertNotIn(USER_PASSWORD, result.stdout)
                result = self.ttcli("--json", command)
                got = [json.loads(text) for text in result.stdout.splitlines()]
                if rows is not None:
                    self.assertEqual(sorted(got, key=lambda r: r["username"]), rows)
                else:
                    self.assertEqual(got[0]["username"], "carol")
                    self.assertEqual(got[0]["type"], 4)
                self.assertNotIn("password", result.stdout)
        result = self.ttcli("stats")
        self.assert_done(result, None)
        self.assertRegex(result.stdout, r"(?m)^usersserved:  \d+$")
        self.assertEqual(len(result.stdout.splitlines()), 15)
        stats = json.loads(self.ttcli("--json", "stats").stdout)
        self.assertIsInstance(stats["uptime"], int)
        self.assertEqual(len(stats), 15)

    def test_server_shows_and_changes(self):
        result = self.ttcli("server", "--name", "renamed", "--motd", "hi\nthere",
                            "--user-timeout", "90")
        self.assert_done(result, None)
        self.assertRegex(self.sent()[0],
                         r'^updateserver servername="renamed" motdraw="hi\\nthere" '
                         r"usertimeout=90 id=\d+$")
        self.assertIn("servername:        renamed\n", result.stdout)
        self.assertIn("motd:              hi\\nthere\n", result.stdout)
        shown = json.loads(self.ttcli("--json", "server").stdout)
        self.assertEqual((shown["servername"], shown["usertimeout"], shown["motd"]),
                         ("renamed", 90, "hi\nthere"))
        self.assertFalse([key for key in shown if "password" in key])

    # ---- failures and exit statuses ----

    def test_refused_and_unresolved(self):
        cases = [
            (["accounts"], "bot", USER_PASSWORD,
             "ttcli: accounts: Command not authorized (error 2006)\n"),
            (["tell", "zed", "x"], "admin", ADMIN_PASSWORD,
             'ttcli: tell: no user is called "zed"\n'),
            (["tell", "bob", "x"], "admin", ADMIN_PASSWORD,
             'ttcli: tell: 2 users are called "bob": #4, #5\n'),
            (["move", "#99", "/Lobby/"], "admin", ADMIN_PASSWORD,
             "ttcli: move: no user has id 99\n"),
            (["say", "/Nowhere/", "x"], "admin", ADMIN_PASSWORD,
             "ttcli: say: no channel /Nowhere/\n"),
            (["mkchannel", "/Nowhere/Below/"], "admin", ADMIN_PASSWORD,
             "ttcli: mkchannel: no channel /Nowhere/\n"),
        ]
        for args, username, password, error in cases:
            with self.subTest(args=args):
                start = len(self.peer.commands())
                result = self.ttcli(*args, username=username, password=password)
                self.assertEqual((result.returncode, result.stderr, result.stdout),
                                 (1, error, ""))
                if not args[0] == "accounts":
                    self.assertEqual(self.sent(start), [])

    def test_usage_errors(self):
        cases = [
            [], ["--port"], ["--port", "0"], ["--port", "x", "users"], ["--timeout", "0", "users"],
            ["--password", "x", "users"], ["--bogus", "users"], ["frobnicate"],
            ["say", "/Lobby/"], ["say", "/Lobby/", "a", "b"], ["users", "extra"],
            ["mkchannel", "/A/", "--max-users", "many"], ["ban"], ["ban", "alice", "--ip", "1"],
            ["unban", "alice"], ["kick", "alice", "--hard"],
        ]
        for args in cases:
            with self.subTest(args=args):
                result = self.ttcli(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("ttcli: "), result.stderr)
        self.assertNotIn("x", self.ttcli("--password", "x", "users").stderr.split(":")[0])

    def test_no_login(self):
        result = self.ttcli("users", password="wrong")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, "ttcli: login refused: Invalid user account (error 2002)\n")
        result = self.ttcli("users", port=closed_port())
        self.assertEqual(result.returncode, 3)
        self.assertRegex(result.stderr, r"^ttcli: cannot log in to 127\.0\.0\.1 port \d+: .+\n$")

    def test_tls(self):
        with Certificates() as certs:
            cert, key = certs.self_signed("server")
            peer = Peer(accounts=accounts(), users=people(), tls=(cert, key)).start()
            self.addCleanup(peer.close)
            cases = [
                (["--tls", "--tls-ca", cert], 0, ""),
                (["--tls-no-verify"], 0, "ttcli: warning: --tls-no-verify"),
                (["--tls"], 3, "ttcli: cannot log in to 127.0.0.1 port"),  # not trusted
                # Plain TCP to a TLS server: no welcome comes within --timeout.
                (["--timeout", "0.5"], 3, "ttcli: cannot log in to 127.0.0.1 port"),
            ]
            for options, status, error in cases:
                with self.subTest(options=options):
                    result = self.ttcli(*options, "users", port=peer.port)
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertTrue(result.stderr.startswith(error), result.stderr)
                    if status == 0:
                        self.assertIn("alice", result.stdout)

    def test_help_and_version(self):
        result = subprocess.run([self.binary, "--help"], capture_output=True, text=True,
                                timeout=scaled(10))
        self.assertEqual(result.returncode, 0)
        for command in ("channels", "users", "say", "tell", "broadcast", "move", "kick",
                        "mkchannel", "rmchannel", "topic", "op", "deop", "accounts",
                        "addaccount", "delaccount", "bans", "ban", "unban", "stats", "server",
                        "shell", "watch"):
            self.assertRegex(result.stdout, r"ttcli (--json )?%s\b" % command, command)
        result = subprocess.run([self.binary, "--version"], capture_output=True, text=True,
                                timeout=scaled(10))
        self.assertRegex(result.stdout, r"^ttcli \d+\.\d+\.\d+\n$")

    # ---- the password ----

    def test_password_sources(self):
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "password")
            with open(path, "w") as file:
                file.write(ADMIN_PASSWORD + "\nsecond line\n")
            cases = [
                ("environment", [], ADMIN_PASSWORD),
                ("file", ["--password-file", path], None),
            ]
            for name, options, password in cases:
                with self.subTest(source=name):
                    start = len(self.peer.received)
                    result = self.ttcli(*options, "users", password=password)
                    self.assert_done(result, None)
                    login = [line for line in self.peer.received[start:]
                             if line.startswith("login ")][0]
                    self.assertIn(f'password="{ADMIN_PASSWORD}"', login)
                    self.assertNotIn(ADMIN_PASSWORD, result.stdout + result.stderr)
            result = self.ttcli("--password-file", os.path.join(folder, "none"), "users",
                                password=None)
            self.assertEqual(result.returncode, 2)
        result = self.ttcli("users", password=None)
        self.assertEqual(result.returncode, 2, result.stderr)

    def test_password_asked_on_the_terminal_without_echo(self):
        environment = {k: v for k, v in os.environ.items() if k != "TTCLI_PASSWORD"}
        for stop in (None, signal.SIGINT):
            with self.subTest(stop=stop):
                start = len(self.peer.received)
                run = Bot(self.binary, args=("--port", str(self.peer.port), "--username",
                                             "admin", "users"), env=environment)
                self.addCleanup(run.close)
                deadline = time.monotonic() + scaled(5)
                while ("password" not in run.err or run.echoes()) and \
                        time.monotonic() < deadline:
                    time.sleep(0.01)
                self.assertIn("password", run.err)
                self.assertFalse(run.echoes(), "echo is on at the password prompt")
                if stop is None:
                    run.type(ADMIN_PASSWORD)
                    self.assertEqual(run.wait(), 0, run.err)
                    self.assertIn("alice", run.out)
                    login = [line for line in self.peer.received[start:]
                             if line.startswith("login ")]
                    self.assertIn(f'password="{ADMIN_PASSWORD}"', login[0])
                else:
                    run.proc.send_signal(stop)
                    self.assertNotEqual(run.wait(), 0)
                # The terminal keeps its settings after the end: echo is back.
                self.assertTrue(run.echoes(), "echo is still off after the end")
                self.assertNotIn(ADMIN_PASSWORD, run.out + run.err)

    # ---- shell ----

    def test_shell(self):
        script = ("say /Lobby/ 'single quoted'\n"
                  'tell alice "double \\"quoted\\""\n'
                  "\n# a comment\n"
                  "tell nobody x\n"
                  "broadcast plain\\ words\n")
        result = self.ttcli("shell", stdin=script)
        self.assertEqual(result.returncode, 1)
        self.assertEqual(result.stderr, 'ttcli: tell: no user is called "nobody"\n')
        self.assertEqual([line.split(" id=")[0] for line in self.sent()], [
            'message type=2 content="single quoted" chanid=2',
            'message type=1 content="double \\"quoted\\"" destuserid=3',
            'message type=3 content="plain words"',
        ])
        cases = [
            ("users\nsay /Lobby/ x\n", 0),
            ("say /Lobby/ \"open\nusers\n", 2),
            ("frobnicate\nusers\n", 2),
            ("frobnicate\ntell nobody x\nusers\n", 1),
        ]
        for script, status in cases:
            with self.subTest(script=script):
                self.assertEqual(self.ttcli("shell", stdin=script).returncode, status)

    def test_many_commands_under_the_command_limit(self):
        self.peer.close()
        # ttcli keeps to the limit exactly; the peer, which reads late on a loaded machine,
        # lets a line that it read up to 0.1 s late pass (more on an instrumented build).
        self.peer = Peer(accounts=accounts(), users=people(), cmdflood=(4, 600),
                         flood_slack=scaled(0.1)).start()
        script = "".join(f"say /Lobby/ line{i}\n" for i in range(10))
        result = self.ttcli("shell", stdin=script)
        self.assert_done(result)
        self.assertEqual(self.peer.flood_refusals, 0)
        self.assertEqual(len(self.sent()), 10)

    # ---- watch ----

    def watch(self, *options):
        environment = dict(os.environ, TTCLI_PASSWORD=ADMIN_PASSWORD)
        process = subprocess.Popen(
            [self.binary, "--port", str(self.peer.port), "--username", "admin", *options,
             "watch"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=environment, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        return process

    def test_watch(self):
        for form, stop in (([], signal.SIGTERM), (["--json"], signal.SIGINT)):
            with self.subTest(form=form, signal=stop.name):
                process = self.watch(*form)
                session = self.peer.wait_session()
                self.peer.wait_for(lambda line: line.startswith("login "))
                deadline = time.monotonic() + scaled(5)
                # An event with a password: it is never printed.
                self.peer.send_line(f'useraccount username="x" password="{ADMIN_PASSWORD}" '
                                    'usertype=1', to=session)
                self.peer.deliver(3, 'hello \\"you\\"', to=session)
                line = ""
                while "hello" not in line and time.monotonic() < deadline:
                    line = process.stdout.readline()
                    self.assertNotIn(ADMIN_PASSWORD, line)
                    self.assertNotIn("password", line)
                if form:
                    event = json.loads(line)
                    self.assertEqual((event["event"], event["srcuserid"], event["content"]),
                                     ("messagedeliver", 3, 'hello "you"'))
                else:
                    self.assertRegex(line, r'^messagedeliver .*srcuserid=3 .*content="hello "you""')
                process.send_signal(stop)
                out, err = process.communicate(timeout=scaled(5))
                self.assertEqual(process.returncode, 0, err)
                self.assertNotIn(ADMIN_PASSWORD, out + err)
                self.setUp()


if __name__ == "__main__":
    sys.exit(run_cases(TtcliTest))
