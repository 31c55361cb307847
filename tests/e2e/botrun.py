"""Runs the heckler binary the way a person does, under a pseudo-terminal, or with piped
standard input the way a script does, and reads what it prints."""

from __future__ import annotations

import os
import pty
import re
import select
import subprocess
import termios
import threading
import time
from typing import Optional

from timescale import scaled  # noqa: F401  (tests take it from here)

EOF_KEY = b"\x04"  # ^D at the start of a line: end of input on a terminal

PROMPTS = ["address:", "port", "nickname for the bot.", "username", "password",
           "channel, eenter //c for clipboard."]


class Bot:
    """One run of the binary. With `tty`, standard input and output are a pseudo-terminal
    (echo on, as a person's terminal is) and answers are typed one at a time; otherwise
    `stdin` is fed through a pipe at once. Standard error is always a pipe of its own."""

    def __init__(self, binary: str, args=("--code-word", "word"), tty: bool = True,
                 stdin: Optional[bytes] = None, env: Optional[dict] = None):
        self._out = bytearray()
        self._err = bytearray()
        self._changed = threading.Condition()
        self._cursor = 0
        self._closed = 0  # streams read to their end
        self._released = False  # every descriptor closed, after the readers have stopped
        self.tty = tty
        environment = dict(os.environ if env is None else env)
        # ASan's leak check and friends report on standard error, which tests read exactly.
        environment.setdefault("ASAN_OPTIONS", "detect_leaks=1")
        # A byte in this pipe stops every reader, whether or not its stream has ended: a child
        # of the bot (a clipboard helper, say) may keep the terminal open after the bot is gone.
        self._stop_r, self._stop_w = os.pipe()
        self._master = -1
        self.proc: Optional[subprocess.Popen] = None
        try:
            if tty:
                self._master, slave = pty.openpty()
                try:
                    self.proc = subprocess.Popen([binary, *args], stdin=slave, stdout=slave,
                                                 stderr=subprocess.PIPE, env=environment,
                                                 start_new_session=True, close_fds=True)
                finally:
                    os.close(slave)
                out_source = self._master
            else:
                self.proc = subprocess.Popen([binary, *args], stdin=subprocess.PIPE,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                             env=environment, close_fds=True)
                out_source = self.proc.stdout.fileno()
        except BaseException:
            self._release()
            raise
        # The readers use the bare descriptors; the file objects around them stay untouched
        # until close() has stopped the readers.
        self._readers = [
            threading.Thread(target=self._pump, args=(out_source, self._out), daemon=True),
            threading.Thread(target=self._pump, args=(self.proc.stderr.fileno(), self._err),
                             daemon=True),
        ]
        for r in self._readers:
            r.start()
        if not tty:
            try:
                if stdin:
                    self.proc.stdin.write(stdin)
                self.proc.stdin.close()
            except BaseException:
                self.close()
                raise

    def _pump(self, fd: int, into: bytearray) -> None:
        """Reads `fd` until its end or a stop request; it reads only when poll() has said
        that `fd` is ready, so it never sits inside os.read() when it is told to stop."""
        poller = select.poll()
        poller.register(fd, select.POLLIN)
        poller.register(self._stop_r, select.POLLIN)
        while True:
            ready = {ready_fd for ready_fd, _ in poller.poll()}
            if self._stop_r in ready:
                return  # close() takes the descriptor back; what was not read is not needed
            if fd not in ready:
                continue
            try:
                data = os.read(fd, 65536)
            except OSError:  # EIO once the terminal's last writer has gone
                data = b""
            with self._changed:
                if data:
                    into.extend(data)
                else:
                    self._closed += 1
                self._changed.notify_all()
            if not data:
                return

    # ---- output ----

    @property
    def out(self) -> str:
        """Everything printed on standard output (and, on a terminal, echoed), with the
        terminal's CR LF turned back into LF."""
        with self._changed:
            text = bytes(self._out).decode("utf-8", "replace")
        return text.replace("\r\n", "\n") if self.tty else text

    @property
    def out_bytes(self) -> bytes:
        """Exactly the bytes printed on standard output so far."""
        with self._changed:
            return bytes(self._out)

    @property
    def err(self) -> str:
        with self._changed:
            return bytes(self._err).decode("utf-8", "replace")

    def expect(self, text: str, timeout: Optional[float] = None) -> None:
        """Waits until `text` appears on standard output after what the last expect() found,
        for `timeout` seconds at most (by default 5 s, scaled)."""
        deadline = time.monotonic() + (scaled(5.0) if timeout is None else timeout)
        with self._changed:
            while True:
                found = self.out.find(text, self._cursor)
                if found >= 0:
                    self._cursor = found + len(text)
                    return
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and self._closed >= 2):
                    raise AssertionError(f"{text!r} not printed; stdout: {self.out!r}; "
                                         f"stderr: {self.err!r}; status {self.proc.poll()}")
                self._changed.wait(min(left, 0.1))

    def expect_err(self, pattern: re.Pattern, count: int = 1,
                   timeout: Optional[float] = None) -> list:
        """Waits until `count` lines on standard error match `pattern` (searched in each
        whole line) and gives back the matches of all the lines that match so far; for
        `timeout` seconds at most (by default 5 s, scaled)."""
        deadline = time.monotonic() + (scaled(5.0) if timeout is None else timeout)
        with self._changed:
            while True:
                found = [m for m in map(pattern.search, self.err.splitlines(keepends=False))
                         if m is not None]
                if len(found) >= count:
                    return found
                left = deadline - time.monotonic()
                if left <= 0 or (self.proc.poll() is not None and self._closed >= 2):
                    raise AssertionError(f"fewer than {count} lines on stderr match "
                                         f"{pattern.pattern!r}; stderr: {self.err!r}; "
                                         f"stdout: {self.out[-2000:]!r}; "
                                         f"status {self.proc.poll()}")
                self._changed.wait(min(left, 0.1))

    def echoes(self) -> bool:
        """Whether the terminal echoes what is typed; it keeps its settings after the end."""
        return bool(termios.tcgetattr(self._master)[3] & termios.ECHO)

    # ---- input ----

    def type(self, answer: str) -> None:
        """Types one answer and the Enter key."""
        os.write(self._master, answer.encode() + b"\n")

    def answer(self, prompt: str, answer: str) -> None:
        """Waits for `prompt`, then types `answer`."""
        self.expect(prompt)
        self.type(answer)

    def end_input(self) -> None:
        os.write(self._master, EOF_KEY)

    # ---- end ----

    def wait(self, timeout: Optional[float] = None) -> int:
        """The exit status, within `timeout` seconds (by default 10 s, scaled); the streams
        are read to their end first, for 5 s (scaled) at most, as a child of the bot may
        keep them open."""
        if timeout is None:
            timeout = scaled(10.0)
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise AssertionError(f"still running after {timeout} s; stdout: {self.out!r}; "
                                 f"stderr: {self.err!r}")
        deadline = time.monotonic() + scaled(5.0)
        with self._changed:
            while self._closed < 2:
                left = deadline - time.monotonic()
                if left <= 0:
                    break
                self._changed.wait(left)
        return status

    def kill(self) -> None:
        if self.proc is not None and self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def close(self) -> None:
        """Kills the bot, stops its readers and then closes what they read. A reader that
        does not stop is an error, and its descriptors stay open: closed, their numbers would
        go to the next bot's streams, and the reader would take that bot's output."""
        if self._released:
            return
        self.kill()
        try:
            os.write(self._stop_w, b"\0")
        except OSError:
            pass  # a byte is there already: the pipe cannot be full otherwise
        ceiling = scaled(5.0)
        deadline = time.monotonic() + ceiling
        for reader in self._readers:
            reader.join(max(0.0, deadline - time.monotonic()))
        if any(reader.is_alive() for reader in self._readers):
            raise AssertionError(f"a reader of the bot did not stop within {ceiling} s")
        self._release()

    def _release(self) -> None:
        """Closes every descriptor; only once no reader uses them."""
        self._released = True
        if self._master >= 0:
            os.close(self._master)
            self._master = -1
        if self.proc is not None:
            for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
                if stream is not None and not stream.closed:
                    stream.close()
        for fd in (self._stop_r, self._stop_w):
            os.close(fd)

    def __enter__(self) -> "Bot":
        return self

    def __exit__(self, *exc) -> None:
        self.close()


def dialogue(bot: Bot, port: int, nickname: str = "heckbot", username: str = "bot",
             password: str = "botpass", channel: str = "/Lobby/", address: str = "127.0.0.1",
             port_answer: Optional[str] = None) -> None:
    """Answers the six prompts in order on a terminal."""
    bot.answer("address:", address)
    bot.answer("port", port_answer if port_answer is not None else str(port))
    bot.answer("nickname for the bot.", nickname)
    bot.answer("username", username)
    bot.answer("password", password)
    bot.answer("channel, eenter //c for clipboard.", channel)


def piped_answers(port: int, nickname: str = "heckbot", username: str = "bot",
                  password: str = "botpass", channel: str = "/Lobby/") -> bytes:
    return "\n".join(["127.0.0.1", str(port), nickname, username, password, channel, ""]).encode()
