#!/usr/bin/env python3
"""ttcli against the scripted peer: the line each command sends and what it prints, for people
and as JSON; exit statuses and failures as JSON; the shell; watch; raw; the guards; saved
connections; where the password comes from and that it leaves the environment; what the
terminal is shown; the bounds of listings and of the whole run."""

import json
import os
import re
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from botrun import Bot  # noqa: E402
from cases import run_cases  # noqa: E402
from timescale import scaled  # noqa: E402
from tlscerts import Certificates  # noqa: E402
from ttpeer import DEFAULT_USER_RIGHTS, Account, Ban, Peer, Unframed, User  # noqa: E402

ADMIN_PASSWORD = "s3cret-adm1n"
USER_PASSWORD = "pl41n-us3r"
# What would steer a terminal: ESC, a C1 control (CSI), a bidirectional override.
HOSTILE = "ev\x1b[2Jil\u009b31m\u202egnp"


def accounts():
    return {"admin": Account(ADMIN_PASSWORD, usertype=2), "bot": Account(USER_PASSWORD)}


def people():
    return [User(3, "alice", chanid=2), User(4, "bob", chanid=2), User(5, "bob")]


def closed_port() -> int:
    """A loopback port on which nothing listens."""
    with socket.socket() as sock:
        sock.bind(("127.0.0.1", 0))
        return sock.getsockname()[1]


def account_line(name: str) -> str:
    return (f'useraccount username="{name}" password="x" usertype=1 userrights=12842503 '
            "userdata=0 audiocodeclimit=0 cmdflood=[0,0] modifiedtime=1797307860 lastlogin=0")


def private_file(folder: str, name: str, text: str, mode: int = 0o600) -> str:
    path = os.path.join(folder, name)
    with open(path, "w") as file:
        file.write(text)
    os.chmod(path, mode)
    return path


