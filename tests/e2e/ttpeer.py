#!/usr/bin/env python3
"""A scripted TeamTalk 5 server for tests: it speaks the TCP text protocol the way a real
server does (parameter order, escapes, the lines around a login, what it echoes and refuses),
listens on loopback only, and records every line that its clients send.

Use it from a test:

    with Peer(accounts={"bot": "botpass"}, channels=["/", "/Lobby/"],
              users=[User(3, "alice", chanid=2)]) as peer:
        ... start a client against 127.0.0.1 and peer.port ...
        peer.wait_for(lambda line: line.startswith("join "))
        peer.deliver(3, "hello")            # alice says hello in her channel
        peer.logout()                       # log the client out

or by hand: `python3 tests/e2e/ttpeer.py --port 10333`, then type `alice: hello` to make
alice speak, `!<line>` to send a raw line, `logout` to log the client out, `kick` or
`kickoff` to have the administrator kick it out of its channel or off the server, `move
CHANNEL` to have it moved, `remove CHANNEL` to remove a channel (CHANNEL: an id or a path),
`usertimeout N` to change the user time-out; `--cmdflood 3,1000` sets a command limit;
`--tls CERT KEY` makes it an encrypted server, with that certificate and key (PEM files).

Its clients may send every client command (see COMMANDS): login and logout (the connection
stays open), join, leave, changenick, changestatus, message (types 1 to 4), makechannel,
updatechannel, removechannel, op, kick, moveuser, subscribe, unsubscribe, ban, unban, listbans,
listaccounts, newaccount, delaccount, querystats, updateserver and saveconfig. Each is answered
as tests/support/commands.transcript shows: inside begin/end for a command with an id, with
the events that it causes for its sender inside that frame and the same events to the other
sessions outside any frame; what a session may see (addresses, channel passwords) depends on
whether it is an administrator. How a test sets up accounts and rights: see Peer.

Texts are kept in wire form throughout (a double quote as \\", a backslash as \\\\), exactly as
a server stores and echoes them. Python 3 standard library only.
"""

from __future__ import annotations

import argparse
import collections
import dataclasses
import os
import re
import selectors
import socket
import ssl
import struct
import sys
import threading
import time
from typing import Callable, Iterable, Optional

from timescale import scaled

LOOPBACK = "127.0.0.1"

# TT_PEER_SOCKET_BUFFER=<bytes> in the environment sets SO_RCVBUF and SO_SNDBUF of every peer
# socket (the C++ scripted peer reads it too), so that a test run shows that nothing depends on
# how much the system buffers.
SOCKET_BUFFER_VARIABLE = "TT_PEER_SOCKET_BUFFER"


def socket_buffer_from_environment() -> int:
    """The buffer size in bytes that TT_PEER_SOCKET_BUFFER asks for; 0, where it is unset or
    0, stands for the system's sizes."""
    text = os.environ.get(SOCKET_BUFFER_VARIABLE, "")
    if not text:
        return 0
    if not (text.isascii() and text.isdigit()):
        raise ValueError(f"{SOCKET_BUFFER_VARIABLE} is no number of bytes: {text!r}")
    return int(text)

# Error codes and texts as the real server sends them.
ERR_UNKNOWN_COMMAND = (1001, "Command not recognized")
ERR_MISSING_PARAMETER = (1002, "Command is missing a parameter")
ERR_UNKNOWN_AUDIOCODEC = (1004, "Audio codec not supported")
ERR_INCORRECT_CHANNEL_PASSWORD = (2001, "Incorrect channel password")
ERR_INVALID_ACCOUNT = (2002, "Invalid user account")
ERR_SERVER_BANNED = (2005, "Banned from server")
ERR_NOT_AUTHORIZED = (2006, "Command not authorized")
ERR_CHANNEL_BANNED = (2015, "Banned from channel")
ERR_NOT_LOGGEDIN = (3000, "Not logged in")
ERR_ALREADY_LOGGEDIN = (3001, "Already logged in")
ERR_NOT_IN_CHANNEL = (3002, "Not in channel")
ERR_CHANNEL_EXISTS = (3004, "Channel already exists")
ERR_CHANNEL_NOT_FOUND = (3005, "Channel not found")
ERR_USER_NOT_FOUND = (3006, "User not found")
ERR_BAN_NOT_FOUND = (3007, "Ban not found")
ERR_ACCOUNT_NOT_FOUND = (3010, "Account not found")
ERR_MAX_DISKUSAGE_EXCEEDED = (2008, "Maximum disk usage exceeded")
ERR_FILETRANSFER_NOT_FOUND = (3008, "File transfer not found")
ERR_OPEN_FILE_FAILED = (3009, "Server failed to create file")
ERR_FILE_NOT_FOUND = (3011, "File not found")
ERR_FILE_ALREADY_EXISTS = (3012, "File already exists")
ERR_FILESHARING_OFF = (3013, "File sharing is disabled")
ERR_MAX_TRANSFERS = (2016, "Maximum number of file transfers exceeded")
MAX_PENDING_TRANSFERS = 100  # registrations that one user may have pending
ERR_FLOOD = (2014, "Commands are issued too fast. Flood protection.")

# Account types and the rights that the server gives each by default.
USERTYPE_DEFAULT = 1
USERTYPE_ADMIN = 2
DEFAULT_USER_RIGHTS = 12842503
ADMIN_RIGHTS = 15990783
# The rights that the peer checks for an ordinary user; an administrator has every right.
RIGHT_MODIFY_CHANNELS = 0x8
RIGHT_BROADCAST = 0x10
RIGHT_KICK_USERS = 0x20
RIGHT_BAN_USERS = 0x40
RIGHT_MOVE_USERS = 0x80
RIGHT_UPDATE_SERVERPROPERTIES = 0x800
RIGHT_UPLOAD_FILES = 0x200
RIGHT_DOWNLOAD_FILES = 0x400
RIGHT_ADMIN = -1  # a right that only administrators have (the accounts, the statistics)

# Ban types: bits that combine.
BAN_CHANNEL = 0x1
BAN_IPADDR = 0x2
BAN_USERNAME = 0x4

# What a user subscribes from another (sublocal) by default, and from itself; bit 0 is the
# other's user texts (type 1), bit 1 channel texts, bit 2 broadcasts, bit 3 custom messages.
SUBSCRIBE_OTHERS = 383
SUBSCRIBE_SELF = 271

# The times that the peer gives where the server gives a date: account changes and bans.
MODIFIED_TIME = 1797307860
BAN_TIME = 1797374640
ROOT_CODEC = "[3,48000,1,2048,10,1,0,32000,1,0,1920,1]"
USERS_VARIABLE = ("%%users%%", "%1%")  # motdraw variable and how motd shows it

# The most bytes of plain text that a server delivers in one text, message content included:
# it cuts longer ones.
MAX_TEXT_BYTES = 511

SERVER_PROPS = (
    'servername="tt5test" maxusers=1000 maxiplogins=0 logindelay=0 usertimeout={timeout} '
    'motd="Welcome to the loopback test server" voicetxlimit=0 videotxlimit=0 '
    "mediafiletxlimit=0 desktoptxlimit=0 totaltxlimit=0 logevents=134217727 "
    'version="5.23.0.5202"'
)


@dataclasses.dataclass
class Account:
    """An account that may log in: an ordinary user (usertype 1) or an administrator (2), with
    the rights of its type unless `userrights` says otherwise."""

    password: str
    usertype: int = USERTYPE_DEFAULT
    userrights: Optional[int] = None
    note: str = ""
    initchan: str = ""

    @property
    def rights(self) -> int:
        if self.userrights is not None:
            return self.userrights
        return ADMIN_RIGHTS if self.usertype == USERTYPE_ADMIN else DEFAULT_USER_RIGHTS


def default_accounts() -> dict[str, Account]:
    """The accounts of a peer that is given none: the bot and an administrator."""
    return {"bot": Account("botpass"), "admin": Account("admin", USERTYPE_ADMIN)}


@dataclasses.dataclass
class Ban:
    type: int
    ipaddr: str = ""
    channel: str = ""  # the channel's path for a channel ban
    nickname: str = ""
    username: str = ""
    owner: str = ""

    def line(self) -> str:
        return (f"userbanned type={self.type} ipaddr={quote(self.ipaddr)} "
                f"channel={quote(self.channel)} nickname={quote(self.nickname)} "
                f"username={quote(self.username)} bantime={BAN_TIME} owner={quote(self.owner)}")


# ---- line codec (wire form in, wire form out) ----


def split_quoted(text: str) -> list[str]:
    """Splits at every space outside double quotes: a double quote opens or closes a text, and
    a backslash escapes the character after it, so in `\\"` the backslash is escaped and the
    quote closes. Keeps empty tokens, like a real server's tokeniser."""
    tokens, start, quoted, escaped = [], 0, False, False
    for i, c in enumerate(text):
        if escaped:
            escaped = False
        elif c == "\\":
            escaped = True
        elif c == '"':
            quoted = not quoted
        elif c == " " and not quoted:
            tokens.append(text[start:i])
            start = i + 1
    tokens.append(text[start:])
    return tokens


def parse_line(line: str) -> tuple[str, dict[str, object]]:
    """The command word and its parameters: all-digit values as int, quoted texts without
    their quotes (escapes kept), lists as lists of raw items, anything else as raw text."""
    tokens = split_quoted(line.strip("\r\n"))
    params: dict[str, object] = {}
    for token in tokens[1:]:
        key, _, raw = token.partition("=")
        if raw.isdigit() and raw.isascii():
            params[key] = int(raw)
        elif len(raw) >= 2 and raw[0] == '"' and raw[-1] == '"':
            params[key] = raw[1:-1]
        elif raw.startswith("[") and raw.endswith("]"):
            params[key] = [int(x) if x.isdigit() else x for x in raw.strip("[]").split(",") if x]
        else:
            params[key] = raw
    return tokens[0], params


def quote(value: object) -> str:
    """Writes a text as the server does: in double quotes, as held (wire form), even where it
    is all digits (and so was parsed as an int)."""
    return f'"{value}"'


def cut_text(wire: str) -> str:
    """A text in wire form (escapes kept, no quotes) as a server delivers it: cut to
    MAX_TEXT_BYTES bytes of plain text (an escape pair is one byte) at a UTF-8 character
    boundary, and still in wire form."""
    data = wire.encode("utf-8", "surrogateescape")
    starts, at = [], 0  # where each byte of plain text starts on the wire
    while at < len(data) and len(starts) <= MAX_TEXT_BYTES:
        starts.append(at)
        at += 2 if data[at] == 0x5C and at + 1 < len(data) else 1
    if len(starts) <= MAX_TEXT_BYTES:
        return wire
    # The byte at starts[MAX_TEXT_BYTES] goes, and so does the rest of a character that it
    # would cut, back to the character's first byte.
    keep = MAX_TEXT_BYTES
    while keep > 0 and data[starts[keep]] & 0xC0 == 0x80:
        keep -= 1
    return data[:starts[keep]].decode("utf-8", "surrogateescape")


