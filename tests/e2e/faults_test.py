#!/usr/bin/env python3
"""Fault suite: the real heckler binary against a scripted server that is broken or hostile.

Each case is one row of CASES: what the server does wrong, and what a user of the bot needs
then: an exit with status 1 and exactly one line on standard error that names the failure,
or no crash and the next good message still answered, with memory bounded.

    faults_test.py --binary build/bin/heckler --case NAME   # one case
    faults_test.py --binary build/bin/heckler               # every case
    faults_test.py --list                                   # the case names, one a line

Python 3 standard library only; the server listens on 127.0.0.1 port 0.
"""

from __future__ import annotations

import argparse
import dataclasses
import os
import re
import signal
import subprocess
import sys
import tempfile
import threading
import time
from typing import Callable, Optional

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from timescale import scaled  # noqa: E402
from ttpeer import Peer, Unframed, User  # noqa: E402

CODE_WORD = "xyzzy"
ALICE = User(3, "alice", chanid=2)  # sends the hostile lines
BOB = User(4, "bob", chanid=2)  # sends only good messages, so a reply naming him is to one
LOBBY = 2
# Instrumented builds run several times slower; every wait below is generous for them.
WAIT = scaled(15.0)
MIB = 1024 * 1024


class Failed(AssertionError):
    pass


def check(condition: bool, what: str) -> None:
    if not condition:
        raise Failed(what)


class Run:
    """One heckler process logging in to one scripted server."""

    def __init__(self, binary: str, channel: str = "/Lobby/", flags: tuple = (),
                 keeps_freed_memory: bool = True, users: tuple = (),
                 code_word_in_environment: bool = False, **peer_options):
        self.binary = binary
        self.peer = Peer(accounts={"bot": "botpass"}, channels=["/", "/Lobby/"],
                         users=[ALICE, BOB, *users], **peer_options).start()
        self._out = tempfile.TemporaryFile()
        self._err = tempfile.TemporaryFile()
        env = dict(os.environ)
        if code_word_in_environment:
            env["HECKLER_CODE_WORD"] = CODE_WORD
        else:
            flags = ("--code-word", CODE_WORD, *flags)
        if not keeps_freed_memory:
            # ASan holds freed memory back (its quarantine), which a test of how much memory
            # the bot keeps would count.
            env["ASAN_OPTIONS"] = ":".join(filter(None, [
                env.get("ASAN_OPTIONS"), "quarantine_size_mb=0:thread_local_quarantine_size_kb=0"]))
        self.proc = subprocess.Popen([binary, *flags],
                                     stdin=subprocess.PIPE, stdout=self._out, stderr=self._err,
                                     env=env)
        answers = f"127.0.0.1\n{self.peer.port}\nheckler\nbot\nbotpass\n{channel}\n"
        self.proc.stdin.write(answers.encode())
        self.proc.stdin.close()
        self.status: Optional[int] = None

    def logged_in(self) -> None:
        """Waits until the bot has asked to join the Lobby; what the test sends next follows
        the server's confirmation."""
        self.peer.wait_for(f'join chanid={LOBBY} password=""', timeout=WAIT)

    @property
    def session(self):
        return self.peer.wait_session(WAIT)

    def replies(self, start: int = 0) -> list[str]:
        return [line for line in self.peer.received[start:] if line.startswith("message ")]

    def answers(self, content: str = "are you there") -> str:
        """Delivers a good message from bob and gives back the bot's reply to it: a reply
        names bob (or, in one insult, repeats the content)."""
        mark = len(self.peer.received)
        self.peer.deliver(BOB.userid, content)
        try:
            reply = self.peer.wait_for(
                lambda line: line.startswith("message ") and ("bob" in line or content in line),
                WAIT, start=mark)
        except TimeoutError:
            state = "running" if self.alive() else f"ended with status {self.proc.poll()}"
            raise Failed(f"no answer to a good message; the bot {state}, stderr "
                         f"{self.stderr_lines()!r}, received {self.peer.received[mark:]!r}")
        check(reply.startswith('message type=2 content="') and
              reply.endswith(f"chanid={LOBBY}"), f"malformed reply {reply!r}")
        return reply

    def alive(self) -> bool:
        return self.proc.poll() is None

    def instrumented(self) -> bool:
        """Whether the bot runs under a sanitizer, whose allocator keeps memory of its own."""
        return bool(self.sanitizers())

    def sanitizers(self) -> set:
        return Run.sanitizers_of(self.binary)

    @staticmethod
    def sanitizers_of(binary: str) -> set:
        """The sanitizer runtimes that `binary` needs ("asan", "tsan", "ubsan"), from the
        names it asks the dynamic linker for: some kernels' /proc/PID/maps leave them out."""
        with open(binary, "rb") as elf:
            image = elf.read()
        return {name for name in ("asan", "tsan", "ubsan") if b"lib%s.so" % name.encode() in image}

    def growth_limit(self, limit: int) -> int:
        """`limit` for the memory that a step may add; ThreadSanitizer keeps shadow memory
        beside each byte that the program touches, about four times as much, and it counts."""
        return limit * 5 if "tsan" in self.sanitizers() else limit

    def hwm_bytes(self) -> int:
        with open(f"/proc/{self.proc.pid}/status") as status:
            for line in status:
                if line.startswith("VmHWM:"):
                    return int(line.split()[1]) * 1024
        raise Failed("no VmHWM")

    def end(self, timeout: float = WAIT) -> int:
        """Closes the server and waits for the bot to exit."""
        self.peer.close()
        try:
            self.status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise Failed(f"the bot did not end within {timeout} s of the server closing")
        return self.status

    def stdout(self) -> str:
        self._out.seek(0)
        return self._out.read().decode("utf-8", "replace")

    def stderr_lines(self) -> list[str]:
        self._err.seek(0)
        return self._err.read().decode("utf-8", "replace").splitlines()

    def __enter__(self) -> "Run":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    def close(self) -> None:
        self.peer.close()
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self._out.close()
        self._err.close()


