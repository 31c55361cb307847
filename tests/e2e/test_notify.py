#!/usr/bin/env python3
"""The bot as systemd runs a `Type=notify` service: a datagram socket of the test's own plays
the service manager's NOTIFY_SOCKET and records what arrives. READY=1 only once the bot is in
its channel, STATUS= on each change, WATCHDOG=1 at half of WATCHDOG_USEC while the bot's loop
runs and none while it is stuck, STOPPING=1 on a stop, and nothing at all without
NOTIFY_SOCKET.

    test_notify.py --binary build/bin/heckler --case test_NAME   # one test
    test_notify.py --binary build/bin/heckler                    # every test
    test_notify.py --list                                        # the test names

Python 3 standard library only; every server listens on 127.0.0.1.
"""

from __future__ import annotations

import os
import signal
import socket
import sys
import tempfile
import threading
import time
import unittest
from typing import Callable, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from cases import run_cases  # noqa: E402
from botrun import Bot, piped_answers, scaled  # noqa: E402
from ttpeer import Peer, Unframed, User  # noqa: E402

ALICE = User(3, "alice", chanid=2)
JOIN_LOBBY = 'join chanid=2 password=""'
WAIT = scaled(15.0)
# WATCHDOG_USEC of the tests: the bot pings every half second.
WATCHDOG_USEC = 1_000_000
PING = WATCHDOG_USEC / 2e6
# How late a ping may come on this build: systemd gives up at twice the interval.
PING_SLACK = scaled(0.25)


class NotifySocket:
    """A datagram socket in the role of systemd's notification socket: an abstract one (its
    NOTIFY_SOCKET value begins with @) or one at a path. It records every datagram with the
    time it arrived."""

    def __init__(self, abstract: bool):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self._dir: Optional[tempfile.TemporaryDirectory] = None
        if abstract:
            name = f"heckler-notify-test-{os.getpid()}-{id(self)}"
            self.sock.bind("\0" + name)
            self.env_value = "@" + name
        else:
            self._dir = tempfile.TemporaryDirectory()
            path = os.path.join(self._dir.name, "notify")
            self.sock.bind(path)
            self.env_value = path
        self.sock.settimeout(0.1)
        self._changed = threading.Condition()
        self.datagrams: list[tuple[float, str]] = []
        self._stop = False
        self._thread = threading.Thread(target=self._read, daemon=True)
        self._thread.start()

    def _read(self) -> None:
        while not self._stop:
            try:
                data = self.sock.recv(4096)
            except socket.timeout:
                continue
            except OSError:
                return
            with self._changed:
                self.datagrams.append((time.monotonic(), data.decode("utf-8", "replace")))
                self._changed.notify_all()

    def close(self) -> None:
        self._stop = True
        self._thread.join()
        self.sock.close()
        if self._dir is not None:
            self._dir.cleanup()

    def texts(self) -> list[str]:
        with self._changed:
            return [text for _, text in self.datagrams]

    def assignments(self, name: str) -> list[str]:
        """The values of every `name=` line so far, in order."""
        prefix = name + "="
        return [line[len(prefix):] for text in self.texts() for line in text.split("\n")
                if line.startswith(prefix)]

    def pings(self) -> list[float]:
        """When each datagram with WATCHDOG=1 arrived."""
        with self._changed:
            return [at for at, text in self.datagrams if "WATCHDOG=1" in text.split("\n")]

    def wait_for(self, predicate: Callable[[str], bool], timeout: float = WAIT) -> str:
        """The first datagram (from the start) for which `predicate` holds, waiting for it."""
        deadline = time.monotonic() + timeout
        with self._changed:
            while True:
                for _, text in self.datagrams:
                    if predicate(text):
                        return text
                left = deadline - time.monotonic()
                if left <= 0:
                    raise AssertionError(f"no such notification; got {self.texts()!r}")
                self._changed.wait(min(left, 0.1))