@dataclasses.dataclass
class User:
    """A user on the server: one that the test speaks for, or a session's own."""

    userid: int
    nickname: str
    username: str = ""
    chanid: Optional[int] = None
    usertype: int = USERTYPE_DEFAULT
    statusmode: int = 0
    statusmsg: str = ""

    def props(self, with_ip: bool = False) -> str:
        ip = ' ipaddr="127.0.0.1"' if with_ip else ""
        return (f"userid={self.userid} nickname={quote(self.nickname)} "
                f"username={quote(self.username or self.nickname)}{ip}")

    def fields(self, with_ip: bool, sub: tuple[int, int], in_channel: bool) -> str:
        """The user as `loggedin` and `adduser` show it: the address to itself and to
        administrators only, the status message only where there is one, and the viewer's
        subscriptions of it (sublocal) and its of the viewer (subpeer)."""
        chan = f" chanid={self.chanid}" if in_channel else ""
        status = f" statusmsg={quote(self.statusmsg)}" if self.statusmsg else ""
        return (f"{self.props(with_ip)}{chan} statusmode={self.statusmode}{status} "
                f'version="1.0" packetprotocol=0 usertype={self.usertype} sublocal={sub[0]} '
                f'subpeer={sub[1]} userdata=0 clientname="probe"')

    def loggedin_line(self, with_ip: bool = False) -> str:
        """As the user itself (`with_ip`) or another ordinary user sees it log in."""
        return "loggedin " + self.fields(with_ip, _default_sub(with_ip), False)

    def adduser_line(self, with_ip: bool = False) -> str:
        """As the user itself (`with_ip`) or another ordinary user sees it join."""
        return "adduser " + self.fields(with_ip, _default_sub(with_ip), True)

    def updateuser_line(self, sub: tuple[int, int]) -> str:
        return (f"updateuser userid={self.userid} nickname={quote(self.nickname)} "
                f"statusmode={self.statusmode} statusmsg={quote(self.statusmsg)} "
                f"sublocal={sub[0]} subpeer={sub[1]}")


def _default_sub(own: bool) -> tuple[int, int]:
    return (SUBSCRIBE_SELF, SUBSCRIBE_SELF) if own else (SUBSCRIBE_OTHERS, SUBSCRIBE_OTHERS)


@dataclasses.dataclass
class Channel:
    chanid: int
    path: str  # wire form, "/" for the root
    parentid: int = 0
    name: Optional[str] = None  # shown in addchannel only where set, as for a made channel
    topic: str = ""
    password: str = ""
    oppassword: str = ""
    maxusers: int = 1000
    type: int = 1  # bit 0: permanent; a temporary channel goes with its last user
    audiocodec: str = ROOT_CODEC
    operators: list[int] = dataclasses.field(default_factory=list)

    @property
    def shown_name(self) -> str:
        return self.name if self.name is not None else self.path.strip("/").rpartition("/")[2]

    def _tail(self) -> str:
        return (f"diskquota=0 maxusers={self.maxusers} type={self.type} userdata=0 "
                f"audiocodec={self.audiocodec} audiocfg=[0,0] voicetot=0 mediafiletot=0")

    def addchannel_line(self) -> str:
        name = f" name={quote(self.name)}" if self.name is not None else ""
        topic = f" topic={quote(self.topic)}" if self.topic else ""
        return (f"addchannel channel={quote(self.path)} chanid={self.chanid} "
                f"parentid={self.parentid}{name} protected={int(bool(self.password))}{topic} "
                + self._tail())

    def updatechannel_line(self, privileged: bool) -> str:
        """As everyone sees a change; the passwords only to administrators and operators."""
        secret = (f" password={quote(self.password)} oppassword={quote(self.oppassword)}"
                  if privileged else "")
        operators = ",".join(str(o) for o in self.operators)
        return (f"updatechannel chanid={self.chanid} name={quote(self.shown_name)}{secret} "
                f"protected={int(bool(self.password))} topic={quote(self.topic)} "
                f"operators=[{operators}] " + self._tail())


class _Piece:
    """One piece of what a session sends: bytes, or the end of the connection ("close" or
    "reset") once all before it has been written."""

    __slots__ = ("data", "sent", "pause", "due", "end", "done")

    def __init__(self, data: bytes = b"", pause: float = 0.0, end: Optional[str] = None):
        self.data = memoryview(data)
        self.sent = 0
        self.pause = pause  # seconds between the piece before and this one
        self.due: Optional[float] = None  # when its first byte may go, once it is next
        self.end = end
        self.done: Optional[threading.Event] = None  # set once written or dropped


class _Switch(threading.Event):
    """An Event whose every change wakes the peer's serving thread."""

    def __init__(self, on_change: Callable[[], None]):
        super().__init__()
        self._on_change = on_change

    def set(self) -> None:
        super().set()
        self._on_change()

    def clear(self) -> None:
        super().clear()
        self._on_change()


class Session:
    """One client connection: its socket, its account once logged in, and its user.

    What the session sends waits in its outbox until the socket takes it: the peer's one
    serving thread writes it whenever the socket is writable and reads all the while, so a
    client that reads nothing never keeps the peer from reading what that client sends."""

    def __init__(self, peer: "Peer", sock: socket.socket, userid: int):
        self.peer = peer
        self.sock = sock
        self.user = User(userid, "")
        self.logged_in = False
        self.received: list[str] = []
        # The server's time-out clock for this client: reset by a handled ping only.
        self.last_ping = time.monotonic()
        self.recent: collections.deque[float] = collections.deque()  # within the command limit
        self.flood_refusals = 0
        self._outbox: collections.deque[_Piece] = collections.deque()
        self._out_lock = threading.Lock()
        self._inbox = b""
        # Held while a received line is recorded and answered, and while the test makes the
        # server speak: a line that the test has seen arrive is answered before anything
        # the test sends next.
        self.turn = threading.RLock()
        self.closed = False
        # Cleared, the session stops reading what its client sends (its buffers fill up);
        # writing goes on.
        self.reading = _Switch(peer._wake)
        self.reading.set()
        # An encrypted session: its handshake runs first, and until it is over nothing is read
        # or written but the handshake's own bytes, which it waits for as `tls_wants` says.
        self.tls = isinstance(sock, ssl.SSLSocket)
        self.handshaking = self.tls
        self.tls_wants = selectors.EVENT_READ
        # A data connection that receives an upload: the transfer, and the bytes so far.
        self.upload: Optional[dict] = None
        self.upload_data = b""
        # A data connection that serves a download, until the client asks for the bytes.
        self.download: Optional[dict] = None

    def send(self, *lines: str) -> None:
        """Queues lines, each with CR LF, after everything queued before."""
        data = "".join(line + "\r\n" for line in lines).encode("utf-8", "surrogateescape")
        self._queue(_Piece(data))

    def close(self) -> None:
        """Closes the connection (FIN) once what was queued before has been written."""
        self._queue(_Piece(end="close"))

    def reset(self) -> None:
        """Drops the connection with a TCP reset instead of an orderly close, once what was
        queued before has been written."""
        self._queue(_Piece(end="reset"))

    def send_raw(self, data: bytes, chunk: Optional[int] = None, pause: float = 0.0) -> None:
        """Sends bytes as they are, no line end added; with `chunk`, that many bytes per
        write with `pause` seconds between writes, so the client reads them piecemeal. No
        other line (a pong, say) is sent in between, as a real server writes lines whole.
        Waits until the bytes are written or the connection has ended."""
        step = chunk or len(data) or 1
        pieces = [_Piece(data[at:at + step], pause if at else 0.0)
                  for at in range(0, len(data), step)]
        if not pieces:
            return
        done = pieces[-1].done = threading.Event()
        with self.turn:
            self._queue(*pieces)
        if not self.peer._on_serving_thread():
            done.wait()

    def _queue(self, *pieces: _Piece) -> None:
        with self._out_lock:
            if not self.closed:
                self._outbox.extend(pieces)
                pieces = ()
        for piece in pieces:  # the connection has ended: nothing more goes out
            if piece.done is not None:
                piece.done.set()
        self.peer._wake()

    # ---- on the serving thread ----

    def _wants(self, now: float) -> tuple[bool, Optional[float]]:
        """Whether the next piece waits for the socket to be writable, and until when a
        paused piece waits."""
        with self._out_lock:
            piece = self._outbox[0] if self._outbox and not self.closed else None
        if piece is None or self.handshaking:
            return False, None
        if piece.due is not None and now < piece.due:
            return False, piece.due
        return True, None

    def _write(self) -> None:
        """Writes what the socket takes, in order, and carries out a queued end."""
        while not self.handshaking:
            with self._out_lock:
                if self.closed or not self._outbox:
                    return
                piece = self._outbox[0]
            if piece.end is not None:
                self.peer._end(self, reset=piece.end == "reset")
                return
            now = time.monotonic()
            if piece.due is None:
                piece.due = now + piece.pause
            if now < piece.due:
                return
            while piece.sent < len(piece.data):
                try:
                    # A TLS write that must wait is retried with the same bytes, as TLS wants.
                    piece.sent += self.sock.send(piece.data[piece.sent:])
                except (BlockingIOError, InterruptedError, ssl.SSLWantWriteError,
                        ssl.SSLWantReadError):
                    return
                except OSError:  # the client is gone
                    self.peer._end(self)
                    return
            with self._out_lock:
                self._outbox.popleft()
            if piece.done is not None:
                piece.done.set()

    def _drop_outbox(self) -> None:
        with self._out_lock:
            self.closed = True
            pieces, self._outbox = self._outbox, collections.deque()
        for piece in pieces:
            if piece.done is not None:
                piece.done.set()


Handler = Callable[["Session", dict, str], Optional[Iterable[str]]]


class Unframed(list):
    """Lines a handler gives back to be sent without begin and end around them."""