# ---- what the user needs ----

# A line that names a lost connection, whatever the words of the library's error.
NAMES_LOST = re.compile(r"closed|end of stream|reset|broken pipe|cannot (read|write)", re.I)


def fails_cleanly(run: Run, status: int, cause: re.Pattern = NAMES_LOST) -> None:
    """Exit status 1 and exactly one line from the program on stderr that names the cause.
    A keep-alive thread whose ping fails on the lost connection reports that too, as the
    library is designed to; such a line may come first, and must name the same loss."""
    errors = run.stderr_lines()
    check(status == 1, f"exit status {status}, want 1; stderr: {errors!r}")
    own = [line for line in errors if line.startswith("heckler: ")]
    check(len(own) == 1, f"want exactly one line from heckler on stderr, got {errors!r}")
    check(cause.search(own[0]) is not None, f"stderr line {own[0]!r} names no cause")
    others = [line for line in errors if line not in own]
    check(all(line.startswith("keep-alive stopped: ") and NAMES_LOST.search(line)
              for line in others) and len(others) <= 1, f"unexpected stderr {errors!r}")


def goes_on(run: Run) -> None:
    """Still running, still answering, nothing on stderr; then ends cleanly when closed."""
    check(run.alive(), f"the bot ended with status {run.proc.poll()}: {run.stderr_lines()!r}")
    run.answers()
    check(run.stderr_lines() == [], f"unexpected stderr {run.stderr_lines()!r}")
    fails_cleanly(run, run.end())


# ---- the cases ----

# The start of a real login reply: begin, accepted, the first channel.
LOGIN_START = [
    "begin id=1",
    'accepted userid=9 nickname="heckler" ipaddr="127.0.0.1" username="bot" usertype=1 '
    "userrights=12842503 userdata=0",
    'addchannel channel="/" chanid=1 parentid=0 protected=0 maxusers=1000 type=1',
]


def closed_after_welcome(binary: str) -> None:
    with Run(binary, after_welcome=lambda session: session.close()) as run:
        session, deadline = run.session, time.monotonic() + WAIT
        while not session.closed and time.monotonic() < deadline:
            time.sleep(0.01)
        fails_cleanly(run, run.end())


