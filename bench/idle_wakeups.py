#!/usr/bin/env python3
"""How often an echo example wakes while it idles: it logs in to the scripted server, joins a
channel, and then nothing happens for SECONDS; the context switches of the process (from
/proc/PID/status) and the pings that the server received over that time are counted. A loop
that waits only for what the client asks for wakes about twice per ping (the ping's timer, then
the pong), plus a few switches that the kernel makes on its own.

    bench/idle_wakeups.py build/bin/example_echo_asio [--seconds 30] [--usertimeout 60]
"""

import argparse
import os
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))

from ttpeer import Peer  # noqa: E402


def context_switches(pid: int) -> int:
    total = 0
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(("voluntary_ctxt_switches", "nonvoluntary_ctxt_switches")):
                total += int(line.split()[1])
    return total


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.strip().split("\n")[0])
    parser.add_argument("binary", help="example_echo_asio or example_echo_poll")
    parser.add_argument("--seconds", type=float, default=30.0)
    parser.add_argument("--usertimeout", type=int, default=60)
    args = parser.parse_args()
    with Peer(usertimeout=args.usertimeout) as peer:
        env = {**os.environ, "TT_PASSWORD": "botpass"}
        bot = subprocess.Popen([args.binary, "127.0.0.1", str(peer.port), "bot", "idle",
                                "/Lobby/"], env=env, stdout=subprocess.DEVNULL)
        try:
            peer.wait_for(lambda line: line.startswith("join "))
            time.sleep(0.5)  # the join's reply has been read
            pings, switches = peer.count("ping"), context_switches(bot.pid)
            time.sleep(args.seconds)
            pings = peer.count("ping") - pings
            switches = context_switches(bot.pid) - switches
        finally:
            bot.terminate()
            bot.wait()
    print(f"{os.path.basename(args.binary)}: usertimeout {args.usertimeout} s, "
          f"{args.seconds:g} s idle: {switches} context switches, {pings} pings, "
          f"{switches / args.seconds:.2f} wake-ups/s")
    return 0


if __name__ == "__main__":
    sys.exit(main())