class Peer:
    """The scripted server. Listens on 127.0.0.1 port 0 (or the given port) from start()
    until close(); every connection gets the welcome line, and one thread serves them all.

    Options that script faults:
      welcome:      the welcome line, or None to send nothing at all (the client times out)
      max_nickname: cut login nicknames to this many characters, as a real server does
      handlers:     {command: fn(session, params, raw_line) -> lines or None}; a handler that
                    gives back None falls through to the normal behaviour
      usertimeout:  the value announced in the welcome and in serverupdate
      pong:         False leaves every ping unanswered
      after_welcome: fn(session) run right after the welcome line, e.g. to close at once
      socket_buffer: SO_RCVBUF and SO_SNDBUF of its sockets in bytes, 0 for the system's
                    sizes; by default TT_PEER_SOCKET_BUFFER from the environment, if set

    Accounts and rights: `accounts` maps a user name to an Account (its password, its type:
    USERTYPE_DEFAULT or USERTYPE_ADMIN, and optionally its rights, by default those of its
    type) or to a bare password for an ordinary user; without it the peer has
    default_accounts(), "bot" (password "botpass") and the administrator "admin" (password
    "admin"). `admins` makes more of the named accounts administrators. An administrator may
    do everything; an ordinary user is refused with error 2006 where its rights lack what a
    command needs (see COMMANDS), and the accounts, bans and statistics are for
    administrators only. A client's newaccount, delaccount, ban and unban change
    `accounts` and `bans` as they would on a server: a ban on a user name refuses that
    account's login with error 2005, one on an address (type 2, as a ban by user id makes)
    refuses the logins of every account from it that is no administrator's.

    Options that enforce a real server's rules:
      cmdflood:     (commands, milliseconds), the accounts' command limit, sent in `accepted`:
                    from the login on, a command (pings included) that would be more than
                    `commands` within `milliseconds` is refused with error 2014 and lost, as
                    a server does; refused ones do not count toward the limit. None: no limit.
      flood_slack:  seconds by which a command may come too early and still pass the command
                    limit: how late this peer, on a loaded machine, may read a line that came
                    in time. 0, the default, is the server's own exact rule.
      drop_silent:  close a client that has sent no ping for `usertimeout` seconds, as a
                    server does: only a ping that the command limit lets through keeps a
                    client, logged in or not, connected
      admins:       more accounts that log in as administrators (usertype 2)
      tls:          (certificate file, key file), PEM: an encrypted server, which speaks the
                    same lines inside a TLS session (TLS 1.2 at least) that starts as soon as
                    the connection is open; the welcome is the first line inside it. A failed
                    handshake ends that connection only, and its reason joins `tls_failures`

    Texts that the peer delivers are cut to MAX_TEXT_BYTES bytes as a server cuts them.

    A handler may give back Unframed(lines) to answer a command that carries an id without
    the begin and end lines around it.
    """

    def __init__(self, accounts: Optional[dict[str, str]] = None,
                 channels: Iterable[str] = ("/", "/Lobby/"), users: Iterable[User] = (),
                 welcome: Optional[str] = "", usertimeout: int = 60,
                 max_nickname: Optional[int] = None, handlers: Optional[dict[str, Handler]] = None,
                 port: int = 0, admins: Iterable[str] = (), pong: bool = True,
                 after_welcome: Optional[Callable[["Session"], None]] = None,
                 socket_buffer: Optional[int] = None,
                 cmdflood: Optional[tuple[int, int]] = None, flood_slack: float = 0.0,
                 drop_silent: bool = True,
                 tls: Optional[tuple[str, str]] = None):
        given = default_accounts() if accounts is None else accounts
        self.accounts: dict[str, Account] = {
            name: a if isinstance(a, Account) else Account(str(a)) for name, a in given.items()}
        for name in admins:
            if name in self.accounts:
                self.accounts[name].usertype = USERTYPE_ADMIN
        self.bans: list[Ban] = []
        # (a, b): what user a subscribes from user b, where it is not the default.
        self.subscriptions: dict[tuple[int, int], int] = {}
        self.servername = "tt5test"
        self.motdraw = "Welcome to the loopback test server"
        self.maxusers = 1000
        self.started = time.monotonic()
        self.users_served = 0  # logins so far
        self.users_peak = 0  # the most sessions logged in at once
        self.channels = [Channel(i + 1, path, 0 if i == 0 else 1) for i, path in enumerate(channels)]
        self.users: list[User] = list(users)
        self.welcome = welcome
        self.usertimeout = usertimeout
        self.max_nickname = max_nickname
        self.handlers = dict(handlers or {})
        self.pong = pong
        self.after_welcome = after_welcome
        self.cmdflood = cmdflood
        self.flood_slack = flood_slack
        self.drop_silent = drop_silent
        self.flood_refusals = 0  # commands refused for the command limit, over all sessions
        self.tls_failures: list[str] = []  # why each failed TLS handshake failed
        self._tls: Optional[ssl.SSLContext] = None
        if tls is not None:
            self._tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            self._tls.minimum_version = ssl.TLSVersion.TLSv1_2
            self._tls.load_cert_chain(*tls)
        self.sessions: list[Session] = []
        # Channel files: dicts of name (wire form), size, fileid, owner, chanid, data. A
        # connection that is no client's carries one registered transfer's bytes.
        self.files: list[dict] = []
        self.disk_quota = 1 << 40
        self.file_sharing = True  # False: error 3013, as without a files-root
        self._transfers: dict[int, dict] = {}
        self._next_transfer = 1
        self._next_file = 1
        self._next_userid = max([u.userid for u in self.users], default=1) + 1
        self._lock = threading.RLock()
        self._changed = threading.Condition(self._lock)
        self._log: list[tuple[int, str]] = []  # (userid of the session, line) for every received line
        self._listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        buffer = socket_buffer_from_environment() if socket_buffer is None else socket_buffer
        if buffer > 0:
            # Set before listen(): accepted sockets inherit both sizes.
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, buffer)
            self._listener.setsockopt(socket.SOL_SOCKET, socket.SO_SNDBUF, buffer)
        self._listener.bind((LOOPBACK, port))
        self.port: int = self._listener.getsockname()[1]
        self._wake_r, self._wake_w = socket.socketpair()
        self._wake_r.setblocking(False)
        self._wake_w.setblocking(False)
        # Held while any thread writes to _wake_w and while close() closes it, so that no
        # write goes to a number that another descriptor has taken since.
        self._wake_lock = threading.Lock()
        self._selector = selectors.DefaultSelector()
        self._watched: dict[Session, int] = {}  # the sessions whose sockets the selector watches
        self._thread: Optional[threading.Thread] = None
        self._sender: Optional[Session] = None  # whose command is being answered
        self._stopping = False
        self._closed = False

    # ---- life ----

    def start(self) -> "Peer":
        self._listener.listen(8)
        self._listener.setblocking(False)
        self._thread = threading.Thread(target=self._serve, daemon=True)
        self._thread.start()
        return self

    def close(self) -> None:
        """Ends every connection at once, whatever is still queued, and stops listening.
        The serving thread closes what it uses, and close() waits for it to end; a thread
        that does not end in time (a handler that never returns) is an error, and what it
        uses stays open."""
        if self._closed:
            return
        self._stopping = True
        self._wake()
        if self._thread is not None:
            ceiling = scaled(5.0)
            self._thread.join(ceiling)
            if self._thread.is_alive():
                raise RuntimeError(f"the scripted server's thread did not end within {ceiling} s")
        else:  # never started: nothing else has used them
            self._selector.close()
            self._listener.close()
            self._wake_r.close()
        with self._wake_lock:
            self._closed = True
            self._wake_w.close()

    def __enter__(self) -> "Peer":
        return self.start()

    def __exit__(self, *exc) -> None:
        self.close()

    def _wake(self) -> None:
        if self._on_serving_thread():
            return  # it looks at every session before it waits again
        with self._wake_lock:
            if self._closed:
                return
            try:
                self._wake_w.send(b"\0")
            except OSError:  # full: a wake-up is pending anyway
                pass

    def _on_serving_thread(self) -> bool:
        return threading.current_thread() is self._thread

    def _serve(self) -> None:
        """The one thread that accepts, reads and writes every connection; it never blocks on
        a socket. It alone closes the sockets that it serves, the listener and the selector,
        once it has stopped using them, and it does so even when a handler raises."""
        try:
            self._serve_until_stopped()
        finally:
            with self._lock:
                live = [s for s in self.sessions if not s.closed]
            for session in live:
                self._end(session)
            self._selector.close()
            self._listener.close()
            self._wake_r.close()

    def _serve_until_stopped(self) -> None:
        selector = self._selector
        selector.register(self._listener, selectors.EVENT_READ)
        selector.register(self._wake_r, selectors.EVENT_READ)
        while not self._stopping:
            now, timeout = time.monotonic(), None
            silence = self._silence()
            with self._lock:
                live = [s for s in self.sessions if not s.closed]
            for session in live:
                write, due = session._wants(now)
                if silence is not None:
                    drop = session.last_ping + silence
                    due = drop if due is None else min(due, drop)
                if due is not None:
                    timeout = max(0.0, due - now if timeout is None else min(timeout, due - now))
                if session.handshaking:
                    self._watch(session, session.tls_wants)
                else:
                    self._watch(session,
                                (selectors.EVENT_READ if session.reading.is_set() else 0) |
                                (selectors.EVENT_WRITE if write else 0))
            for key, mask in selector.select(timeout):
                if key.fileobj is self._listener:
                    self._accept()
                elif key.fileobj is self._wake_r:
                    try:
                        while self._wake_r.recv(4096):
                            pass
                    except BlockingIOError:
                        pass
                elif key.data.closed:
                    pass
                elif key.data.handshaking:
                    self._handshake(key.data)
                elif mask & selectors.EVENT_READ:
                    self._read(key.data)
            with self._lock:
                live = [s for s in self.sessions if not s.closed]
            for session in live:
                session._write()
            # After the writes: what was queued before the time-out, such as a serverupdate
            # that set it, goes out first as far as the socket takes it.
            silence, now = self._silence(), time.monotonic()
            for session in live:
                if (silence is not None and not session.closed and
                        now - session.last_ping >= silence):
                    self._end(session)

    def _silence(self) -> Optional[float]:
        """How long a client may send no ping, or None for ever."""
        if not self.drop_silent or not self.usertimeout or self.usertimeout <= 0:
            return None
        return float(self.usertimeout)

    def _watch(self, session: Session, events: int) -> None:
        """Has the serving thread wait for `events` (0: none) on the session's socket."""
        now = self._watched.get(session, 0)
        if events == now:
            return
        if not events:
            self._selector.unregister(session.sock)
            del self._watched[session]
            return
        if now:
            self._selector.modify(session.sock, events, session)
        else:
            self._selector.register(session.sock, events, session)
        self._watched[session] = events

    def _accept(self) -> None:
        try:
            sock, _ = self._listener.accept()
        except OSError:
            return
        sock.setblocking(False)
        # Every write goes out at once, so that a piece sent alone arrives alone.
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self._tls is not None:
            # The handshake runs in the serving loop, one step whenever the socket is ready.
            sock = self._tls.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        with self._lock:
            session = Session(self, sock, self._next_userid)
            self._next_userid += 1
            self.sessions.append(session)
            self._changed.notify_all()
        if self.welcome is not None:
            session.send(self.welcome or
                         f'teamtalk userid={session.user.userid} servername="tt5test" maxusers=1000 '
                         f'maxiplogins=0 usertimeout={self.usertimeout} protocol="5.14"')
        if self.after_welcome is not None:
            self.after_welcome(session)

    def _handshake(self, session: Session) -> None:
        """One step of a session's TLS handshake; a failed one ends the session."""
        try:
            session.sock.do_handshake()
        except ssl.SSLWantReadError:
            session.tls_wants = selectors.EVENT_READ
            return
        except ssl.SSLWantWriteError:
            session.tls_wants = selectors.EVENT_WRITE
            return
        except (ssl.SSLError, OSError) as e:
            with self._lock:
                self.tls_failures.append(str(getattr(e, "reason", None) or e))
                self._changed.notify_all()
            self._end(session)
            return
        session.handshaking = False
        if session.reading.is_set():
            self._read(session)  # lines that came with the end of the handshake

    def _read(self, session: Session) -> None:
        # A TLS session may hold decrypted bytes that the socket no longer shows as readable:
        # it is read until it has nothing more.
        while not session.closed and session.reading.is_set():
            try:
                data = session.sock.recv(65536)
            except (BlockingIOError, InterruptedError, ssl.SSLWantReadError,
                    ssl.SSLWantWriteError):
                return
            except OSError:
                data = b""
            if not data:
                self._end(session)
                return
            self._take(session, data)
            if not session.tls:
                return

    def _take(self, session: Session, data: bytes) -> None:
        """Records and answers each whole line of what has arrived."""
        session._inbox += data
        while True:
            if session.upload is not None:
                self._take_upload(session)
                if session.upload is not None or not session._inbox:
                    return
            # A real server ends a line at LF and takes a CR before it as part of the end.
            end = session._inbox.find(b"\n")
            if end < 0:
                break
            raw, session._inbox = session._inbox[:end], session._inbox[end + 1:]
            line = raw.rstrip(b"\r").decode("utf-8", "surrogateescape")
            with session.turn:
                self._record(session, line)
                self._dispatch(session, line)
                if session.upload is not None:
                    # Bytes in the same read as the sendfile line are lost, as on the server.
                    session._inbox = b""

    def _record(self, session: Session, line: str) -> None:
        with self._lock:
            session.received.append(line)
            self._log.append((session.user.userid, line))
            self._changed.notify_all()

    def _end(self, session: Session, reset: bool = False) -> None:
        """Ends a connection, with a TCP reset or an orderly close, and drops what is still
        queued for it; the others learn that its user has gone."""
        if session.closed:
            return
        try:
            if reset:
                session.sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                        struct.pack("ii", 1, 0))
            else:
                if session.tls and not session.handshaking:
                    _say_goodbye(session.sock)
                session.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._watch(session, 0)
        session._drop_outbox()
        self._gone(session)
        session.sock.close()

    def _gone(self, session: Session) -> None:
        """The session's user is logged out: the others learn that it has gone."""
        with self._lock:
            was_in = session.user.chanid
            logged_in = session.logged_in
            session.logged_in = False
            session.user.chanid = None
            self._changed.notify_all()
        if logged_in:
            if was_in is not None:
                self._to_others(session, f"removeuser userid={session.user.userid} chanid={was_in}")
            self._to_others(session, f"loggedout userid={session.user.userid}")
            if was_in is not None:
                self._drop_if_empty(was_in, [])

    # ---- what the test reads ----

    @property
    def received(self) -> list[str]:
        """Every line that any client sent, in order, without its line end."""
        with self._lock:
            return [line for _, line in self._log]

    def commands(self) -> list[str]:
        """The received lines without the keep-alive pings."""
        return [line for line in self.received if line != "ping"]

    def wait_for(self, what, timeout: Optional[float] = None, start: int = 0) -> str:
        """Waits until a received line at position `start` or later matches `what` (a
        predicate, a compiled pattern or an exact line) and gives it back. Raises
        TimeoutError with what was received when none arrives within `timeout` seconds (by
        default 5 s, scaled)."""
        match = _matcher(what)
        deadline = time.monotonic() + (scaled(5.0) if timeout is None else timeout)
        with self._lock:
            while True:
                for _, line in self._log[start:]:
                    if match(line):
                        return line
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"no line matching {what!r}; received: {self.received!r}")
                self._changed.wait(left)

    def count(self, what, start: int = 0) -> int:
        """How many received lines from position `start` on match `what`."""
        match = _matcher(what)
        with self._lock:
            return sum(1 for _, line in self._log[start:] if match(line))

    def wait_count(self, what, n: int, timeout: Optional[float] = None, start: int = 0) -> None:
        """Waits until `n` received lines from position `start` on match `what`, for
        `timeout` seconds at most (by default 5 s, scaled)."""
        deadline = time.monotonic() + (scaled(5.0) if timeout is None else timeout)
        with self._lock:
            while self.count(what, start) < n:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"fewer than {n} lines matching {what!r}; "
                                       f"received: {self.received!r}")
                self._changed.wait(left)

    def wait_session(self, timeout: Optional[float] = None) -> Session:
        """The latest connection, once there is one, within `timeout` seconds (by default
        5 s, scaled)."""
        deadline = time.monotonic() + (scaled(5.0) if timeout is None else timeout)
        with self._lock:
            while not self.sessions:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError("no client connected")
                self._changed.wait(left)
            return self.sessions[-1]

    def wait_closed(self, timeout: Optional[float] = None) -> bool:
        """Waits until every connection has closed; answers whether they did within
        `timeout` seconds (by default 5 s, scaled)."""
        deadline = time.monotonic() + (scaled(5.0) if timeout is None else timeout)
        with self._lock:
            while any(not s.closed for s in self.sessions):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._changed.wait(left)
            return True

    # ---- what the test makes happen ----

    def deliver(self, srcuserid: int, content: str, type: int = 2,
                to: Optional[Session] = None, chanid: Optional[int] = None) -> None:
        """A text message from user `srcuserid` (content in wire form, cut as a server cuts
        texts) to the client: a channel message (type 2) names the sender's channel, a private
        one (type 1) the client. Nothing arrives where the client has unsubscribed such texts
        from the sender (see the subscribe and unsubscribe commands)."""
        session = to or self.wait_session()
        if not self._subscribed(session.user.userid, srcuserid, type):
            return
        if type == 1:
            tail = f"destuserid={session.user.userid}"
        else:
            sender = self.find_user(srcuserid)
            chan = chanid if chanid is not None else (sender.chanid if sender else None)
            tail = f"chanid={chan if chan is not None else 0}"
        with session.turn:
            session.send(f"messagedeliver type={type} srcuserid={srcuserid} "
                         f"content={quote(cut_text(content))} more=0 {tail}")

    def send_line(self, line: str, to: Optional[Session] = None) -> None:
        session = to or self.wait_session()
        with session.turn:
            session.send(line)

    def logout(self, to: Optional[Session] = None) -> None:
        """Logs the client out: it is told `loggedout` with its own user id."""
        session = to or self.wait_session()
        with session.turn:
            session.send(f"loggedout userid={session.user.userid}")
            with self._lock:
                session.logged_in = False

    def set_usertimeout(self, seconds: int) -> None:
        """An administrator changes the user time-out, as a server tells it: every logged-in
        client gets serverupdate with it, and silence is measured against it from then on
        (new connections are welcomed with it too)."""
        with self._lock:
            targets = [s for s in self.sessions if s.logged_in]
        for s in targets:
            with s.turn:
                s.send("serverupdate " + SERVER_PROPS.format(timeout=seconds))
        with self._lock:
            self.usertimeout = seconds
        self._wake()

    def kick(self, kickerid: Optional[int] = None, to: Optional[Session] = None) -> None:
        """An administrator (`kickerid`, by default the first on the server) kicks the client
        out of its channel, as a server tells it: kicked, left, removeuser; the others in the
        channel see removeuser. Raises ValueError where the client is in no channel."""
        session = to or self.wait_session()
        kicker = self._admin(kickerid)
        with session.turn:
            with self._lock:
                me = session.user
                chanid = me.chanid if session.logged_in else None
                if chanid is None:
                    raise ValueError("the client is in no channel")
                me.chanid = None
            note = f"removeuser userid={me.userid} chanid={chanid}"
            session.send(f"kicked kickerid={kicker} chanid={chanid}", f"left chanid={chanid}",
                         note)
            self._to_channel(chanid, note, but=session)

    def kick_off(self, kickerid: Optional[int] = None, to: Optional[Session] = None) -> None:
        """An administrator kicks the client off the server, as a server tells it: kicked,
        loggedout, then the close; the others see it go. Raises ValueError where the client
        is not logged in."""
        session = to or self.wait_session()
        kicker = self._admin(kickerid)
        with session.turn:
            if not session.logged_in:
                raise ValueError("the client is not logged in")
            self._gone(session)
            session.send(f"kicked kickerid={kicker}", "loggedout")
            session.close()

    def remove_channel(self, chanid: int) -> None:
        """The channel is removed, as a server tells it: the users in it leave it (removeuser),
        a client in it is kicked out by no one (kicked kickerid=0, left, removeuser), then
        every client gets removechannel, and a join of it is refused from then on. Raises
        ValueError where there is no such channel."""
        with self._lock:
            channel = self.find_channel(chanid)
            if channel is None:
                raise ValueError(f"no channel {chanid}")
            self.channels.remove(channel)
            scripted = [u for u in self.users if u.chanid == chanid]
            inside = [s for s in self.sessions if s.logged_in and s.user.chanid == chanid]
        for user in scripted:
            self._to_channel(chanid, f"removeuser userid={user.userid} chanid={chanid}")
            user.chanid = None
        for session in inside:
            with session.turn:
                with self._lock:
                    session.user.chanid = None
                note = f"removeuser userid={session.user.userid} chanid={chanid}"
                session.send(f"kicked kickerid=0 chanid={chanid}", f"left chanid={chanid}", note)
                self._to_channel(chanid, note, but=session)
        with self._lock:
            targets = [s for s in self.sessions if s.logged_in]
        for session in targets:
            with session.turn:
                session.send(f"removechannel chanid={chanid}")

    def move(self, chanid: int, to: Optional[Session] = None) -> None:
        """An administrator moves the client to another channel: it gets joined and adduser,
        as for a join (a guess: no capture shows a move); the others in the old channel see
        removeuser, those in the new one adduser. Raises ValueError where the client is not
        logged in, the channel is unknown or the client is in it already."""
        session = to or self.wait_session()
        if self.find_channel(chanid) is None:
            raise ValueError(f"no channel {chanid}")
        with session.turn:
            with self._lock:
                me, old = session.user, session.user.chanid
                if not session.logged_in or old == chanid:
                    raise ValueError(f"the client cannot be moved to channel {chanid}")
                me.chanid = chanid
            if old is not None:
                self._to_channel(old, f"removeuser userid={me.userid} chanid={old}", but=session)
            session.send(f"joined chanid={chanid}", me.adduser_line(with_ip=True))
            self._to_channel(chanid, me.adduser_line(), but=session)

    def _admin(self, userid: Optional[int]) -> int:
        """`userid` if it is an administrator on the server, or by default the first one;
        raises ValueError where there is none."""
        with self._lock:
            admins = [u.userid for u in self.users if u.usertype == 2]
            admins += [s.user.userid for s in self.sessions
                       if s.logged_in and s.user.usertype == 2]
        if userid is None and admins:
            return admins[0]
        if userid is not None and userid in admins:
            return userid
        named = "" if userid is None else f" with userid {userid}"
        raise ValueError(f"no administrator{named} on the server (a User with usertype=2)")

    def find_user(self, userid: int) -> Optional[User]:
        with self._lock:
            for u in self.users + [s.user for s in self.sessions if s.logged_in]:
                if u.userid == userid:
                    return u
        return None

    def find_channel(self, chanid: object) -> Optional[Channel]:
        return next((c for c in self.channels if c.chanid == chanid), None)

    # ---- the protocol ----

    def _dispatch(self, session: Session, line: str) -> None:
        command, params = parse_line(line)
        ident = params.get("id")
        if self._over_limit(session):
            reply = [_error(ERR_FLOOD)]
        else:
            if command == "ping":
                session.last_ping = time.monotonic()  # only a handled ping keeps a client
            reply = self._answer(session, command, params, line)
        framed = not isinstance(reply, Unframed)
        reply = list(reply or [])
        if framed and ident not in (None, 0, ""):
            reply = [f"begin id={ident}"] + reply + [f"end id={ident}"]
        if reply:
            session.send(*reply)

    def _over_limit(self, session: Session) -> bool:
        """Whether the command limit refuses a command that arrives now; one that it lets
        through counts toward it."""
        commands, milliseconds = self.cmdflood or (0, 0)
        if not session.logged_in or commands <= 0 or milliseconds <= 0:
            return False
        now, recent = time.monotonic(), session.recent
        while recent and now - recent[0] >= milliseconds / 1000 - self.flood_slack:
            recent.popleft()
        if len(recent) < commands:
            recent.append(now)
            return False
        with self._lock:
            session.flood_refusals += 1
            self.flood_refusals += 1
            self._changed.notify_all()
        return True

    def _answer(self, session: Session, command: str, params: dict, line: str):
        handler = self.handlers.get(command)
        reply = handler(session, params, line) if handler else None
        if reply is not None:
            return reply
        if command in ("sendfile", "recvfile", "filedeliver"):
            return self._data_command(session, command, params)
        entry = COMMANDS.get(command)
        if entry is None:
            return [_error(ERR_UNKNOWN_COMMAND)]
        method, required, right = entry
        if command not in ("login", "ping", "quit") and not session.logged_in:
            return [_error(ERR_NOT_LOGGEDIN)]
        missing = next((p for p in required if p not in params), None)
        if missing is not None:
            return [_missing(missing)]
        if right is not None and not self._may(session, right):
            return [_error(ERR_NOT_AUTHORIZED)]
        self._sender = session
        try:
            return method(self, session, params)
        finally:
            self._sender = None

    def _may(self, session: Session, right: int) -> bool:
        """Whether the session's account has `right` (RIGHT_ADMIN: is an administrator)."""
        if session.user.usertype == USERTYPE_ADMIN:
            return True
        account = self.accounts.get(session.user.username)
        return right != RIGHT_ADMIN and account is not None and account.rights & right != 0

    # The lines about a user as each viewer sees them.

    def _sub(self, viewer: int, user: int) -> tuple[int, int]:
        """(sublocal, subpeer) of `user` as `viewer` sees them."""
        if viewer == user:
            return SUBSCRIBE_SELF, SUBSCRIBE_SELF
        return (self.subscriptions.get((viewer, user), SUBSCRIBE_OTHERS),
                self.subscriptions.get((user, viewer), SUBSCRIBE_OTHERS))

    def _user_line(self, event: str, user: User, viewer: Session) -> str:
        me = viewer.user
        with_ip = user is me or me.usertype == USERTYPE_ADMIN
        return (f"{event} " +
                user.fields(with_ip, self._sub(me.userid, user.userid), event == "adduser"))

    def _serverupdate_line(self, viewer: Session) -> str:
        raw, shown = USERS_VARIABLE
        motd = self.motdraw.replace(raw, shown)
        admin = (f" motdraw={quote(self.motdraw)} maxloginattempts=0 autosave=1 "
                 f"tcpport={self.port} udpport={self.port}"
                 if viewer.user.usertype == USERTYPE_ADMIN else "")
        return (f"serverupdate servername={quote(self.servername)} maxusers={self.maxusers} "
                f"maxiplogins=0 logindelay=0 usertimeout={self.usertimeout} "
                f"motd={quote(motd)}{admin} voicetxlimit=0 videotxlimit=0 mediafiletxlimit=0 "
                "desktoptxlimit=0 totaltxlimit=0 logevents=134217727 "
                'version="5.23.0.5202"')

    def _privileged(self, viewer: Session, channel: Channel) -> bool:
        return (viewer.user.usertype == USERTYPE_ADMIN or
                viewer.user.userid in channel.operators)

    def _tell(self, sender: Optional[Session], line_for: Callable[[Session], Optional[str]],
              out: list[str]) -> None:
        """Tells every logged-in session its line (none where `line_for` gives None): the
        sender inside its reply (`out`), the others at once, outside any frame."""
        with self._lock:
            targets = [s for s in self.sessions if s.logged_in]
        for s in targets:
            line = line_for(s)
            if line is None:
                continue
            if s is sender:
                out.append(line)
            else:
                s.send(line)

    def _session_of(self, userid: object) -> Optional[Session]:
        return next((s for s in self.sessions if s.logged_in and s.user.userid == userid), None)

    def _subscribed(self, viewer: int, sender: int, kind: int) -> bool:
        """Whether `viewer` takes text messages of type `kind` from `sender`."""
        if viewer == sender:
            return True
        return self._sub(viewer, sender)[0] & (1 << (kind - 1)) != 0

    def _channel_users(self, chanid: int) -> list[User]:
        return ([u for u in self.users if u.chanid == chanid] +
                [s.user for s in self.sessions if s.logged_in and s.user.chanid == chanid])

    def _leave_channel(self, session: Session, out: list[str],
                       own: Optional[list[str]]) -> None:
        """The session's user leaves its channel: it gets `own` (left, say) and removeuser
        (nothing for `own` None), everyone else removeuser, and a temporary channel that is
        left empty goes. What the sender of the command gets goes to `out`."""
        me = session.user
        old, me.chanid = me.chanid, None
        if old is None:
            return
        note = f"removeuser userid={me.userid} chanid={old}"
        self._tell(self._sender, lambda s: note if s is not session else None, out)
        if own is not None:
            self._to_session(session, own + [note], out)
        self._drop_if_empty(old, out)

    def _to_session(self, session: Session, lines: list[str], out: list[str]) -> None:
        if session is self._sender:
            out.extend(lines)
        else:
            session.send(*lines)

    def _drop_if_empty(self, chanid: int, out: list[str]) -> None:
        channel = self.find_channel(chanid)
        if channel is None or channel.type & 1 or self._channel_users(chanid):
            return
        self.channels.remove(channel)
        self._tell(self._sender, lambda s: f"removechannel chanid={chanid}", out)

    def _join_channel(self, session: Session, channel: Channel, out: list[str]) -> None:
        me = session.user
        me.chanid = channel.chanid
        self._to_session(session, [f"joined chanid={channel.chanid}"], out)
        self._tell(self._sender, lambda s: self._user_line("adduser", me, s), out)
        with self._lock:
            listed = [_addfile_line(f) for f in reversed(self.files) if f["chanid"] == channel.chanid]
        self._to_session(session, listed, out)

    def _cmd_ping(self, session: Session, params: dict) -> list[str]:
        return ["pong"] if self.pong else []

    def _cmd_quit(self, session: Session, params: dict) -> list[str]:
        session.close()
        return []

    def _cmd_login(self, session: Session, params: dict) -> list[str]:
        if session.logged_in:
            return [_error(ERR_ALREADY_LOGGEDIN)]
        username = str(params.get("username", ""))
        password = str(params.get("password", ""))
        account = self.accounts.get(username)
        if account is None or account.password != password:
            return [_error(ERR_INVALID_ACCOUNT)]
        if any(not b.type & BAN_CHANNEL and (
                (b.type & BAN_USERNAME and b.username == username) or
                (b.type & BAN_IPADDR and b.ipaddr == LOOPBACK and
                 account.usertype != USERTYPE_ADMIN)) for b in self.bans):
            return [_error(ERR_SERVER_BANNED)]
        nickname = cut_text(str(params.get("nickname", "")))
        if self.max_nickname is not None:
            nickname = nickname[: self.max_nickname]
        me = session.user
        me.nickname, me.username, me.usertype, me.chanid = (
            nickname, username, account.usertype, None)
        session.logged_in = True
        session.recent.clear()  # the account's command limit counts from here
        self.users_served += 1
        self.users_peak = max(self.users_peak,
                              sum(1 for s in self.sessions if s.logged_in))
        others = list(self.users) + [s.user for s in self.sessions
                                     if s.logged_in and s is not session]
        commands, milliseconds = self.cmdflood or (0, 0)
        lines = [
            f"accepted userid={me.userid} nickname={quote(nickname)} ipaddr=\"127.0.0.1\" "
            f"username={quote(username)} password={quote(password)} usertype={me.usertype} "
            f"userrights={account.rights} userdata=0 audiocodeclimit=0 "
            f"cmdflood=[{commands},{milliseconds}] modifiedtime={MODIFIED_TIME} lastlogin=0",
            self._serverupdate_line(session),
        ]
        lines += [c.addchannel_line() for c in self.channels]
        everyone = sorted(others + [me], key=lambda u: u.userid)
        lines += [self._user_line("loggedin", u, session) for u in everyone]
        lines += [self._user_line("adduser", u, session) for u in everyone
                  if u.chanid is not None]
        # An administrator's login lists every channel's files; an ordinary user's none.
        if me.usertype == USERTYPE_ADMIN:
            with self._lock:
                lines += [_addfile_line(f) for f in self.files]
        lines.append("ok")
        self._tell(session, lambda s: self._user_line("loggedin", me, s)
                   if s is not session else None, [])
        return lines

    def _cmd_logout(self, session: Session, params: dict) -> list[str]:
        out: list[str] = []
        self._leave_channel(session, out, None)
        session.logged_in = False
        self._tell(session, lambda s: f"loggedout userid={session.user.userid}", out)
        return out + ["loggedout", "ok"]

    def _cmd_join(self, session: Session, params: dict) -> list[str]:
        channel = self.find_channel(params.get("chanid"))
        if channel is None:
            return [_error(ERR_CHANNEL_NOT_FOUND)]
        me = session.user
        if channel.password and str(params.get("password", "")) != channel.password and \
                me.usertype != USERTYPE_ADMIN:
            return [_error(ERR_INCORRECT_CHANNEL_PASSWORD)]
        if me.usertype != USERTYPE_ADMIN and any(
                b.type & BAN_CHANNEL and b.channel == channel.path and
                ((b.type & BAN_USERNAME and b.username == me.username) or
                 (b.type & BAN_IPADDR and b.ipaddr == LOOPBACK)) for b in self.bans):
            return [_error(ERR_CHANNEL_BANNED)]
        out: list[str] = []
        if me.chanid is not None:
            # Joining another channel leaves the current one first.
            self._leave_channel(session, out, [f"left chanid={me.chanid}"])
        self._join_channel(session, channel, out)
        return out + ["ok"]

    def _cmd_leave(self, session: Session, params: dict) -> list[str]:
        me = session.user
        if me.chanid is None:
            return [_error(ERR_NOT_IN_CHANNEL)]
        out: list[str] = []
        self._leave_channel(session, out, [f"left chanid={me.chanid}"])
        return out + ["ok"]

    def _cmd_changenick(self, session: Session, params: dict) -> list[str]:
        nickname = cut_text(str(params["nickname"]))
        if self.max_nickname is not None:
            nickname = nickname[: self.max_nickname]
        session.user.nickname = nickname
        return self._user_updated(session)

    def _cmd_changestatus(self, session: Session, params: dict) -> list[str]:
        mode = params["statusmode"]
        if not isinstance(mode, int):
            return [_missing("statusmode")]
        session.user.statusmode = mode
        session.user.statusmsg = cut_text(str(params.get("statusmsg", "")))
        return self._user_updated(session)

    def _user_updated(self, session: Session) -> list[str]:
        out: list[str] = []
        me = session.user
        self._tell(session, lambda s: me.updateuser_line(self._sub(s.user.userid, me.userid)),
                   out)
        return out + ["ok"]

    def _cmd_message(self, session: Session, params: dict) -> list[str]:
        me = session.user
        kind = params.get("type")
        content = cut_text(str(params.get("content", "")))
        head = f"messagedeliver type={kind} srcuserid={me.userid} content={quote(content)} more=0"
        out: list[str] = []
        if kind in (1, 4):
            if "destuserid" not in params:
                return [_missing("destuserid")]
            dest = params["destuserid"]
            if self.find_user(dest) is None:
                return [_error(ERR_USER_NOT_FOUND)]
            self._tell(session, lambda s: f"{head} destuserid={dest}"
                       if s.user.userid == dest and self._subscribed(dest, me.userid, kind)
                       else None, out)
            return out + ["ok"]
        if kind == 2:
            if "chanid" not in params:
                return [_missing("chanid")]
            chanid = params["chanid"]
            if self.find_channel(chanid) is None:
                return [_error(ERR_CHANNEL_NOT_FOUND)]
            if me.chanid != chanid and me.usertype != USERTYPE_ADMIN:
                return [_error(ERR_NOT_AUTHORIZED)]
            # A channel message comes back to its own sender too.
            self._tell(session, lambda s: f"{head} chanid={chanid}"
                       if s.user.chanid == chanid and
                       self._subscribed(s.user.userid, me.userid, 2) else None, out)
            return out + ["ok"]
        if kind == 3:
            if not self._may(session, RIGHT_BROADCAST):
                return [_error(ERR_NOT_AUTHORIZED)]
            self._tell(session, lambda s: head
                       if self._subscribed(s.user.userid, me.userid, 3) else None, out)
            return out + ["ok"]
        return [_error(ERR_UNKNOWN_COMMAND)]

    def _cmd_makechannel(self, session: Session, params: dict) -> list[str]:
        kind = params.get("type", 0)
        kind = kind if isinstance(kind, int) else 0
        codec = params["audiocodec"]
        if not isinstance(codec, list) or not codec or codec[0] not in (0, 1, 2, 3):
            return [_error(ERR_UNKNOWN_AUDIOCODEC)]
        parent = self.find_channel(params["parentid"])
        if parent is None:
            return [_error(ERR_CHANNEL_NOT_FOUND)]
        name = str(params["name"])
        path = f"{parent.path}{name}/"
        if any(c.path == path for c in self.channels):
            return [_error(ERR_CHANNEL_EXISTS)]
        maxusers = params.get("maxusers", 1000)
        channel = Channel(max(c.chanid for c in self.channels) + 1, path, parent.chanid, name,
                          topic=str(params.get("topic", "")),
                          password=str(params.get("password", "")),
                          oppassword=str(params.get("oppassword", "")),
                          maxusers=maxusers if isinstance(maxusers, int) else 1000, type=kind,
                          audiocodec="[" + ",".join(str(x) for x in codec) + "]")
        self.channels.append(channel)
        out: list[str] = []
        self._tell(session, lambda s: channel.addchannel_line(), out)
        return out + ["ok"]

    def _channel_or_error(self, params: dict) -> tuple[Optional[Channel], list[str]]:
        channel = self.find_channel(params["chanid"])
        return channel, ([] if channel is not None else [_error(ERR_CHANNEL_NOT_FOUND)])

    def _optional_channel(self, params: dict) -> tuple[Optional[Channel], list[str]]:
        """The channel that `chanid` names, None without one (or 0), and the error where it
        names none that exists."""
        if params.get("chanid") in (None, 0):
            return None, []
        return self._channel_or_error(params)

    def _cmd_updatechannel(self, session: Session, params: dict) -> list[str]:
        channel, error = self._channel_or_error(params)
        if channel is None:
            return error
        if not (self._may(session, RIGHT_MODIFY_CHANNELS) or
                session.user.userid in channel.operators):
            return [_error(ERR_NOT_AUTHORIZED)]
        for key in ("topic", "password", "oppassword"):
            if key in params:
                setattr(channel, key, str(params[key]))
        for key in ("maxusers", "type"):
            if isinstance(params.get(key), int):
                setattr(channel, key, params[key])
        if "name" in params and channel.chanid != 1:
            channel.name = str(params["name"])
            parent = self.find_channel(channel.parentid)
            channel.path = f"{parent.path if parent else '/'}{channel.name}/"
        return self._channel_updated(session, channel)

    def _channel_updated(self, session: Session, channel: Channel) -> list[str]:
        out: list[str] = []
        self._tell(session, lambda s: channel.updatechannel_line(self._privileged(s, channel)),
                   out)
        return out + ["ok"]

    def _cmd_removechannel(self, session: Session, params: dict) -> list[str]:
        channel, error = self._channel_or_error(params)
        if channel is None:
            return error
        chanid = channel.chanid
        out: list[str] = []
        for user in [u for u in self.users if u.chanid == chanid]:
            user.chanid = None
            self._tell(session, lambda s, u=user: f"removeuser userid={u.userid} chanid={chanid}",
                       out)
        for inside in [s for s in self.sessions if s.logged_in and s.user.chanid == chanid]:
            self._leave_channel(inside, out, [f"kicked kickerid=0 chanid={chanid}",
                                              f"left chanid={chanid}"])
        if channel in self.channels:  # a temporary one has gone with its last user
            self.channels.remove(channel)
            self._tell(session, lambda s: f"removechannel chanid={chanid}", out)
        return out + ["ok"]

    def _cmd_op(self, session: Session, params: dict) -> list[str]:
        channel, error = self._channel_or_error(params)
        if channel is None:
            return error
        target = self.find_user(params["userid"])
        if target is None:
            return [_error(ERR_USER_NOT_FOUND)]
        password = str(params.get("oppassword", ""))
        if not (self._may(session, RIGHT_MODIFY_CHANNELS) or
                (channel.oppassword and password == channel.oppassword)):
            return [_error(ERR_NOT_AUTHORIZED)]
        if params.get("opstatus", 1) and target.userid not in channel.operators:
            channel.operators.append(target.userid)
        elif not params.get("opstatus", 1) and target.userid in channel.operators:
            channel.operators.remove(target.userid)
        return self._channel_updated(session, channel)

    def _cmd_kick(self, session: Session, params: dict) -> list[str]:
        target = self.find_user(params["userid"])
        chanid = params.get("chanid")
        chanid = chanid if chanid not in (None, 0, "") else None
        channel = self.find_channel(chanid) if chanid is not None else None
        if chanid is not None and channel is None:
            return [_error(ERR_CHANNEL_NOT_FOUND)]
        if target is None or (chanid is not None and target.chanid != chanid):
            return [_error(ERR_USER_NOT_FOUND)]
        operator = channel is not None and session.user.userid in channel.operators
        if target is not session.user and not (self._may(session, RIGHT_KICK_USERS) or operator):
            return [_error(ERR_NOT_AUTHORIZED)]
        kicker = session.user.userid
        victim = self._session_of(target.userid)
        out: list[str] = []
        if chanid is not None:
            if victim is None:
                target.chanid = None
                self._tell(session, lambda s: f"removeuser userid={target.userid} chanid={chanid}",
                           out)
                self._drop_if_empty(chanid, out)
            else:
                self._leave_channel(victim, out, [f"kicked kickerid={kicker} chanid={chanid}",
                                                  f"left chanid={chanid}"])
            return out + ["ok"]
        if victim is None:
            self.users.remove(target)
            if target.chanid is not None:
                old, target.chanid = target.chanid, None
                self._tell(session, lambda s: f"removeuser userid={target.userid} chanid={old}",
                           out)
                self._drop_if_empty(old, out)
            self._tell(session, lambda s: f"loggedout userid={target.userid}", out)
            return out + ["ok"]
        self._leave_channel(victim, out, None)
        victim.logged_in = False
        self._tell(session, lambda s: f"loggedout userid={target.userid}"
                   if s is not victim else None, out)
        if victim is session:
            return out + ["loggedout", "ok"]
        victim.send(f"kicked kickerid={kicker}", "loggedout")
        victim.close()
        return out + ["ok"]

    def _cmd_moveuser(self, session: Session, params: dict) -> list[str]:
        target = self.find_user(params["userid"])
        if target is None:
            return [_error(ERR_USER_NOT_FOUND)]
        channel, error = self._channel_or_error(params)
        if channel is None:
            return error
        out: list[str] = []
        victim = self._session_of(target.userid)
        if victim is None:
            old, target.chanid = target.chanid, channel.chanid
            if old is not None:
                self._tell(session, lambda s: f"removeuser userid={target.userid} chanid={old}",
                           out)
                self._drop_if_empty(old, out)
            self._tell(session, lambda s: self._user_line("adduser", target, s), out)
            return out + ["ok"]
        if target.chanid is not None:
            self._leave_channel(victim, out, [f"left chanid={target.chanid}"])
        self._join_channel(victim, channel, out)
        return out + ["ok"]

    def _cmd_subscribe(self, session: Session, params: dict, on: bool = True) -> list[str]:
        target = self.find_user(params["userid"])
        bits = params["sublocal"]
        if target is None:
            return [_error(ERR_USER_NOT_FOUND)]
        if not isinstance(bits, int):
            return [_missing("sublocal")]
        me = session.user
        now = self._sub(me.userid, target.userid)[0]
        self.subscriptions[(me.userid, target.userid)] = now | bits if on else now & ~bits
        other = self._session_of(target.userid)
        if other is not None and other is not session:
            other.send(me.updateuser_line(self._sub(target.userid, me.userid)))
        return [target.updateuser_line(self._sub(me.userid, target.userid)), "ok"]

    def _cmd_unsubscribe(self, session: Session, params: dict) -> list[str]:
        return self._cmd_subscribe(session, params, on=False)

    def _ban_matches(self, ban: Ban, params: dict) -> bool:
        kind = params.get("type")
        channel = self.find_channel(params.get("chanid"))
        return ((kind is None or ban.type == kind) and
                ban.channel == (channel.path if channel else "") and
                (("username" in params and ban.username == str(params["username"])) or
                 ("ipaddr" in params and ban.ipaddr == str(params["ipaddr"]))))

    def _cmd_ban(self, session: Session, params: dict) -> list[str]:
        channel, error = self._optional_channel(params)
        if error:
            return error
        on_channel = BAN_CHANNEL if channel is not None else 0
        if "userid" in params:
            target = self.find_user(params["userid"])
            if target is None:
                return [_error(ERR_USER_NOT_FOUND)]
            ban = Ban(BAN_IPADDR | on_channel, LOOPBACK, nickname=target.nickname,
                      username=target.username or target.nickname)
        else:
            if "type" not in params:
                return [_missing("type")]
            kind = params["type"] if isinstance(params["type"], int) else 0
            if kind & BAN_USERNAME and "username" not in params:
                return [_missing("username")]
            if kind & BAN_IPADDR and "ipaddr" not in params:
                return [_missing("ipaddr")]
            if not kind & (BAN_USERNAME | BAN_IPADDR):
                return [_missing("username")]
            ban = Ban(kind | on_channel, str(params.get("ipaddr", "")),
                      username=str(params.get("username", "")))
        ban.channel = channel.path if channel is not None else ""
        ban.owner = session.user.username
        if ban not in self.bans:
            self.bans.append(ban)
        return ["ok"]

    def _cmd_unban(self, session: Session, params: dict) -> list[str]:
        if "username" not in params and "ipaddr" not in params:
            return [_missing("username")]
        kept = [b for b in self.bans if not self._ban_matches(b, params)]
        if len(kept) == len(self.bans):
            return [_error(ERR_BAN_NOT_FOUND)]
        self.bans = kept
        return ["ok"]

    def _cmd_listbans(self, session: Session, params: dict) -> list[str]:
        channel, error = self._optional_channel(params)
        if error:
            return error
        path = channel.path if channel is not None else ""
        bans = [b for b in self.bans if b.channel == path]
        return [b.line() for b in _page(bans, params)] + ["ok"]

    def _cmd_listaccounts(self, session: Session, params: dict) -> list[str]:
        commands, milliseconds = self.cmdflood or (0, 0)
        lines = [f"useraccount username={quote(name)} password={quote(a.password)} "
                 f"usertype={a.usertype} userrights={a.rights} userdata=0 audiocodeclimit=0 "
                 f"cmdflood=[{commands},{milliseconds}] modifiedtime={MODIFIED_TIME} lastlogin=0"
                 for name, a in _page(list(self.accounts.items()), params)]
        return lines + ["ok"]

    def _cmd_newaccount(self, session: Session, params: dict) -> list[str]:
        usertype = params["usertype"]
        if usertype not in (USERTYPE_DEFAULT, USERTYPE_ADMIN):
            return [_missing("usertype")]
        rights = params.get("userrights")
        self.accounts[str(params["username"])] = Account(
            str(params["password"]), usertype, rights if isinstance(rights, int) else None,
            str(params.get("note", "")), str(params.get("initchan", "")))
        return ["ok"]

    def _cmd_delaccount(self, session: Session, params: dict) -> list[str]:
        if self.accounts.pop(str(params["username"]), None) is None:
            return [_error(ERR_ACCOUNT_NOT_FOUND)]
        return ["ok"]

    def _cmd_querystats(self, session: Session, params: dict) -> list[str]:
        uptime = int(time.monotonic() - self.started)
        return ["stats totaltx=0 totalrx=0 voicetx=0 voicerx=0 videocaptx=0 videocaprx=0 "
                "mediafiletx=0 mediafilerx=0 desktoptx=0 desktoprx=0 "
                f"usersserved={self.users_served} userspeak={self.users_peak} filestx=0 "
                f"filesrx=0 uptime={uptime}", "ok"]

    def _cmd_updateserver(self, session: Session, params: dict) -> list[str]:
        if "servername" in params:
            self.servername = str(params["servername"])
        if "motdraw" in params:
            self.motdraw = str(params["motdraw"])
        if isinstance(params.get("maxusers"), int):
            self.maxusers = params["maxusers"]
        if isinstance(params.get("usertimeout"), int):
            self.usertimeout = params["usertimeout"]
        out: list[str] = []
        self._tell(session, self._serverupdate_line, out)
        return out + ["ok"]

    def _cmd_saveconfig(self, session: Session, params: dict) -> list[str]:
        return ["ok"]

    # ---- channel files ----

    def add_file(self, name: str, data: bytes, chanid: int = 1, owner: str = "admin") -> None:
        """A file in a channel, as if uploaded before the test (name in wire form)."""
        with self._lock:
            self.files.append({"name": name, "size": len(data), "fileid": self._next_file,
                               "owner": owner, "chanid": chanid, "data": data})
            self._next_file += 1

    def _file_channel(self, session: Session, params: dict):
        if not self.file_sharing:
            return None, [_error(ERR_FILESHARING_OFF)]
        channel = self.find_channel(params.get("chanid"))
        if channel is None:
            return None, [_error(ERR_CHANNEL_NOT_FOUND)]
        if session.user.chanid != channel.chanid and not self._may(session, RIGHT_ADMIN):
            return None, [_error(ERR_NOT_AUTHORIZED)]
        return channel, None

    def _register(self, session: Session, params: dict, upload: bool) -> list[str]:
        channel, refused = self._file_channel(session, params)
        if refused:
            return refused
        if not self._may(session, RIGHT_UPLOAD_FILES if upload else RIGHT_DOWNLOAD_FILES):
            return [_error(ERR_NOT_AUTHORIZED)]
        name = str(params["filename"])
        with self._lock:
            same = [f for f in self.files if f["chanid"] == channel.chanid and f["name"] == name]
            if upload:
                size = params.get("filesize")
                size = size if isinstance(size, int) else 0
                if same:
                    return [_error(ERR_FILE_ALREADY_EXISTS)]
                if sum(f["size"] for f in self.files) + size > self.disk_quota:
                    return [_error(ERR_MAX_DISKUSAGE_EXCEEDED)]
            elif not same:
                return [_error(ERR_FILE_NOT_FOUND)]
            else:
                size = same[-1]["size"]
            if len(self._transfers) >= MAX_PENDING_TRANSFERS:
                return [_error(ERR_MAX_TRANSFERS)]
            transferid = self._next_transfer
            self._next_transfer += 1
            self._transfers[transferid] = {
                "upload": upload, "chanid": channel.chanid, "name": name, "size": size,
                "key": str(params.get("filetxkey", "")), "owner": session.user.username}
        return [f"fileaccepted transferid={transferid}", "ok"]

    def _cmd_regsendfile(self, session: Session, params: dict) -> list[str]:
        return self._register(session, params, True)

    def _cmd_regrecvfile(self, session: Session, params: dict) -> list[str]:
        return self._register(session, params, False)

    def _cmd_deletefile(self, session: Session, params: dict) -> list[str]:
        channel, refused = self._file_channel(session, params)
        if refused:
            return refused
        name = str(params["filename"])
        with self._lock:
            same = [f for f in self.files if f["chanid"] == channel.chanid and f["name"] == name]
            if not same:
                return [_error(ERR_FILE_NOT_FOUND)]
            me = session.user
            if not (all(f["owner"] == me.username for f in same) or
                    me.userid in channel.operators or self._may(session, RIGHT_ADMIN)):
                return [_error(ERR_NOT_AUTHORIZED)]
            self.files = [f for f in self.files if f not in same]
        out: list[str] = []
        line = f"removefile filename={quote(name)} chanid={channel.chanid}"
        self._tell(session, lambda s: line if s.user.chanid == channel.chanid or
                   s.user.usertype == USERTYPE_ADMIN else None, out)
        return out + ["ok"]

    def _data_command(self, session: Session, command: str, params: dict) -> list[str]:
        """sendfile, recvfile and filedeliver: the commands of a connection that is no
        client's, carrying one transfer."""
        if session.logged_in:
            return [_error(ERR_FILETRANSFER_NOT_FOUND if command == "filedeliver"
                           else ERR_ALREADY_LOGGEDIN)]
        if command == "filedeliver":
            pending = session.download
            if pending is None:
                return [_error(ERR_FILETRANSFER_NOT_FOUND)]
            session.download = None
            session.send_raw(pending["data"])
            # The frame that answers filedeliver comes only after the client's next line.
            return Unframed()
        if "transferid" not in params:
            return [_missing("transferid")]
        with self._lock:
            transfer = self._transfers.get(params["transferid"])
            if transfer is None or transfer["upload"] != (command == "sendfile") or \
                    transfer["key"] != str(params.get("filetxkey", "")):
                return [_error(ERR_FILETRANSFER_NOT_FOUND)]
            same = [f for f in self.files
                    if f["chanid"] == transfer["chanid"] and f["name"] == transfer["name"]]
            if transfer["upload"]:
                if same:
                    return [_error(ERR_FILE_ALREADY_EXISTS)]
                del self._transfers[params["transferid"]]
            else:
                if not same:
                    return [_error(ERR_OPEN_FILE_FAILED)]
                del self._transfers[params["transferid"]]
        if transfer["upload"]:
            session.upload = transfer
            session.upload_data = b""
            return [f"filedeliver filesize={transfer['size']} filename={quote(transfer['name'])}"]
        session.download = same[-1]
        return [f"fileready transferid={params['transferid']} filesize={same[-1]['size']}"]

    def _take_upload(self, session: Session) -> None:
        """Takes an upload's bytes from what has arrived; more than announced in one read
        drops the upload and the connection, as on the server."""
        transfer = session.upload
        left = transfer["size"] - len(session.upload_data)
        data, session._inbox = session._inbox, b""
        if len(data) > left:
            session.upload = None
            self._end(session)
            return
        session.upload_data += data
        if len(session.upload_data) < transfer["size"]:
            return
        session.upload = None
        with self._lock:
            stored = {"name": transfer["name"], "size": transfer["size"],
                      "fileid": self._next_file, "owner": transfer["owner"],
                      "chanid": transfer["chanid"], "data": session.upload_data}
            self._next_file += 1
            self.files.append(stored)
            targets = [s for s in self.sessions if s.logged_in and (
                s.user.chanid == stored["chanid"] or s.user.usertype == USERTYPE_ADMIN)]
        for s in targets:
            s.send(_addfile_line(stored))
        session.upload_data = b""
        session.send("filecompleted")

    def _to_channel(self, chanid: object, line: str, but: Optional[Session] = None) -> None:
        with self._lock:
            targets = [s for s in self.sessions
                       if s.logged_in and s is not but and s.user.chanid == chanid]
        for s in targets:
            s.send(line)

    def _to_others(self, session: Session, line: str) -> None:
        with self._lock:
            targets = [s for s in self.sessions if s.logged_in and s is not session]
        for s in targets:
            s.send(line)