def closed_mid_login(binary: str) -> None:
    def login(session, params, raw):
        session.send(*LOGIN_START)  # and nothing more
        session.close()
        return Unframed()

    with Run(binary, handlers={"login": login}) as run:
        run.peer.wait_for(lambda line: line.startswith("login "), WAIT)
        fails_cleanly(run, run.end())


def closed_mid_line(binary: str) -> None:
    with Run(binary) as run:
        run.logged_in()
        run.session.send_raw(b'messagedeliver type=2 srcuserid=3 content="cut he')
        fails_cleanly(run, run.end())


def reset_by_peer(binary: str) -> None:
    with Run(binary) as run:
        run.logged_in()
        run.answers()
        run.session.reset()
        fails_cleanly(run, run.end(), cause=re.compile("reset", re.I))


def line_of_10_mib(binary: str) -> None:
    with Run(binary) as run:
        run.logged_in()
        run.answers()
        before = run.hwm_bytes()
        run.session.send_raw(b"x" * (10 * MIB))
        run.session.send_raw(b"\r\n")
        # The bot drops what it cannot hold, and the next message comes through whole.
        run.answers("after the flood")
        grew = run.hwm_bytes() - before
        check(grew < run.growth_limit(8 * MIB),
              f"peak memory grew by {grew / MIB:.1f} MiB for a 10 MiB line")
        check(len(run.replies()) == 2, f"replies {run.replies()!r}")
        goes_on(run)


# A code-word command has a fixed answer, so it shows whether a message arrived whole: cut
# after the code word it would be an ordinary message and draw an insult instead.
SORRY_MESSAGE = f'messagedeliver type=2 srcuserid=3 content="{CODE_WORD} sorry" more=0 chanid=2\r\n'
SORRY_REPLIES = [
    'message type=2 content="darn it! alice knows my code word. Now i have to do what he sais. '
    'I freggin hate that. I, hate, it!" chanid=2',
    'message type=2 content="Got i hate it. Sorry to every one i insulted. That was not nice and '
    "i will improve. Fuck it i won't.\" chanid=2",
]


def arrives_whole(run: Run, chunk: int, pause: float) -> None:
    mark = len(run.peer.received)
    run.session.send_raw(SORRY_MESSAGE.encode(), chunk=chunk, pause=pause)
    run.peer.wait_for(SORRY_REPLIES[-1], WAIT, start=mark)
    time.sleep(0.3)  # a piece handled on its own would draw more
    check(run.replies(mark) == SORRY_REPLIES, f"replies {run.replies(mark)!r}")


def one_byte_per_write(binary: str) -> None:
    with Run(binary) as run:
        run.logged_in()
        arrives_whole(run, chunk=1, pause=0.002)
        goes_on(run)


def split_across_read_timeout(binary: str) -> None:
    with Run(binary) as run:
        run.logged_in()
        # The rest follows after longer than the event loop's 1-second read time-out.
        arrives_whole(run, chunk=SORRY_MESSAGE.index(" sorry"), pause=1.6)
        goes_on(run)


def hostile_lines(lines: list[bytes], stdout_pattern: Optional[str] = None) -> Callable:
    """A case that sends `lines` after the login: the bot prints what matches
    `stdout_pattern` (if any), does not crash, and answers the next good message."""

    def case(binary: str) -> None:
        with Run(binary) as run:
            run.logged_in()
            for line in lines:
                run.session.send_raw(line + b"\r\n")
            goes_on(run)
            if stdout_pattern is not None:
                check(re.search(stdout_pattern, run.stdout()) is not None,
                      f"stdout {run.stdout()[-500:]!r} lacks {stdout_pattern!r}")

    return case


def ten_thousand_params(binary: str) -> None:
    with Run(binary) as run:
        run.logged_in()
        mark = len(run.peer.received)
        extra = b" ".join(b"p%d=%d" % (i, i) for i in range(10000))
        run.session.send_raw(b'messagedeliver type=2 srcuserid=3 content="many" more=0 chanid=2 '
                             + extra + b"\r\n")
        # A valid message with much besides: it is answered like any other. Parsing it takes
        # time quadratic in the parameters (13 s under TSan), hence the longer wait.
        run.peer.wait_for(lambda line: line.startswith("message "), 6 * WAIT, start=mark)
        goes_on(run)