class LiveShell:
    """`ttcli shell` with its standard input a pipe that stays open until close_input(), and
    its output read as it comes."""

    def __init__(self, command: list, env: dict):
        self.proc = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, start_new_session=True)
        self._out = bytearray()
        self._err = bytearray()
        self._changed = threading.Condition()
        self._readers = [threading.Thread(target=self._pump, args=(stream, into), daemon=True)
                         for stream, into in ((self.proc.stdout, self._out),
                                              (self.proc.stderr, self._err))]
        for reader in self._readers:
            reader.start()

    def _pump(self, stream, into: bytearray) -> None:
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._changed:
                into.extend(chunk)
                self._changed.notify_all()

    @property
    def out(self) -> str:
        with self._changed:
            return self._out.decode(errors="replace")

    @property
    def err(self) -> str:
        with self._changed:
            return self._err.decode(errors="replace")

    def type(self, line: str) -> None:
        self.proc.stdin.write(line.encode() + b"\n")
        self.proc.stdin.flush()

    def wait_out(self, pattern: str, timeout: float) -> bool:
        """Whether standard output matches `pattern` (a regular expression) within `timeout`
        seconds."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while not re.search(pattern, self._out.decode(errors="replace"), re.M):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
        return True

    def cpu_seconds(self) -> float:
        """The CPU time that the process has used so far, in user and system mode."""
        with open(f"/proc/{self.proc.pid}/stat") as file:
            fields = file.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def close_input(self) -> None:
        self.proc.stdin.close()

    def wait(self, timeout: float) -> int:
        status = self.proc.wait(timeout)
        for reader in self._readers:
            reader.join(timeout)
        return status

    def kill(self) -> None:
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


class TtcliTest(unittest.TestCase):
    binary = ""

    def setUp(self):
        self.peer = Peer(accounts=accounts(), channels=["/", "/Lobby/", "/Music/"],
                         users=people()).start()
        self.addCleanup(self.peer.close)
        # No config file but the one a test writes.
        self.config_home = tempfile.TemporaryDirectory()
        self.addCleanup(self.config_home.cleanup)

    def environment(self, password=ADMIN_PASSWORD, env=None):
        environment = {k: v for k, v in os.environ.items() if not k.startswith("TTCLI_")}
        environment["XDG_CONFIG_HOME"] = self.config_home.name
        if password is not None:
            environment["TTCLI_PASSWORD"] = password
        environment.update(env or {})
        return environment

    def ttcli(self, *args, username="admin", password=ADMIN_PASSWORD, stdin="", env=None,
              port=None, timeout=None):
        command = [self.binary, "--port", str(port or self.peer.port), "--timeout",
                   str(timeout or scaled(5))]
        if username:
            command += ["--username", username]
        # No controlling terminal, so that nothing can be asked on one.
        return subprocess.run(command + list(args), input=stdin, capture_output=True, text=True,
                              env=self.environment(password, env), timeout=scaled(30),
                              start_new_session=True)

    def on_terminal(self, *args, username="admin", env=None, password=ADMIN_PASSWORD):
        """ttcli with standard input and output on a pseudo-terminal."""
        command = ["--port", str(self.peer.port), "--timeout", str(scaled(20))]
        if username:
            command += ["--username", username]
        run = Bot(self.binary, args=(*command, *args), env=self.environment(password, env))
        self.addCleanup(run.close)
        return run

    def sent(self, start=0):
        """What ttcli sent after its login, without pings."""
        return [line for line in self.peer.commands()[start:] if not line.startswith("login ")]

    def assert_done(self, result, stdout=""):
        self.assertEqual((result.returncode, result.stderr), (0, ""), result.stdout)
        if stdout is not None:
            self.assertEqual(result.stdout, stdout)

    def fresh_peer(self, **options):
        self.peer.close()
        options.setdefault("accounts", accounts())
        options.setdefault("users", people())
        options.setdefault("channels", ["/", "/Lobby/", "/Music/"])
        self.peer = Peer(**options).start()
        self.addCleanup(self.peer.close)
        return self.peer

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
            (["delaccount", "bot", "--yes"], r'delaccount username="bot" id=\d+'),
            (["ban", "--username", "carol"], r'ban username="carol" type=4 id=\d+'),
            (["ban", "--ip", "192.0.2.7", "--yes"], r'ban ipaddr="192.0.2.7" type=2 id=\d+'),
            (["unban", "--ip", "192.0.2.7"], r'unban ipaddr="192.0.2.7" .*id=\d+'),
            (["raw", "saveconfig"], r"saveconfig id=\d+"),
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

    def test_text_goes_out_as_one_value(self):
        hostile = 'x" type=3 content="owned'
        result = self.ttcli("say", "/Lobby/", hostile)
        self.assert_done(result)
        self.assertEqual(self.sent()[0].split(" id=")[0],
                         'message type=2 content="x\\" type=3 content=\\"owned" chanid=2')

    def test_a_text_the_server_would_cut_is_refused_before_it_is_sent(self):
        cases = [
            (["say", "/Lobby/", "x" * 511], 0),
            (["say", "/Lobby/", "x" * 512], 2),
            (["tell", "alice", "\u00e9" * 256], 2),  # 512 bytes in 256 characters
            (["broadcast", "y" * 600], 2),
            (["topic", "/Lobby/", "z" * 600], 2),
            (["server", "--motd", "m" * 600], 2),
        ]
        for args, status in cases:
            with self.subTest(command=args[0], size=len(args[-1].encode())):
                start = len(self.peer.commands())
                result = self.ttcli(*args)
                self.assertEqual(result.returncode, status, result.stderr)
                if status:
                    self.assertRegex(result.stderr,
                                     r"is \d+ bytes long: the server keeps at most 511")
                    self.assertEqual(self.sent(start), [])
                else:
                    self.assertEqual(len(self.sent(start)), 1)

    # ---- addaccount ----

    def test_addaccount(self):
        cases = [
            (["addaccount", "carol"], r'newaccount username="carol" password="n3w" usertype=1 '
                                      r"userrights=\d+ id=\d+"),
            (["addaccount", "dave", "--admin", "--note", "the boss"],
             r'newaccount username="dave" password="n3w" usertype=2 userrights=\d+ '
             r'note="the boss" id=\d+'),
            (["addaccount", "bot", "--replace"], r'newaccount username="bot" password="n3w" '
                                                 r"usertype=1 userrights=\d+ id=\d+"),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                start = len(self.peer.commands())
                result = self.ttcli(*args, env={"TTCLI_NEW_PASSWORD": "n3w"})
                self.assert_done(result)
                sent = self.sent(start)
                self.assertRegex(sent[-1], "^" + line + "$")
                # The name is looked for first, unless it is to be replaced.
                self.assertEqual(len(sent), 1 if "--replace" in args else 2, sent)
        # The ordinary account has the rights that the server gives ordinary accounts.
        self.assertEqual(self.peer.accounts["carol"].rights, DEFAULT_USER_RIGHTS)
        self.assertEqual(self.peer.accounts["dave"].usertype, 2)
        # An existing name is refused unless --replace, and nothing is replaced.
        start = len(self.peer.commands())
        result = self.ttcli("addaccount", "carol", env={"TTCLI_NEW_PASSWORD": "other"})
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn('an account "carol" exists: --replace replaces it', result.stderr)
        self.assertFalse([line for line in self.sent(start) if line.startswith("newaccount")])
        self.assertEqual(self.peer.accounts["carol"].password, "n3w")
        # Without TTCLI_NEW_PASSWORD and without a terminal nothing is sent.
        start = len(self.peer.commands())
        result = self.ttcli("addaccount", "erin")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertEqual(self.sent(start), [])

    def test_addaccount_asks_the_password_twice_on_a_terminal(self):
        for answers, status in ((("n3w-pass", "n3w-pass"), 0), (("n3w-pass", "typo"), 1)):
            with self.subTest(answers=answers):
                self.setUp()
                start = len(self.peer.commands())
                run = self.on_terminal("addaccount", HOSTILE)
                run.expect_err(re.compile(r"password of .*: $"))
                # The prompt shows the name with what would steer the terminal made visible.
                self.assertIn("password of ev\\e[2Jil\\u009b31m\\u202egnp: ", run.err)
                self.assertNotIn("\x1b", run.err)
                run.type(answers[0])
                run.expect_err(re.compile("the same again: $"))
                run.type(answers[1])
                self.assertEqual(run.wait(), status, run.err)
                created = [line for line in self.sent(start) if line.startswith("newaccount")]
                self.assertEqual(len(created), 1 - status)
                self.assertNotIn("n3w-pass", run.out + run.err)

    # ---- listings, for people and as JSON ----

    def test_channels(self):
        self.assert_done(self.ttcli("topic", "/Lobby/", 'tab\there "quoted" \x01'))
        self.assert_done(self.ttcli("mkchannel", "/Music/Zzz/", "--max-users", "7",
                                    "--temporary", "--password-env", "CHANNEL_SECRET",
                                    env={"CHANNEL_SECRET": "ch4n"}))
        result = self.ttcli("channels")
        self.assert_done(result, None)
        # Sorted by path, under a header.
        self.assertEqual(result.stdout.splitlines(), [
            "ID  CHANNEL      USERS  MAX   TYPE       PASSWORD  TOPIC",
            "1   /            0      1000  permanent  no        -",
            '2   /Lobby/      2      1000  permanent  no        tab\\there "quoted" \\x01',
            "3   /Music/      0      1000  permanent  no        -",
            "4   /Music/Zzz/  0      7     temporary  yes       -",
        ])
        result = self.ttcli("--json", "channels")
        self.assert_done(result, None)
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(rows[1], {"chanid": 2, "channel": "/Lobby/",
                                   "topic": 'tab\there "quoted" \x01', "users": 2,
                                   "maxusers": 1000, "type": 1, "password": False})
        self.assertEqual((rows[3]["maxusers"], rows[3]["type"], rows[3]["password"]),
                         (7, 0, True))
        self.assertIn('"tab\\there \\"quoted\\" \\u0001"', result.stdout)
        self.assertNotIn("ch4n", result.stdout)

    def test_users(self):
        result = self.ttcli("users")
        self.assert_done(result, None)
        # By nickname, then id; ttcli's own session is left out.
        self.assertEqual(result.stdout.splitlines(), ["ID  NICKNAME  USERNAME  CHANNEL",
                                                      "3   alice     alice     /Lobby/",
                                                      "4   bob       bob       /Lobby/",
                                                      "5   bob       bob       -"])
        result = self.ttcli("users", "--all", "--sort", "id")
        self.assert_done(result, None)
        lines = result.stdout.splitlines()
        self.assertEqual([line.split()[0] for line in lines[1:]], ["3", "4", "5", lines[-1][0]])
        self.assertRegex(lines[-1], r"^\d+\s+ttcli \(this session\)\s+admin\s+-$")
        result = self.ttcli("--json", "users")
        rows = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual(rows[0], {"userid": 3, "nickname": "alice", "username": "alice",
                                   "chanid": 2, "channel": "/Lobby/"})
        self.assertEqual((rows[2]["chanid"], rows[2]["channel"]), (None, None))
        self.assertEqual(len(rows), 3)
        rows = [json.loads(line) for line in self.ttcli("-j", "users", "--all").stdout.splitlines()]
        self.assertEqual([row["self"] for row in rows], [False, False, False, True])
        self.assertEqual(self.ttcli("users", "--sort", "age").returncode, 2)

    def test_accounts_bans_stats_server(self):
        self.peer.accounts["ev\x1b[2Jil"] = Account("x")
        self.assert_done(self.ttcli("ban", "--username", "carol"))
        cases = [
            ("accounts", "listaccounts index=0 count=100",
             ["USERNAME   TYPE     NOTE", "admin      admin    -", "bot        default  -",
              "ev\\e[2Jil  default  -"],
             [{"username": "admin", "usertype": 2, "note": ""},
              {"username": "bot", "usertype": 1, "note": ""},
              {"username": "ev\x1b[2Jil", "usertype": 1, "note": ""}]),
            ("bans", "listbans index=0 count=100",
             ["KIND      ADDRESS  USERNAME  NICKNAME  CHANNEL", "username  -        carol     "
              "-         -"], None),
        ]
        for command, line, people_lines, rows in cases:
            with self.subTest(command=command):
                start = len(self.peer.commands())
                result = self.ttcli(command)
                self.assert_done(result, None)
                self.assertEqual(result.stdout.splitlines(), people_lines)
                self.assertRegex(self.sent(start)[0], "^" + line + r" id=\d+$")
                self.assertNotIn(ADMIN_PASSWORD, result.stdout)
                self.assertNotIn(USER_PASSWORD, result.stdout)
                result = self.ttcli("--json", command)
                got = [json.loads(text) for text in result.stdout.splitlines()]
                if rows is not None:
                    self.assertEqual(got, rows)
                else:
                    self.assertEqual(got[0]["username"], "carol")
                    self.assertEqual(got[0]["type"], 4)
                self.assertNotIn("password", result.stdout)

    def test_stats_with_units(self):
        stats = ("stats totaltx=1536 totalrx=3221225472 voicetx=0 voicerx=0 videocaptx=0 "
                 "videocaprx=0 mediafiletx=0 mediafilerx=0 desktoptx=0 desktoprx=0 "
                 "usersserved=12 userspeak=3 filestx=1048576 filesrx=512 uptime=351470000")
        self.fresh_peer(handlers={"querystats": lambda session, params, line: [stats, "ok"]})
        result = self.ttcli("stats")
        self.assert_done(result, None)
        lines = result.stdout.splitlines()
        self.assertEqual(len(lines), 15)
        for expected in ("totaltx:      1536 bytes (1.5 KiB)",
                         "totalrx:      3221225472 bytes (3.0 GiB)",
                         "voicetx:      0 bytes",
                         "usersserved:  12",
                         "filestx:      1048576 bytes (1.0 MiB)",
                         "filesrx:      512 bytes",
                         "uptime:       4 d 01:37:50"):
            self.assertIn(expected, lines)
        counters = json.loads(self.ttcli("--json", "stats").stdout)
        self.assertEqual((counters["totalrx"], counters["uptime"], len(counters)),
                         (3221225472, 351470000, 15))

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

    # ---- what reaches the terminal ----

    def test_no_control_reaches_the_terminal_in_any_form(self):
        self.fresh_peer(users=[User(3, HOSTILE, chanid=2), User(4, "x" * 60, chanid=2)])
        escaped = "ev\\e[2Jil\\u009b31m\\u202egnp"
        controls = re.compile("[\x00-\x08\x0b-\x1f\x7f\u0080-\u009f\u202a-\u202e\u2066-\u2069]")
        # Piped: the table keeps every cell whole, a column is padded to 40 characters at most.
        result = self.ttcli("users")
        self.assert_done(result, None)
        self.assertIsNone(controls.search(result.stdout))
        lines = result.stdout.splitlines()
        self.assertIn(escaped, lines[1])
        self.assertIn("x" * 60, result.stdout)
        self.assertEqual(lines[0], "ID  " + "NICKNAME".ljust(40) + "  USERNAME" + " " * 34
                         + "CHANNEL")
        # JSON: exact text, every control as a \u escape.
        for command in (["--json", "users"], ["--json", "raw", "querystats"]):
            with self.subTest(command=command):
                result = self.ttcli(*command)
                self.assertIsNone(controls.search(result.stdout), result.stdout)
        result = self.ttcli("--json", "users")
        self.assertIn('"ev\\u001b[2Jil\\u009b31m\\u202egnp"', result.stdout)
        self.assertEqual(json.loads(result.stdout.splitlines()[0])["nickname"], HOSTILE)
        # On a terminal: the same escapes, and a cell cut at 40 characters with a mark.
        run = self.on_terminal("users")
        self.assertEqual(run.wait(), 0, run.err)
        self.assertIsNone(controls.search(run.out))
        self.assertIn(escaped, run.out)
        self.assertIn("x" * 39 + "\u2026", run.out)
        self.assertNotIn("x" * 40, run.out)
        run = self.on_terminal("--json", "users")
        self.assertEqual(run.wait(), 0, run.err)
        self.assertIn("x" * 60, run.out)
        self.assertIsNone(controls.search(run.out))

    # ---- failures: exit statuses, lines, JSON ----

    def test_refused_and_unresolved(self):
        cases = [
            (["accounts"], "bot", USER_PASSWORD,
             "ttcli: accounts: Command not authorized (error 2006)\n",
             {"command": "accounts", "status": "refused",
              "error": {"number": 2006, "message": "Command not authorized"}}),
            (["tell", "zed", "x"], "admin", ADMIN_PASSWORD,
             'ttcli: tell: no user is called "zed"\n',
             {"command": "tell", "status": "failed", "reason": 'no user is called "zed"'}),
            (["tell", "bob", "x"], "admin", ADMIN_PASSWORD,
             'ttcli: tell: 2 users are called "bob": #4, #5\n', None),
            (["move", "#99", "/Lobby/"], "admin", ADMIN_PASSWORD,
             "ttcli: move: no user has id 99\n", None),
            (["say", "/Nowhere/", "x"], "admin", ADMIN_PASSWORD,
             "ttcli: say: no channel /Nowhere/\n", None),
            (["mkchannel", "/Nowhere/Below/"], "admin", ADMIN_PASSWORD,
             "ttcli: mkchannel: no channel /Nowhere/\n", None),
            (["raw", "frobnicate"], "admin", ADMIN_PASSWORD,
             "ttcli: raw: Command not recognized (error 1001)\n",
             {"command": "raw", "status": "refused",
              "error": {"number": 1001, "message": "Command not recognized"}}),
        ]
        for args, username, password, error, as_json in cases:
            with self.subTest(args=args):
                start = len(self.peer.commands())
                result = self.ttcli(*args, username=username, password=password)
                self.assertEqual((result.returncode, result.stderr, result.stdout),
                                 (1, error, ""))
                if args[0] not in ("accounts", "raw"):
                    self.assertEqual(self.sent(start), [])
                result = self.ttcli("--json", *args, username=username, password=password)
                self.assertEqual((result.returncode, result.stderr), (1, error))
                failure = json.loads(result.stdout)
                if as_json is not None:
                    self.assertEqual(failure, as_json)
                else:
                    self.assertEqual((failure["status"], failure["reason"]),
                                     ("failed", error.split(": ", 2)[2].rstrip("\n")))

    def test_usage_errors(self):
        cases = [
            [], ["--port"], ["--port", "0"], ["--port", "x", "users"], ["--timeout", "0", "users"],
            ["--password", "x", "users"], ["--bogus", "users"], ["frobnicate"], ["-x", "users"],
            ["say", "/Lobby/"], ["say", "/Lobby/", "a", "b"], ["users", "extra"],
            ["mkchannel", "/A/", "--max-users", "many"], ["mkchannel", "/A/", "--password", "p"],
            ["mkchannel", "/A/", "--password-env", "UNSET_VARIABLE"],
            ["ban"], ["ban", "alice", "--ip", "1"], ["ban", "--ip", "1", "--kick"],
            ["unban", "alice"], ["kick", "alice", "--hard"], ["help", "frobnicate"],
            ["raw", "message type=1 destuserid=3 content=\"x\" id=7"], ["raw", ""],
        ]
        for args in cases:
            with self.subTest(args=args):
                start = len(self.peer.commands())
                result = self.ttcli(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertEqual(result.stdout, "")
                self.assertTrue(result.stderr.startswith("ttcli: "), result.stderr)
                self.assertEqual(self.sent(start), [])
                result = self.ttcli("--json", *args)
                if args and args[0] != "--password":
                    self.assertEqual(json.loads(result.stdout.splitlines()[-1])["status"],
                                     "usage", result.stdout)
        self.assertNotIn("x", self.ttcli("--password", "x", "users").stderr.split(":")[0])
        self.assertNotIn("p", self.ttcli("mkchannel", "/A/", "--password", "p").stderr
                         .replace("password", "").split(":")[-1].split())

    def test_no_login(self):
        result = self.ttcli("users", password="wrong")
        self.assertEqual(result.returncode, 3)
        self.assertEqual(result.stderr, "ttcli: login refused: Invalid user account (error 2002)\n")
        result = self.ttcli("--json", "users", password="wrong")
        self.assertEqual(json.loads(result.stdout),
                         {"command": "login", "status": "refused",
                          "error": {"number": 2002, "message": "Invalid user account"}})
        result = self.ttcli("users", port=closed_port())
        self.assertEqual(result.returncode, 3)
        self.assertRegex(result.stderr, r"^ttcli: cannot log in to 127\.0\.0\.1 port \d+: .+\n$")
        result = self.ttcli("-j", "users", port=closed_port())
        self.assertEqual(json.loads(result.stdout)["status"], "failed")

    def test_timeout_bounds_the_login_too(self):
        # A server that announces a long user time-out and never ends the login's reply: the
        # login would wait for that time-out, --timeout ends it.
        self.fresh_peer(usertimeout=100,
                        handlers={"login": lambda session, params, line: Unframed(["begin id=1"])})
        started = time.monotonic()
        result = self.ttcli("users", timeout=2)
        elapsed = time.monotonic() - started
        self.assertEqual(result.returncode, 3, result.stderr)
        self.assertRegex(result.stderr, r"^ttcli: cannot log in to 127\.0\.0\.1 port \d+: "
                                        r"no answer within 2 s \(--timeout\)\n$")
        self.assertLess(elapsed, 2 + scaled(2))

    def test_a_command_without_an_answer_fails_within_the_timeout(self):
        self.fresh_peer(handlers={"message": lambda session, params, line: Unframed([])})
        result = self.ttcli("say", "/Lobby/", "x", timeout=0.5)
        self.assertEqual((result.returncode, result.stderr),
                         (1, "ttcli: say: no answer within 0.5 s (--timeout)\n"))

    def test_a_logout_and_a_lost_connection_say_what_happened(self):
        def logged_out(session, params, line):
            session.send("kicked kickerid=2", "loggedout")
            session.close()
            return Unframed([])

        def closed(session, params, line):
            session.close()
            return Unframed([])

        cases = [
            (logged_out, r"^ttcli: say: the server logged ttcli out\n$"),
            (closed, r"^ttcli: say: connection lost: 127\.0\.0\.1 port \d+: .+\n$"),
        ]
        for handler, error in cases:
            with self.subTest(handler=handler.__name__):
                self.fresh_peer(handlers={"message": handler})
                result = self.ttcli("say", "/Lobby/", "x")
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertRegex(result.stderr, error)
                self.assertNotIn("given up", result.stderr)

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

    # ---- the table of commands: help, the shell's help, the manual, the completion ----

    def test_every_command_in_help_shell_manual_and_completion(self):
        result = subprocess.run([self.binary, "--help"], capture_output=True, text=True,
                                timeout=scaled(10))
        self.assertEqual(result.returncode, 0)
        commands_part = result.stdout.split("\nCommands:\n")[1].split("\n\n")[0]
        names = [m.group(1) for m in re.finditer(r"(?m)^  ([a-z]+)\b", commands_part)]
        self.assertIn("raw", names)
        self.assertGreaterEqual(len(names), 24)
        for name in names:
            self.assertRegex(commands_part, r"ttcli (\S+ )*%s\b" % name, name)  # an example
        # The shell's help, and `help` without a server.
        shell = self.ttcli("shell", stdin="help\n")
        self.assert_done(shell, None)
        offline = subprocess.run([self.binary, "help"], capture_output=True, text=True,
                                 timeout=scaled(10))
        self.assertEqual(offline.stdout, shell.stdout)
        in_shell = [m.group(1) for m in re.finditer(r"(?m)^  ([a-z]+)\b", shell.stdout)]
        self.assertEqual(in_shell, [n for n in names if n not in ("shell", "watch")])
        # The manual and the completion lie where an installed ttcli has them.
        share = os.path.join(os.path.dirname(os.path.abspath(self.binary)), os.pardir, "share")
        with open(os.path.join(share, "man", "man1", "ttcli.1")) as file:
            manual = file.read().split(".SH COMMANDS\n")[1].split("\n.SH ")[0]
        self.assertEqual(re.findall(r'(?m)^\.B "([a-z]+)', manual), names)
        completion = os.path.join(share, "bash-completion", "completions", "ttcli")

        def complete(*words):
            script = (f'source "{completion}"; COMP_WORDS=(ttcli {" ".join(words)}); '
                      f"COMP_CWORD={len(words)}; _ttcli; printf '%s\\n' \"${{COMPREPLY[@]}}\"")
            out = subprocess.run(["bash", "-c", script], capture_output=True, text=True,
                                 timeout=scaled(10))
            self.assertEqual(out.stderr, "")
            return out.stdout.split()

        self.assertEqual(complete("''"), names)
        self.assertEqual(complete("-j", "''"), names)
        self.assertEqual(sorted(complete("--port", "1", "r")), ["raw", "rmchannel", "rmfile"])
        for name in names:
            with self.subTest(command=name):
                page = subprocess.run([self.binary, "help", name], capture_output=True,
                                      text=True, timeout=scaled(10))
                self.assertEqual(page.returncode, 0, page.stderr)
                options = re.findall(r"(?m)^  (--[a-z-]+)", page.stdout)
                self.assertEqual(complete(name, "--"), options)
                self.assertIn(f'.B "{name}', manual)
        result = subprocess.run([self.binary, "--version"], capture_output=True, text=True,
                                timeout=scaled(10))
        self.assertRegex(result.stdout, r"^ttcli \d+\.\d+\.\d+\n$")

    # ---- raw ----

    def test_raw_sends_any_command_and_prints_its_reply(self):
        start = len(self.peer.commands())
        result = self.ttcli("raw", "listaccounts", "index=0", "count=5")
        self.assert_done(result, None)
        self.assertRegex(self.sent(start)[0], r"^listaccounts index=0 count=5 id=\d+$")
        self.assertEqual(sorted(result.stdout.splitlines())[0],
                         'useraccount username="admin" usertype=2 userrights=15990783 '
                         "userdata=0 audiocodeclimit=0 cmdflood=[0,0] "
                         "modifiedtime=1797307860 lastlogin=0")
        self.assertNotIn("password", result.stdout)
        result = self.ttcli("--json", "raw", "querystats")
        lines = [json.loads(line) for line in result.stdout.splitlines()]
        self.assertEqual((lines[0]["event"], lines[-1]), ("stats", {"command": "raw",
                                                                     "status": "done"}))
        # In the shell the rest of the line is the command, quotes and all.
        start = len(self.peer.commands())
        result = self.ttcli("shell", stdin='raw message type=2 chanid=2 content="two  words"\n')
        self.assert_done(result, None)
        self.assertRegex(self.sent(start)[0],
                         r'^message type=2 chanid=2 content="two  words" id=\d+$')
        # A value that is no one value of the protocol is refused, and nothing goes out.
        start = len(self.peer.commands())
        result = self.ttcli("raw", 'message type=2 chanid=2 content="a\\b"')
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(self.sent(start), [])

    # ---- guards ----

    def test_guards_need_yes_without_a_terminal(self):
        cases = [
            (["rmchannel", "/"], "removechannel chanid=1"),
            (["rmchannel", "/Lobby/"], "removechannel chanid=2"),
            (["server", "--user-timeout", "5"], "updateserver usertimeout=5"),
            (["delaccount", "bot"], 'delaccount username="bot"'),
            (["ban", "--ip", "192.0.2.7"], 'ban ipaddr="192.0.2.7" type=2'),
        ]
        for args, line in cases:
            with self.subTest(args=args):
                start = len(self.peer.commands())
                result = self.ttcli(*args)
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertRegex(result.stderr, r"this would .*: --yes does it")
                self.assertEqual(self.sent(start), [])
                result = self.ttcli(*args, "--yes")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.sent(start)[0].split(" id=")[0], line)
                self.setUp()
        # No question where nothing is lost.
        for args in (["rmchannel", "/Music/"], ["server", "--user-timeout", "10"]):
            with self.subTest(args=args):
                self.assert_done(self.ttcli(*args), None)

    def test_guards_ask_on_a_terminal(self):
        for answer, status in (("y", 0), ("no", 1), ("", 1)):
            with self.subTest(answer=answer):
                start = len(self.peer.commands())
                run = self.on_terminal("rmchannel", "/Lobby/")
                run.expect_err(re.compile(r"remove /Lobby/ with the 2 users in it\? \[y/N\] $"))
                run.type(answer)
                self.assertEqual(run.wait(), status, run.err)
                removed = [line for line in self.sent(start) if line.startswith("removechannel")]
                self.assertEqual(len(removed), 1 - status)
                if status:
                    self.assertIn("not confirmed", run.err)
                self.setUp()

    def test_ban_of_a_user_says_it_bans_the_address(self):
        # Every user of the peer comes from ttcli's own address: that takes --yes, even on a
        # terminal.
        start = len(self.peer.commands())
        result = self.ttcli("ban", "alice")
        self.assertEqual(result.returncode, 2)
        self.assertIn("alice comes from ttcli's own address 127.0.0.1", result.stderr)
        run = self.on_terminal("ban", "alice")
        self.assertEqual(run.wait(), 2, run.err)
        self.assertNotIn("[y/N]", run.err)
        self.assertEqual(self.sent(start), [])
        result = self.ttcli("ban", "alice", "--yes")
        self.assert_done(result, "banned the address 127.0.0.1 of alice; still logged in "
                                 "(--kick kicks off too)\n")
        self.assertRegex(self.sent(start)[0], r"^ban userid=3 .*id=\d+$")
        self.setUp()
        start = len(self.peer.commands())
        result = self.ttcli("--json", "ban", "alice", "--kick", "--yes")
        self.assert_done(result, None)
        self.assertEqual(json.loads(result.stdout),
                         {"command": "ban", "status": "done", "userid": 3,
                          "ipaddr": "127.0.0.1", "kicked": True})
        self.assertEqual([line.split(" id=")[0] for line in self.sent(start)],
                         ["ban userid=3 type=2", "kick userid=3"])

    def test_channel_password_from_the_environment_or_the_terminal(self):
        start = len(self.peer.commands())
        self.assert_done(self.ttcli("mkchannel", "/Locked/", "--password-env", "LOCK",
                                    env={"LOCK": "ch4n-env"}))
        self.assertIn('password="ch4n-env"', self.sent(start)[0])
        start = len(self.peer.commands())
        run = self.on_terminal("mkchannel", "/Asked/", "--ask-password")
        run.expect_err(re.compile(r"password of /Asked/: $"))
        self.assertFalse(run.echoes())
        run.type("ch4n-tty")
        run.expect_err(re.compile("the same again: $"))
        run.type("ch4n-tty")
        self.assertEqual(run.wait(), 0, run.err)
        self.assertIn('password="ch4n-tty"', self.sent(start)[0])
        self.assertNotIn("ch4n-tty", run.out + run.err)

    # ---- saved connections ----

    def test_settings_from_options_environment_and_config(self):
        folder = os.path.join(self.config_home.name, "ttcli")
        os.makedirs(folder)
        config = private_file(folder, "config",
                              f"# the peer\nport = {self.peer.port}\nusername = bot\n"
                              "[ops]\nusername = admin\n[other]\nport = 1\n")

        def logged_in_as(*args, env=None, password=USER_PASSWORD):
            start = len(self.peer.received)
            result = subprocess.run([self.binary, *args, "users"], capture_output=True,
                                    text=True, env=self.environment(password, env),
                                    timeout=scaled(15), start_new_session=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            login = [line for line in self.peer.received[start:] if line.startswith("login ")]
            return re.search(r'username="([^"]*)"', login[0]).group(1)

        self.assertEqual(logged_in_as(), "bot")
        self.assertEqual(logged_in_as("--profile", "ops", password=ADMIN_PASSWORD), "admin")
        self.assertEqual(logged_in_as(env={"TTCLI_PROFILE": "ops"}, password=ADMIN_PASSWORD),
                         "admin")
        self.assertEqual(logged_in_as(env={"TTCLI_USERNAME": "admin"}, password=ADMIN_PASSWORD),
                         "admin")
        self.assertEqual(logged_in_as("-u", "bot", env={"TTCLI_USERNAME": "admin"}), "bot")
        self.assertEqual(logged_in_as("-H", "127.0.0.1", "-p", str(self.peer.port),
                                      "--profile", "other"), "bot")
        os.remove(config)
        self.assertEqual(logged_in_as(env={"TTCLI_PORT": str(self.peer.port),
                                           "TTCLI_USERNAME": "bot", "TTCLI_TLS": "no",
                                           "TTCLI_HOST": "127.0.0.1"}), "bot")
        cases = [
            ("port = 1\n", 0o644, [], "permissions 0644 for the config file"),
            ("port = 1\n", 0o640, [], "are too open: others may read it"),
            ("password = x\n", 0o600, [], "ttcli takes no password from its config file"),
            ("colour = blue\n", 0o600, [], 'config:1: unknown key "colour"'),
            ("port = 0\n", 0o600, [], "config:1: port needs a port from 1 to 65535"),
            ("port = 1\n", 0o600, ["--profile", "nope"], 'no profile "nope" in'),
        ]
        for text, mode, args, error in cases:
            with self.subTest(config=text, mode=oct(mode), args=args):
                private_file(folder, "config", text, mode)
                result = subprocess.run([self.binary, *args, "users"], capture_output=True,
                                        text=True, env=self.environment(), timeout=scaled(15))
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(error, result.stderr)
        os.remove(os.path.join(folder, "config"))
        result = subprocess.run([self.binary, "users"], capture_output=True, text=True,
                                env=self.environment(env={"TTCLI_TLS": "maybe"}),
                                timeout=scaled(15))
        self.assertEqual(result.returncode, 2)
        self.assertIn("TTCLI_TLS needs yes or no", result.stderr)

    # ---- the password ----

    def test_password_sources(self):
        with tempfile.TemporaryDirectory() as folder:
            path = private_file(folder, "password", ADMIN_PASSWORD + "\nsecond line\n")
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
            long_line = private_file(folder, "long", "x" * 5000)
            open_file = private_file(folder, "open", ADMIN_PASSWORD + "\n", 0o644)
            cases = [
                (os.path.join(folder, "none"),
                 "cannot read the password file .*/none: No such file or directory"),
                (open_file, r"permissions 0644 for the password file .*/open are too open"),
                (long_line, r"the first line of the password file .*/long is longer than "
                            r"4096 bytes"),
                ("/dev/zero", r"permissions 0666 for the password file /dev/zero"),
            ]
            for path, error in cases:
                with self.subTest(password_file=path):
                    start = len(self.peer.received)
                    result = self.ttcli("--password-file", path, "users", password=None)
                    self.assertEqual(result.returncode, 2)
                    self.assertRegex(result.stderr, "^ttcli: " + error)
                    self.assertEqual(self.peer.received[start:], [])
        result = self.ttcli("users", password=None)
        self.assertEqual(result.returncode, 2, result.stderr)

    def test_password_asked_on_the_terminal_without_echo(self):
        for stop in (None, signal.SIGINT):
            with self.subTest(stop=stop):
                start = len(self.peer.received)
                run = self.on_terminal("users", password=None)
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

    def test_secrets_leave_the_environment_block(self):
        environment = self.environment(env={"TTCLI_NEW_PASSWORD": "n3w-s3cret"})
        process = subprocess.Popen(
            [self.binary, "--port", str(self.peer.port), "--username", "admin", "watch"],
            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            env=environment, start_new_session=True)
        self.addCleanup(lambda: process.poll() is None and process.kill())
        self.peer.wait_for(lambda line: line.startswith("login "))
        with open(f"/proc/{process.pid}/environ", "rb") as file:
            block = file.read()
        self.assertIn(b"XDG_CONFIG_HOME=", block)
        self.assertNotIn(ADMIN_PASSWORD.encode(), block)
        self.assertNotIn(b"n3w-s3cret", block)
        process.send_signal(signal.SIGTERM)
        process.communicate(timeout=scaled(10))
        self.assertEqual(process.returncode, 0)

    # ---- shell ----

    def test_shell(self):
        script = ("say /Lobby/ 'single quoted'\n"
                  'tell alice "double \\"quoted\\""\n'
                  "\n# a comment\n"
                  "tell nobody x\n"
                  "broadcast plain\\ words\n"
                  'mkchannel /X/ --password-env "hunter2 open\n')
        result = self.ttcli("shell", stdin=script)
        self.assertEqual(result.returncode, 2)
        # Each failure names its line; a line that cannot be split is not echoed.
        self.assertEqual(result.stderr, 'ttcli: line 5: tell: no user is called "nobody"\n'
                                        "ttcli: line 7: a quote is left open\n")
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
            ("watch\n", 2),
        ]
        for script, status in cases:
            with self.subTest(script=script):
                self.assertEqual(self.ttcli("shell", stdin=script).returncode, status)

    def live_shell(self, *options, username="admin", password=ADMIN_PASSWORD, env=None):
        command = [self.binary, "--port", str(self.peer.port), "--timeout", str(scaled(5)),
                   "--username", username, "shell", *options]
        shell = LiveShell(command, self.environment(password, env))
        self.addCleanup(shell.kill)
        return shell

    def test_the_shell_follows_the_server_while_it_idles(self):
        shell = self.live_shell()
        self.peer.wait_for(lambda line: line.startswith("login "))
        # Idle: the loop waits for the server and the input, and spins nowhere.
        time.sleep(scaled(0.5))
        before = shell.cpu_seconds()
        time.sleep(3)
        self.assertLess(shell.cpu_seconds() - before, 0.3, "the idle shell uses the CPU")
        # Another operator makes a channel and a topic meanwhile: the next `channels` shows
        # them, though ttcli sent nothing since.
        self.assert_done(self.ttcli("mkchannel", "/Fresh/"), None)
        self.assert_done(self.ttcli("topic", "/Lobby/", "new topic"), None)
        deadline = time.monotonic() + scaled(5)
        shown = False
        while not shown and time.monotonic() < deadline:
            shell.type("channels")
            shown = shell.wait_out(r"^\d+ +/Fresh/ ", 0.3) and \
                shell.wait_out(r"^2 +/Lobby/ .*new topic$", 0)
        self.assertTrue(shown, shell.out)
        # Stopped while the shell idles: it says so at once, and ends.
        self.peer.close()
        started = time.monotonic()
        self.assertEqual(shell.wait(scaled(5)), 3, shell.err)
        self.assertLess(time.monotonic() - started, scaled(2))
        self.assertRegex(shell.err, r"^ttcli: shell: connection lost: 127\.0\.0\.1 port \d+: .+\n$")

    def test_the_shell_reports_a_logout_at_once(self):
        shell = self.live_shell("--watch")
        session = self.peer.wait_session()
        self.peer.wait_for(lambda line: line.startswith("login "))
        self.peer.logout(to=session)
        self.assertEqual(shell.wait(scaled(5)), 3, shell.err)
        self.assertEqual(shell.err, "ttcli: shell: the server logged ttcli out\n")
        self.assertIn("loggedout", shell.out)

    def test_an_ordinary_account_joins_and_talks(self):
        # ttcli's own say joins first, and says so; an administrator's does not.
        start = len(self.peer.commands())
        result = self.ttcli("say", "/Lobby/", "hello", username="bot", password=USER_PASSWORD)
        self.assertEqual((result.returncode, result.stderr),
                         (0, "ttcli: say: joined /Lobby/ first: an ordinary account talks only "
                             "in its own channel\n"))
        self.assertEqual([line.split(" id=")[0] for line in self.sent(start)],
                         ["join chanid=2 password=\"\"", 'message type=2 content="hello" chanid=2'])
        start = len(self.peer.commands())
        self.assert_done(self.ttcli("say", "/Lobby/", "hello"))
        self.assertEqual([line.split(" id=")[0] for line in self.sent(start)],
                         ['message type=2 content="hello" chanid=2'])
        # In the shell the session stays where it joined, and --watch shows the answers.
        self.fresh_peer()
        shell = self.live_shell("--watch", username="bot", password=USER_PASSWORD)
        session = self.peer.wait_session()
        self.peer.wait_for(lambda line: line.startswith("login "))
        start = len(self.peer.commands())
        shell.type("say /Lobby/ early")
        shell.type("join /Lobby/")
        shell.type("say /Lobby/ 'hello all'")
        self.assertTrue(shell.wait_out(r'^messagedeliver .*content="hello all"', scaled(5)),
                        shell.out)
        self.peer.deliver(3, "hi bot", to=session)
        self.assertTrue(shell.wait_out(r'^messagedeliver .*srcuserid=3 .*content="hi bot"',
                                       scaled(5)), shell.out)
        # How each command ended is ttcli's own answer, not an event.
        self.assertNotRegex(shell.out, r"(?m)^(begin|end|ok|error)\b")
        shell.type("leave")
        shell.type("leave")
        shell.close_input()
        self.assertEqual(shell.wait(scaled(5)), 1, shell.err)
        self.assertEqual(shell.err, "ttcli: line 1: say: Command not authorized (error 2006): join the "
                                    "channel first\n"
                                    "ttcli: line 5: leave: ttcli is in no channel\n")
        self.assertEqual([line.split(" id=")[0].split(" ")[0] for line in self.sent(start)],
                         ["message", "join", "message", "leave"])

    def test_join_with_the_channels_password(self):
        self.peer.channels[1].password = "l0bby-pw"
        cases = [
            (["--password-env", "LOBBY_PW"], {"LOBBY_PW": "l0bby-pw"}, 0, ""),
            (["--password-env", "LOBBY_PW"], {}, 2, "--password-env: LOBBY_PW is not set"),
            ([], {}, 1, "Incorrect channel password (error 2001)"),
        ]
        for options, env, status, error in cases:
            with self.subTest(options=options, env=env):
                start = len(self.peer.commands())
                result = self.ttcli("join", "/Lobby/", *options, username="bot",
                                    password=USER_PASSWORD, env=env)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(error, result.stderr)
                self.assertNotIn("l0bby-pw", result.stdout + result.stderr)
                joins = [line for line in self.sent(start) if line.startswith("join ")]
                self.assertEqual(len(joins), 0 if status == 2 else 1)
        # On a terminal the password is asked, without echo.
        run = self.on_terminal("join", "/Lobby/", username="bot", password=USER_PASSWORD)
        run.expect_err(re.compile(r"password of /Lobby/: $"))
        self.assertFalse(run.echoes())
        start = len(self.peer.commands())
        run.type("l0bby-pw")
        self.assertEqual(run.wait(), 0, run.err)
        self.assertIn('password="l0bby-pw"', self.peer.commands()[-1])

    def test_shell_on_a_terminal_keeps_a_history_without_passwords(self):
        with tempfile.TemporaryDirectory() as state:
            run = self.on_terminal("shell", env={"XDG_STATE_HOME": state})
            # Each line typed at the prompt, as a person types them.
            for line in ("users", 'raw join chanid=2 password="hunter2"', "help leave"):
                run.expect("ttcli> ")
                run.type(line)
            run.expect("leave the channel")
            run.expect("ttcli> ")
            run.end_input()
            self.assertEqual(run.wait(), 0, run.err)
            folder = os.path.join(state, "ttcli")
            history = os.path.join(folder, "history")
            self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o700)
            self.assertEqual(stat.S_IMODE(os.stat(history).st_mode), 0o600)
            with open(history, "rb") as file:
                text = file.read().decode()
            self.assertNotIn("hunter2", text)
            self.assertNotIn("password", text)
            # libedit writes a blank as \040.
            self.assertEqual([line.replace("\\040", " ") for line in text.splitlines()
                              if not line.startswith("_HiStOrY")], ["users", "help leave"])
            # The next shell has it: the arrow up brings back the last line.
            run = self.on_terminal("shell", env={"XDG_STATE_HOME": state})
            run.expect("ttcli> ")
            os.write(run._master, b"\x1b[A\n")
            run.expect("leave the channel ttcli is in")
            run.expect("ttcli> ")
            run.end_input()
            self.assertEqual(run.wait(), 0, run.err)

    def test_shell_answers_carry_their_line_as_json(self):
        script = "tell alice ok\ntell nobody x\nfrobnicate\nsay \"open\naccounts\n"
        result = self.ttcli("--json", "shell", stdin=script, username="bot",
                            password=USER_PASSWORD)
        self.assertEqual(result.returncode, 1)
        self.assertEqual([json.loads(line) for line in result.stdout.splitlines()], [
            {"line": 1, "command": "tell", "status": "done"},
            {"line": 2, "command": "tell", "status": "failed",
             "reason": 'no user is called "nobody"'},
            {"line": 3, "command": "frobnicate", "status": "usage",
             "reason": "unknown command (help lists them)"},
            {"line": 4, "command": "", "status": "usage", "reason": "a quote is left open"},
            {"line": 5, "command": "accounts", "status": "refused",
             "error": {"number": 2006, "message": "Command not authorized"}},
        ])

    def test_many_commands_under_the_command_limit(self):
        # ttcli keeps to the limit exactly; the peer, which reads late on a loaded machine,
        # lets a line that it read up to 0.1 s late pass (more on an instrumented build).
        self.fresh_peer(cmdflood=(4, 600), flood_slack=scaled(0.1))
        script = "".join(f"say /Lobby/ line{i}\n" for i in range(10))
        result = self.ttcli("shell", stdin=script)
        self.assert_done(result)
        self.assertEqual(self.peer.flood_refusals, 0)
        self.assertEqual(len(self.sent()), 10)

    # ---- listings that end ----

    def test_listings_in_pages_end(self):
        def endless(session, params, line):
            return [account_line(f"user{params['index'] + i}")
                    for i in range(params["count"])] + ["ok"]

        def same_page(session, params, line):
            return [account_line(f"user{i}") for i in range(params["count"])] + ["ok"]

        # A server that always has another page: the run ends within --timeout, or at
        # ttcli's bound of 100000 items, whichever comes first.
        self.fresh_peer(handlers={"listaccounts": endless})
        started = time.monotonic()
        result = self.ttcli("accounts", timeout=2)
        self.assertLess(time.monotonic() - started, 2 + scaled(2))
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stderr, r"^ttcli: accounts: (no answer within 2 s \(--timeout\)|"
                                        r"the listing stops at 100000 accounts .*)\n$")
        # A server that sends the same page again.
        self.fresh_peer(handlers={"listaccounts": same_page})
        result = self.ttcli("accounts")
        self.assertEqual(result.returncode, 1)
        self.assertEqual(len(result.stdout.splitlines()), 101)  # what it had, under a header
        self.assertEqual(result.stderr, "ttcli: accounts: the server sent the accounts from 100 "
                                        "on again: the listing stops there and may miss some\n")

    def test_unreadable_lines_are_counted(self):
        def garbled(session, params, line):
            session.send_raw(b"userbanned nickname=\"\xff\xfe\"\r\n" * 2)
            session.send_raw(b"x" * (1024 * 1024 + 10) + b"\r\n")
            return None  # the usual answer follows

        self.fresh_peer(handlers={"listbans": garbled})
        result = self.ttcli("bans")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "ttcli: 3 lines from the server could not be read\n")

    # ---- watch ----

    def watch(self, *options):
        process = subprocess.Popen(
            [self.binary, "--port", str(self.peer.port), "--username", "admin", *options,
             "watch"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
            text=True, env=self.environment(), start_new_session=True)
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
                self.peer.deliver(3, 'hello \\"you\\" \u202e', to=session)
                line = ""
                while "hello" not in line and time.monotonic() < deadline:
                    line = process.stdout.readline()
                    self.assertNotIn(ADMIN_PASSWORD, line)
                    self.assertNotIn("password", line)
                self.assertNotIn("\u202e", line)
                if form:
                    event = json.loads(line)
                    self.assertEqual((event["event"], event["srcuserid"], event["content"]),
                                     ("messagedeliver", 3, 'hello "you" \u202e'))
                else:
                    self.assertRegex(line, r'^messagedeliver .*srcuserid=3 .*content="hello "you" '
                                           r'\\u202e"')
                process.send_signal(stop)
                out, err = process.communicate(timeout=scaled(5))
                self.assertEqual(process.returncode, 0, err)
                self.assertNotIn(ADMIN_PASSWORD, out + err)
                self.setUp()


if __name__ == "__main__":
    sys.exit(run_cases(TtcliTest))