# Every command that the peer knows: its handler, the parameters without which it is refused
# with error 1002 (the first one missing named), and the right that it needs (None: any
# logged-in user; some handlers check further rights themselves).
COMMANDS: dict[str, tuple[Callable[..., list[str]], tuple[str, ...], Optional[int]]] = {
    "ping": (Peer._cmd_ping, (), None),
    "quit": (Peer._cmd_quit, (), None),
    "login": (Peer._cmd_login, (), None),
    "logout": (Peer._cmd_logout, (), None),
    "join": (Peer._cmd_join, (), None),
    "leave": (Peer._cmd_leave, (), None),
    "changenick": (Peer._cmd_changenick, ("nickname",), None),
    "changestatus": (Peer._cmd_changestatus, ("statusmode",), None),
    "message": (Peer._cmd_message, ("type",), None),
    # A temporary channel too: the server makes one for a user only as it joins it.
    "makechannel": (Peer._cmd_makechannel, ("parentid", "name", "audiocodec"),
                    RIGHT_MODIFY_CHANNELS),
    "updatechannel": (Peer._cmd_updatechannel, ("chanid",), None),
    "removechannel": (Peer._cmd_removechannel, ("chanid",), RIGHT_MODIFY_CHANNELS),
    "op": (Peer._cmd_op, ("userid", "chanid"), None),
    "kick": (Peer._cmd_kick, ("userid",), None),
    "moveuser": (Peer._cmd_moveuser, ("userid", "chanid"), RIGHT_MOVE_USERS),
    "subscribe": (Peer._cmd_subscribe, ("userid", "sublocal"), None),
    "unsubscribe": (Peer._cmd_unsubscribe, ("userid", "sublocal"), None),
    "ban": (Peer._cmd_ban, (), RIGHT_BAN_USERS),
    "unban": (Peer._cmd_unban, (), RIGHT_BAN_USERS),
    "listbans": (Peer._cmd_listbans, (), RIGHT_BAN_USERS),
    "listaccounts": (Peer._cmd_listaccounts, (), RIGHT_ADMIN),
    "newaccount": (Peer._cmd_newaccount, ("username", "password", "usertype"), RIGHT_ADMIN),
    "delaccount": (Peer._cmd_delaccount, ("username",), RIGHT_ADMIN),
    "querystats": (Peer._cmd_querystats, (), RIGHT_ADMIN),
    "updateserver": (Peer._cmd_updateserver, (), RIGHT_UPDATE_SERVERPROPERTIES),
    "saveconfig": (Peer._cmd_saveconfig, (), RIGHT_ADMIN),
    "regsendfile": (Peer._cmd_regsendfile, ("chanid", "filename", "filesize"), None),
    "regrecvfile": (Peer._cmd_regrecvfile, ("chanid", "filename"), None),
    "deletefile": (Peer._cmd_deletefile, ("filename", "chanid"), None),
}