# A channel as the real server announces it: about 200 bytes a line.
CHANNEL_LINE = (b'addchannel channel="/c%d/" chanid=%d parentid=1 protected=0 diskquota=0 '
                b"maxusers=1000 type=1 userdata=0 audiocodec=[3,48000,1,2048,10,1,0,32000,1,0,"
                b"1920,1] audiocfg=[0,0] voicetot=0 mediafiletot=0\r\n")
# The most memory that the bot may take, whatever a server announces (a sanitizer's allocator
# adds its own), and the most it may grow by once its cache is full.
MEMORY_BOUND = 150 * MIB
GROWTH_WHEN_FULL = 8 * MIB
CACHE_FULL = re.compile(r"the cache keeps at most \d+ ")


def cached_within_bounds(run: Run, flood: Callable[[int], bytes], want_told: str) -> None:
    """After the first piece of the flood has filled the cache, the rest (nine times as much)
    adds next to nothing; the bot answers, stays under MEMORY_BOUND, and has told once that its
    cache is full."""
    run.session.send_raw(flood(0))
    run.answers("full")
    full = run.hwm_bytes()
    for piece in range(1, 10):
        run.session.send_raw(flood(piece))
    run.answers("after the flood")
    peak = run.hwm_bytes()
    check(peak - full < run.growth_limit(GROWTH_WHEN_FULL),
          f"peak memory grew by {(peak - full) / MIB:.1f} MiB once the cache was full")
    check(peak < MEMORY_BOUND or run.instrumented(), f"peak memory {peak / MIB:.0f} MiB")
    told = CACHE_FULL.findall(run.stdout())
    check(len(told) == 1 and want_told in run.stdout(), f"stdout {run.stdout()[-500:]!r}")
    goes_on(run)


def a_million_channels(binary: str) -> None:
    # 100,000 channels a piece: the first fills the cache.
    def piece(n: int) -> bytes:
        return b"".join(CHANNEL_LINE % (i, i) for i in range(3 + 100_000 * n, 3 + 100_000 * (n + 1)))

    with Run(binary, keeps_freed_memory=False) as run:
        run.logged_in()
        cached_within_bounds(run, piece,
                             "the cache keeps at most 100000 channels: more are not cached")


def a_user_with_ever_new_keys(binary: str) -> None:
    # Half a million keys for one user, ten thousand new ones a line: a record that took them
    # all would take minutes to look a key up in, and tens of MiB.
    def piece(n: int) -> bytes:
        return b"".join(b'updateuser userid=4 nickname="bob" ' +
                        b" ".join(b"k%d_%d=%d" % (line, k, k) for k in range(10000)) + b"\r\n"
                        for line in range(5 * n, 5 * (n + 1)))

    with Run(binary, keeps_freed_memory=False) as run:
        run.logged_in()
        cached_within_bounds(run, piece, "the cache keeps at most 256 keys of one of its users")


def no_pongs(binary: str) -> None:
    with Run(binary, pong=False, usertimeout=1) as run:
        run.logged_in()
        pings = lambda: sum(1 for line in run.peer.received if line == "ping")  # noqa: E731
        first = pings()
        time.sleep(2.0)
        # The bot keeps pinging at its pace (twice a second) and keeps answering.
        check(pings() - first >= 2, f"only {pings() - first} pings in 2 s without pongs")
        goes_on(run)


def no_login_end(binary: str) -> None:
    def login(session, params, raw):
        return Unframed(LOGIN_START)

    with Run(binary, handlers={"login": login}, usertimeout=1) as run:
        run.peer.wait_for(lambda line: line.startswith("login "), WAIT)
        time.sleep(2.5)
        # Still waiting for the end of its login: alive, pinging, and nothing joined.
        check(run.alive(), f"the bot ended: {run.stderr_lines()!r}")
        check("ping" in run.peer.received, "no ping while the login is pending")
        check(not any(line.startswith("join ") for line in run.peer.received),
              "joined before the login reply ended")
        check(run.stderr_lines() == [], f"unexpected stderr {run.stderr_lines()!r}")
        fails_cleanly(run, run.end())


