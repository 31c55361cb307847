#!/usr/bin/env python3
"""The harness's own rule: no reader outlives what it reads. Many runs of the real binary are
started and closed in a row, on a terminal and on pipes, while other threads read descriptors of
their own; each run is given an address of its own, and its output must hold that address and
no other run's. A reader still at work on a closed descriptor reads whatever the next run is
given under the same number, so its output would turn up in the wrong run, or not at all.

    python3 tests/e2e/botrun_test.py build/bin/heckler
"""

import os
import re
import socket
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

from botrun import Bot  # noqa: E402
from cases import run_cases  # noqa: E402
from timescale import scaled  # noqa: E402

RUNS = 60  # of each kind; a few seconds in all
ADDRESS = re.compile(r"127\.7\.\d+\.\d+")
WAIT = scaled(5.0)


def address_of(run: int) -> str:
    return f"127.7.{run // 200}.{run % 200 + 1}"


class Readers:
    """Threads that read pipes of their own all the while, as other readers in the same
    process do; each checks that it reads exactly what is written to its pipe."""

    def __init__(self, count: int = 2):
        self._stop = threading.Event()
        self.errors: list[str] = []
        self._threads = []
        for n in range(count):
            r, w = os.pipe()
            self._threads += [threading.Thread(target=self._write, args=(w,), daemon=True),
                              threading.Thread(target=self._read, args=(r, n), daemon=True)]
        for thread in self._threads:
            thread.start()

    def _write(self, fd: int) -> None:
        counter = 0
        try:
            while not self._stop.is_set():
                os.write(fd, counter.to_bytes(4, "big"))
                counter += 1
        finally:
            os.close(fd)

    def _read(self, fd: int, n: int) -> None:
        expected, pending = 0, b""
        try:
            while True:
                data = os.read(fd, 64)
                if not data:
                    return
                pending += data
                while len(pending) >= 4:
                    got, pending = int.from_bytes(pending[:4], "big"), pending[4:]
                    if got != expected:
                        self.errors.append(f"reader {n} read {got}, not {expected}")
                        return
                    expected += 1
        finally:
            os.close(fd)

    def stop(self) -> None:
        self._stop.set()
        for thread in self._threads:
            thread.join(WAIT)


class ReadersTest(unittest.TestCase):
    binary = ""

    def setUp(self):
        # Threads switch far more often than usual, so that a reader is caught anywhere in its
        # loop when its run is closed.
        self.addCleanup(sys.setswitchinterval, sys.getswitchinterval())
        sys.setswitchinterval(1e-5)
        self.readers = Readers()
        self.addCleanup(self.readers.stop)

    def assert_own_output(self, runs: list, what) -> None:
        """Every run's output is that of a run given its own address (`what` of it) and names
        no other address."""
        problems = []
        for address, bot, failure in runs:
            if failure:
                problems.append(f"{address}: {failure}")
            out, err = bot.out, bot.err
            expected = what(address)
            if not expected.startswith(out) and not out.startswith(expected):
                problems.append(f"{address}: stdout {out!r}, not {expected!r}")
            foreign = set(ADDRESS.findall(out + err)) - {address}
            if foreign:
                problems.append(f"{address}: output of {sorted(foreign)} in stdout {out!r}, "
                                f"stderr {err!r}")
        self.assertEqual(problems, [], f"{len(problems)} of {len(runs)} runs")
        self.assertEqual(self.readers.errors, [])

    def test_runs_on_a_terminal_see_only_their_own_output(self):
        runs = []
        for run in range(RUNS):
            address = address_of(run)
            bot = Bot(self.binary)
            failure = ""
            try:
                bot.expect("address:", WAIT)
                bot.type(address)
                if run % 2:
                    bot.expect("port", WAIT)  # closed at rest; the others, while it echoes
            except AssertionError as e:
                failure = str(e)
            finally:
                bot.close()
            runs.append((address, bot, failure))
        self.assert_own_output(runs, lambda address: f"address:{address}\nport")

    def test_piped_runs_see_only_their_own_output(self):
        # Bound and not listening: a connection to this port is refused at once.
        refusing = socket.socket()
        self.addCleanup(refusing.close)
        refusing.bind(("0.0.0.0", 0))
        port = refusing.getsockname()[1]
        runs = []
        for run in range(RUNS):
            address = address_of(run)
            bot = Bot(self.binary, tty=False, stdin=f"{address}\n{port}\n".encode())
            failure = ""
            try:
                bot.expect("address:", WAIT)
                if run % 2:
                    self.assertEqual(bot.wait(WAIT), 1)
                    bot.expect_err(re.compile(f"^heckler: cannot connect to {re.escape(address)} "
                                              f"port {port}: "), timeout=WAIT)
            except AssertionError as e:
                failure = str(e)
            finally:
                bot.close()
            runs.append((address, bot, failure))
        self.assert_own_output(runs, lambda address: "address:portconnecting\n")

    def test_close_stops_a_reader_that_sees_no_end(self):
        """A child of the run keeps the terminal open after the run has been killed, as a
        clipboard helper may: its readers see no end of their streams, and close() must
        still stop them before it closes what they read."""
        before = threading.active_count()
        bot = Bot("/bin/sh", args=("-c", "sleep 5 & echo address:; exec sleep 5"))
        bot.expect("address:", WAIT)
        started = time.monotonic()
        bot.close()
        self.assertLess(time.monotonic() - started, WAIT)
        self.assertEqual(threading.active_count(), before, "a reader outlived its run")


if __name__ == "__main__":
    sys.exit(run_cases(ReadersTest))