def has_line(line: str) -> Callable[[str], bool]:
    return lambda text: line in text.split("\n")


class NotifyTest(unittest.TestCase):
    binary = ""

    def peer(self, **options) -> Peer:
        options.setdefault("users", [ALICE])
        options.setdefault("drop_silent", False)
        peer = Peer(**options)
        peer.start()
        self.addCleanup(peer.close)
        return peer

    def notify_socket(self, abstract: bool = True) -> NotifySocket:
        notify = NotifySocket(abstract)
        self.addCleanup(notify.close)
        return notify

    def bot(self, port: int, *flags: str, env: dict) -> Bot:
        bot = Bot(self.binary, args=("--code-word", "word", *flags), tty=False,
                  stdin=piped_answers(port),
                  env={**{k: v for k, v in os.environ.items()
                          if k not in ("NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID")},
                       "HECKLER_RECONNECT_DELAY": "0.2", **env})
        self.addCleanup(bot.close)
        return bot

    def stop(self, bot: Bot) -> None:
        bot.proc.send_signal(signal.SIGTERM)
        self.assertEqual(bot.wait(WAIT), 0)

    def test_ready_only_once_in_the_channel(self):
        # The server holds its answer to the join of the Lobby until the test lets it go.
        join_seen, release = threading.Event(), threading.Event()

        def held_join(session, params, raw):
            if params.get("chanid") == 2:
                join_seen.set()
                release.wait(WAIT)
            return None  # then the ordinary answer

        peer = self.peer(handlers={"join": held_join})
        notify = self.notify_socket(abstract=True)
        bot = self.bot(peer.port, env={"NOTIFY_SOCKET": notify.env_value})
        self.assertTrue(join_seen.wait(WAIT))
        notify.wait_for(has_line(f"STATUS=connecting to 127.0.0.1 port {peer.port}"))
        time.sleep(0.5)  # time enough for a READY=1 sent too early to arrive
        self.assertEqual(notify.assignments("READY"), [])
        release.set()
        ready = notify.wait_for(has_line("READY=1"))
        self.assertIn(f"STATUS=logged in to 127.0.0.1 port {peer.port} as heckbot in /Lobby/",
                      ready.split("\n"))
        self.stop(bot)
        notify.wait_for(has_line("STOPPING=1"))
        self.assertEqual(notify.assignments("READY"), ["1"])
        # No watchdog was asked for, and none is pinged.
        self.assertEqual(notify.pings(), [])

    def test_status_follows_a_reconnect_and_ready_comes_once(self):
        peer = self.peer()
        notify = self.notify_socket(abstract=False)
        bot = self.bot(peer.port, "--reconnect", env={"NOTIFY_SOCKET": notify.env_value})
        notify.wait_for(has_line("READY=1"))
        mark = len(peer.received)
        peer.wait_session(WAIT).close()
        peer.wait_for(JOIN_LOBBY, WAIT, start=mark)
        logged_in = f"logged in to 127.0.0.1 port {peer.port} as heckbot in /Lobby/"
        deadline = time.monotonic() + WAIT
        while notify.assignments("STATUS").count(logged_in) < 2 and time.monotonic() < deadline:
            time.sleep(0.05)
        statuses = notify.assignments("STATUS")
        connecting = f"connecting to 127.0.0.1 port {peer.port}"
        self.assertEqual(len(statuses), 5, statuses)
        self.assertEqual(statuses[:2], [connecting, logged_in])
        self.assertRegex(statuses[2], r"^reconnecting in \d+\.\d s$")
        self.assertEqual(statuses[3:], [connecting, logged_in])
        self.assertEqual(notify.assignments("READY"), ["1"])
        self.stop(bot)

    def test_watchdog_pings_while_the_loop_runs_and_lapse_while_it_is_stopped(self):
        peer = self.peer()
        notify = self.notify_socket()
        bot = self.bot(peer.port, env={"NOTIFY_SOCKET": notify.env_value,
                                       "WATCHDOG_USEC": str(WATCHDOG_USEC)})
        notify.wait_for(has_line("READY=1"))
        ready_at = max(notify.pings())  # READY=1 comes with a ping
        time.sleep(3.0)
        running = [at for at in notify.pings() if at >= ready_at]
        gaps = [b - a for a, b in zip(running, running[1:])]
        self.assertGreaterEqual(len(gaps), 4, gaps)
        # Within the interval (systemd acts at twice it), and not more than twice as often.
        self.assertLessEqual(max(gaps), PING + PING_SLACK, gaps)
        self.assertGreaterEqual(min(gaps), PING / 2 * 0.9, gaps)

        # A process that does not run pings nothing.
        bot.proc.send_signal(signal.SIGSTOP)
        stopped_at = time.monotonic()
        time.sleep(4 * PING)
        during = [at for at in notify.pings() if at > stopped_at + 0.1]
        bot.proc.send_signal(signal.SIGCONT)
        resumed_at = time.monotonic()
        self.assertEqual(during, [])
        notify.wait_for(lambda _: any(at > resumed_at for at in notify.pings()),
                        timeout=PING + PING_SLACK + scaled(0.5))
        self.stop(bot)

    def test_no_pings_while_the_loop_waits_on_a_login_reply(self):
        # The library's own thread keeps pinging the server meanwhile; the bot's loop is held
        # inside one call, so systemd must hear nothing.
        login_seen = threading.Event()

        def silent_login(session, params, raw):
            login_seen.set()
            return Unframed([])

        peer = self.peer(handlers={"login": silent_login}, usertimeout=1)
        notify = self.notify_socket()
        bot = self.bot(peer.port, env={"NOTIFY_SOCKET": notify.env_value,
                                       "WATCHDOG_USEC": str(WATCHDOG_USEC),
                                       "HECKLER_LOGIN_TIMEOUT": "3"})
        self.assertTrue(login_seen.wait(WAIT))
        seen_at = time.monotonic()
        time.sleep(2.0)
        self.assertEqual([at for at in notify.pings() if at > seen_at], [])
        self.assertGreater(peer.count("ping"), 0, "the library stopped pinging the server")
        self.assertEqual(notify.assignments("READY"), [])
        self.assertEqual(bot.wait(WAIT), 1)

    def test_watchdog_of_another_process_is_not_pinged(self):
        peer = self.peer()
        notify = self.notify_socket()
        bot = self.bot(peer.port, env={"NOTIFY_SOCKET": notify.env_value,
                                       "WATCHDOG_USEC": str(WATCHDOG_USEC),
                                       "WATCHDOG_PID": "1"})
        notify.wait_for(has_line("READY=1"))
        time.sleep(4 * PING)
        self.assertEqual(notify.pings(), [])
        self.stop(bot)

    def test_nothing_is_sent_without_notify_socket(self):
        # The bot opens no socket of the Unix family at all: it has none to send on.
        peer = self.peer()
        bot = self.bot(peer.port, env={"WATCHDOG_USEC": str(WATCHDOG_USEC)})
        peer.wait_for(JOIN_LOBBY, WAIT)
        time.sleep(0.3)
        with open("/proc/net/unix", encoding="ascii") as table:
            next(table)
            unix_inodes = {row.split()[6] for row in table if len(row.split()) >= 7}
        fd_dir = f"/proc/{bot.proc.pid}/fd"
        sockets = set()
        for fd in os.listdir(fd_dir):
            try:
                target = os.readlink(os.path.join(fd_dir, fd))
            except OSError:
                continue
            if target.startswith("socket:["):
                sockets.add(target[len("socket:["):-1])
        self.assertTrue(sockets, "the bot has no socket: the check sees nothing")
        self.assertEqual(sockets & unix_inodes, set())
        self.stop(bot)
        self.assertEqual(bot.err, "")


if __name__ == "__main__":
    sys.exit(run_cases(NotifyTest))