def peer_reads_nothing(binary: str) -> None:
    # Pings twice a second, so the keep-alive blocks too; the server gives up only at the end,
    # not when the pings that it leaves unread would time the client out.
    # The bot answers every message of the flood, so that its replies fill the buffers.
    with Run(binary, flags=("--max-replies", "off"), usertimeout=1, drop_silent=False) as run:
        run.logged_in()
        run.answers()
        session = run.session
        session.reading.clear()
        line = b'messagedeliver type=2 srcuserid=3 content="are you listening" more=0 chanid=2\r\n'

        def flood():
            # Until the bot stops reading too: its replies fill both socket buffers.
            stop = time.monotonic() + 4 * WAIT
            while not session.closed and time.monotonic() < stop:
                session.send_raw(line * 64)

        writer = threading.Thread(target=flood, daemon=True)
        writer.start()
        time.sleep(3.0)
        check(run.alive(), f"the bot ended while blocked: {run.stderr_lines()!r}")
        # The server gives up on the stuck client: the bot must notice and end.
        fails_cleanly(run, run.end())
        writer.join(WAIT)


# ---- bounds that no value of the server stretches ----

# What the bot and ttcli may take at their peak under the largest command limit a server can
# announce (a sanitizer's allocator adds its own).
SMALL_PEAK = 64 * MIB
HUGE_LIMIT = (2_000_000_000, 1000)


def a_command_limit_of_two_billion(binary: str) -> None:
    with Run(binary, keeps_freed_memory=False, cmdflood=HUGE_LIMIT) as run:
        run.logged_in()
        run.answers()
        peak = run.hwm_bytes()
        check(peak < SMALL_PEAK or run.instrumented(), f"peak memory {peak / MIB:.0f} MiB")
        goes_on(run)


def ttcli_under_a_command_limit_of_two_billion(binary: str) -> None:
    # ttcli logs in through the same library; it sits beside heckler. `watch` stays logged
    # in, so that its peak memory can be read while it runs.
    ttcli = os.path.join(os.path.dirname(binary), "ttcli")
    with Peer(accounts={"bot": "botpass"}, channels=["/", "/Lobby/"], users=[ALICE, BOB],
              cmdflood=HUGE_LIMIT) as peer:
        proc = subprocess.Popen([ttcli, "--host", "127.0.0.1", "--port", str(peer.port),
                                 "--username", "bot", "watch"], stdin=subprocess.DEVNULL,
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                env={**os.environ, "TTCLI_PASSWORD": "botpass"},
                                start_new_session=True)
        try:
            session = peer.wait_session(WAIT)
            peer.wait_for(lambda line: line.startswith("login "), WAIT)
            peer.deliver(ALICE.userid, "are you there", to=session)
            line = proc.stdout.readline()  # the event: the login reply is behind it
            check("are you there" in line, f"watch printed {line!r}")
            with open(f"/proc/{proc.pid}/status") as status:
                peak = next(int(row.split()[1]) * 1024 for row in status
                            if row.startswith("VmHWM:"))
            check(peak < SMALL_PEAK or Run.sanitizers_of(ttcli), f"peak memory {peak / MIB:.0f} MiB")
            proc.send_signal(signal.SIGTERM)
            _, errors = proc.communicate(timeout=WAIT)
            check(proc.returncode == 0 and errors == "", f"status {proc.returncode}, {errors!r}")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.communicate()


def code_word_leaves_the_environment(binary: str) -> None:
    with Run(binary, code_word_in_environment=True) as run:
        run.logged_in()
        with open(f"/proc/{run.proc.pid}/environ", "rb") as block:
            environment = block.read()
        check(CODE_WORD.encode() not in environment and b"HECKLER_CODE_WORD" not in environment,
              "the code word is still in the environment block")
        # The bot has it all the same.
        mark = len(run.peer.received)
        run.peer.deliver(BOB.userid, f"{CODE_WORD} sorry")
        run.peer.wait_for(SORRY_REPLIES[-1].replace("alice", "bob"), WAIT, start=mark)
        goes_on(run)