def _addfile_line(f: dict) -> str:
    return (f"addfile filename={quote(f['name'])} filesize={f['size']} fileid={f['fileid']} "
            f"owner={quote(f['owner'])} chanid={f['chanid']} uploadtime=1797544265")


def _page(items: list, params: dict) -> list:
    """The `count` items from `index` on (all of them from there without a count)."""
    index = params.get("index", 0)
    index = index if isinstance(index, int) else 0
    count = params.get("count")
    return items[index:index + count] if isinstance(count, int) else items[index:]


def _missing(param: str) -> str:
    number, message = ERR_MISSING_PARAMETER
    return f'error number={number} message="{message}" param="{param}"'


def _say_goodbye(sock: ssl.SSLSocket) -> None:
    """Sends the TLS goodbye (close_notify) without waiting for the client's."""
    try:
        sock.unwrap()
    except (ssl.SSLError, OSError, ValueError):
        pass  # sent, and the client's goodbye not yet there; or the connection is gone


def _error(err: tuple[int, str]) -> str:
    return f'error number={err[0]} message="{err[1]}"'


def _matcher(what) -> Callable[[str], bool]:
    if callable(what):
        return what
    if isinstance(what, re.Pattern):
        return lambda line: what.search(line) is not None
    return lambda line: line == what