# A user whose name, three times in one insult, makes the replies long.
LONGNAME = User(5, "n" * 150, chanid=2)
# (The first line that the bot prints follows its last prompt on the same line.)
SKIPPED_SLOW = re.compile(r"skipped (\d+) replies: the server reads more slowly than they come\n")
IGNORING = re.compile(r"ignoring (\S+) for 30 s: 11 messages in 10 s\n")


def a_server_that_stops_reading(binary: str) -> None:
    # The server announces a long usertimeout, so the write-stall limit (usertimeout + 5 s) is
    # far off: only the bot's bound on what it keeps waiting holds its memory. Each message of
    # the flood is answered (--max-replies off), about 350 bytes a reply: 17 MB in all.
    messages = 50_000
    with Run(binary, flags=("--max-replies", "off"), keeps_freed_memory=False,
             users=(LONGNAME,), usertimeout=600, drop_silent=False) as run:
        run.logged_in()
        run.answers()
        before = run.hwm_bytes()
        session = run.session
        session.reading.clear()
        line = (b'messagedeliver type=2 srcuserid=5 content="' + b"y" * 480 +
                b'" more=0 chanid=2\r\n')
        for _ in range(messages // 100):
            session.send_raw(line * 100)
        mark = len(run.peer.received)
        session.reading.set()
        run.answers("after the flood")  # answered after every reply to the flood
        grew = run.hwm_bytes() - before
        check(grew < run.growth_limit(8 * MIB),
              f"peak memory grew by {grew / MIB:.1f} MiB while the server read nothing")
        # The bot tells, once its backlog is out, how many replies the bound cost.
        deadline = time.monotonic() + WAIT
        while not SKIPPED_SLOW.search(run.stdout()) and time.monotonic() < deadline:
            time.sleep(0.05)
        told = SKIPPED_SLOW.findall(run.stdout())
        check(len(told) == 1, f"stdout {run.stdout()[-500:]!r}")
        replies = sum(1 for reply in run.replies(mark) if "after the flood" not in reply and
                      "bob" not in reply)
        check(int(told[0]) > 0 and replies + int(told[0]) == messages,
              f"{replies} replies went out and {told[0]} were skipped, of {messages}")
        goes_on(run)


def ignored_senders_are_told_ten_a_minute(binary: str) -> None:
    senders = [User(100 + i, f"s{i}", chanid=2) for i in range(30)]
    with Run(binary, users=tuple(senders)) as run:
        run.logged_in()
        # Eleven messages each: past the default limit of ten in ten seconds.
        for sender in senders:
            for _ in range(11):
                run.peer.deliver(sender.userid, "again")
        run.answers()  # after all of them
        ignoring = IGNORING.findall(run.stdout())
        check(ignoring == [f"s{i}" for i in range(10)], f"stdout {run.stdout()[-1000:]!r}")
        # The rest is told in one line when the session ends.
        fails_cleanly(run, run.end())
        check(run.stdout().endswith("... and 20 more senders ignored in the last minute\n"),
              f"stdout ends {run.stdout()[-200:]!r}")


@dataclasses.dataclass
class Case:
    name: str
    run: Callable[[str], None]


CASES = [
    Case("closed_after_welcome", closed_after_welcome),
    Case("closed_mid_login", closed_mid_login),
    Case("closed_mid_line", closed_mid_line),
    Case("reset_by_peer", reset_by_peer),
    Case("line_of_10_mib", line_of_10_mib),
    Case("one_byte_per_write", one_byte_per_write),
    Case("split_across_read_timeout", split_across_read_timeout),
    Case("invalid_utf8", hostile_lines(
        [b'messagedeliver type=2 srcuserid=3 content="\xff\xfe\xc3(" more=0 chanid=2'],
        r"failed to decode line: messagedeliver")),
    Case("message_without_srcuserid", hostile_lines(
        [b'messagedeliver type=2 content="who am i" more=0 chanid=2'])),
    Case("message_without_content", hostile_lines(
        [b"messagedeliver type=2 srcuserid=3 more=0 chanid=2"])),
    Case("unknown_event", hostile_lines([b'frobnicate userid=3 what="ever" list=[1,2,3]'])),
    Case("ten_thousand_params", ten_thousand_params),
    Case("brackets_and_quotes", hostile_lines([
        b'messagedeliver type=2 srcuserid=3 content="\\"\\"\\"" more=0 chanid=2',
        b"messagedeliver type=2 srcuserid=3 content=[[[]]] more=0 chanid=2",
        b'messagedeliver type=2 srcuserid=[] content="[" more=0 chanid=2',
        b'messagedeliver type=2 srcuserid="" content="]" more=0 chanid=2',
        b'updateuser userid=3 nickname=[[ chanid="[]"',
        b'serverupdate usertimeout="[" motd=]]]',
        b'addchannel chanid=[ channel="\\"" parentid="""',
        b'"""" ]]]] [[[[ """"',
    ])),
    Case("thirty_digit_numbers", hostile_lines([
        b'messagedeliver type=2 srcuserid=123456789012345678901234567890 content="big" more=0',
        b"serverupdate usertimeout=999999999999999999999999999999",
        b"updateuser userid=123456789012345678901234567890 chanid=999999999999999999999999999999",
        b"removeuser userid=-123456789012345678901234567890 chanid=1",
    ])),
    Case("malformed_events", hostile_lines([
        b'error message="an error without its number"',
        b"begin",
        b"end",
        b"joined",
        b"left",
        b"kicked",
        b'accepted userid=77 nickname="someone else" usertype=2',
        b'serverupdate usertimeout="soon"',
        b'messagedeliver srcuserid=3 content="a message without its type" more=0 chanid=2',
        b"left chanid=1",
    ], r"ignored a malformed event: error without")),
    Case("texts_not_in_wire_form", hostile_lines([
        b'messagedeliver type=2 srcuserid=3 content="a"b" more=0 chanid=2',
        b'messagedeliver type=2 srcuserid=3 content="tail\\" more=0 chanid=2',
        b'loggedin userid=50 nickname="odd\\q" username="odd"',
        b'adduser userid=50 nickname="odd\\q" chanid=2',
        # Every reply to this one echoes a text that is not in wire form.
        b'messagedeliver type=2 srcuserid=50 content="x"y" more=0 chanid=2',
    ])),
    Case("a_million_channels", a_million_channels),
    Case("a_user_with_ever_new_keys", a_user_with_ever_new_keys),
    Case("no_pongs", no_pongs),
    Case("no_login_end", no_login_end),
    Case("peer_reads_nothing", peer_reads_nothing),
    Case("a_command_limit_of_two_billion", a_command_limit_of_two_billion),
    Case("ttcli_under_a_command_limit_of_two_billion", ttcli_under_a_command_limit_of_two_billion),
    Case("code_word_leaves_the_environment", code_word_leaves_the_environment),
    Case("a_server_that_stops_reading", a_server_that_stops_reading),
    Case("ignored_senders_are_told_ten_a_minute", ignored_senders_are_told_ten_a_minute),
]


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", help="the heckler program to run")
    parser.add_argument("--case", action="append", default=[], help="run only this case")
    parser.add_argument("--list", action="store_true", help="print the case names")
    args = parser.parse_args(argv)
    if args.list:
        print("\n".join(case.name for case in CASES))
        return 0
    if not args.binary:
        parser.error("--binary is required")
    chosen = [c for c in CASES if not args.case or c.name in args.case]
    unknown = set(args.case) - {c.name for c in CASES}
    if unknown:
        parser.error(f"unknown case(s): {', '.join(sorted(unknown))}")
    failed = 0
    for case in chosen:
        started = time.monotonic()
        try:
            case.run(args.binary)
            print(f"ok      {case.name} ({time.monotonic() - started:.1f} s)", flush=True)
        except (Failed, TimeoutError) as e:
            failed += 1
            print(f"FAILED  {case.name}: {e}", flush=True)
    print(f"{len(chosen) - failed} passed, {failed} failed")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