# ---- by hand ----


def _command_limit(text: str) -> tuple[int, int]:
    commands, _, milliseconds = text.partition(",")
    if not (commands.isdigit() and milliseconds.isdigit()):
        raise argparse.ArgumentTypeError(f"not N,MS: {text!r}")
    return int(commands), int(milliseconds)


def main(argv: Optional[list[str]] = None) -> int:
    parser = argparse.ArgumentParser(description="A scripted TeamTalk 5 server on 127.0.0.1.")
    parser.add_argument("--port", type=int, default=10333, help="TCP port (0: any free port)")
    parser.add_argument("--account", action="append", default=[], metavar="USER:PASSWORD",
                        help="an ordinary user's account that may log in (default bot:botpass)")
    parser.add_argument("--account-admin", action="append", default=[],
                        metavar="USER:PASSWORD", help="an administrator's account (default none)")
    parser.add_argument("--channel", action="append", default=[], metavar="PATH",
                        help="a channel besides the root, such as /Lobby/ (default /Lobby/)")
    parser.add_argument("--user", action="append", default=[], metavar="NICK[@PATH]",
                        help="a user on the server, in channel PATH (default alice@/Lobby/)")
    parser.add_argument("--admin", default="admin", metavar="NICK",
                        help="the administrator on the server, who kicks (default admin)")
    parser.add_argument("--usertimeout", type=int, default=60, metavar="SECONDS",
                        help="the user time-out: a client that sends no ping for this long is "
                             "dropped (default 60)")
    parser.add_argument("--cmdflood", metavar="N,MS", type=_command_limit, default=None,
                        help="the accounts' command limit: at most N commands in any MS "
                             "milliseconds (default none)")
    parser.add_argument("--tls", nargs=2, metavar=("CERT", "KEY"), default=None,
                        help="speak TLS only, with this certificate and key (PEM files)")
    args = parser.parse_args(argv)

    # By hand, an administrator's account exists only where --account-admin names one.
    accounts: dict[str, object] = dict(a.split(":", 1) for a in args.account) or {"bot": "botpass"}
    for spec in args.account_admin:
        name, _, password = spec.partition(":")
        accounts[name] = Account(password, USERTYPE_ADMIN)
    channels = ["/"] + (args.channel or ["/Lobby/"])
    users = []
    for i, spec in enumerate(args.user or ["alice@/Lobby/"]):
        nick, _, path = spec.partition("@")
        chanid = channels.index(path) + 1 if path in channels else None
        users.append(User(100 + i, nick, chanid=chanid))
    by_nick = {u.nickname: u for u in users}
    users.append(User(99, args.admin, usertype=2))

    def channel_of(word: str) -> int:
        if word.isdigit():
            return int(word)
        if word in channels:
            return channels.index(word) + 1
        raise ValueError(f"no channel {word}")

    with Peer(accounts=accounts, channels=channels, users=users, port=args.port,
              usertimeout=args.usertimeout, cmdflood=args.cmdflood,
              tls=tuple(args.tls) if args.tls else None) as peer:
        print(f"listening on {LOOPBACK} port {peer.port}{' (TLS)' if args.tls else ''}; accounts: "
              f"{', '.join(accounts)}; users: {', '.join(by_nick)}; administrator: {args.admin}",
              flush=True)
        print("type 'NICK: text' to speak as a user, '!LINE' to send a raw line, 'logout', "
              "'kick', 'kickoff', 'move CHANNEL', 'remove CHANNEL', 'usertimeout N', or 'quit'",
              flush=True)
        printer_stop = threading.Event()

        def printer():
            seen = 0
            while not printer_stop.is_set():
                lines = peer.received
                for line in lines[seen:]:
                    if line != "ping":
                        print(f"<< {_without_passwords(line)}", flush=True)
                seen = len(lines)
                printer_stop.wait(0.1)

        # Stopped and joined on every way out, before standard output is closed at the exit.
        printing = threading.Thread(target=printer, daemon=True)
        printing.start()
        try:
            _by_hand(peer, by_nick, channel_of)
        finally:
            printer_stop.set()
            printing.join()
    return 0


def _without_passwords(line: str) -> str:
    """A received line as the by-hand server shows it: the values of passwords hidden."""
    tokens = split_quoted(line)
    for i, token in enumerate(tokens[1:], start=1):
        key, equals, _ = token.partition("=")
        if equals and key in ("password", "oppassword"):
            tokens[i] = f'{key}="***"'
    return " ".join(tokens)


def _by_hand(peer: Peer, by_nick: dict, channel_of: Callable[[str], int]) -> None:
    """Carries out what is typed on standard input, one line at a time, until `quit` or the
    end of input."""
    for line in sys.stdin:
        line = line.rstrip("\n")
        try:
            if line == "quit":
                break
            word, _, rest = line.partition(" ")
            if line == "logout":
                peer.logout(peer.wait_session(0.1))
            elif line == "kick":
                peer.kick(to=peer.wait_session(0.1))
            elif line == "kickoff":
                peer.kick_off(to=peer.wait_session(0.1))
            elif word == "move" and rest:
                peer.move(channel_of(rest), to=peer.wait_session(0.1))
            elif word == "remove" and rest:
                peer.remove_channel(channel_of(rest))
            elif word == "usertimeout" and rest.isdigit():
                peer.set_usertimeout(int(rest))
            elif line.startswith("!"):
                peer.send_line(line[1:], peer.wait_session(0.1))
            elif ":" in line and line.split(":", 1)[0] in by_nick:
                nick, text = line.split(":", 1)
                peer.deliver(by_nick[nick].userid, text.lstrip(" "), to=peer.wait_session(0.1))
            else:
                print("?", flush=True)
        except TimeoutError:
            print("no client connected", flush=True)
        except ValueError as e:
            print(e, flush=True)


if __name__ == "__main__":
    sys.exit(main())
