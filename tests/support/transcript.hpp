// Transcripts: a session's conversation with its server written as text, one step a line, and
// played against a HandSession on a hand clock, with no socket and no waiting.
//
// A transcript reads like the protocol:
//
//     # a comment: a line whose first character that is not blank is #
//     recv teamtalk userid=2 usertimeout=60       the server sends this line (CR LF added)
//     send ping                                   the session wrote exactly this line next
//     call join "/" -> j                          a call of the program's, with a handler j
//     send join chanid=1 password="" id=2
//     recv begin id=2
//     recv joined chanid=1
//     event Joined 1 "/"                          a subscriber saw this event
//     recv end id=2
//     done j                                      the handler j was called once: done
//     at 45                                       the clock is 45 s after the start
//     send ping
//
// Each transcript file may hold several sessions: `session TITLE` ends the one before (all that
// it did must have been expected) and starts a new one. Every session is started and its
// stream opened at 0 s, before the first step; its place is named "server.test port 10333".
//
// Steps that drive the session (recv, recv\, eof, call, at, session, and the end of the file)
// first check that everything that the session did until then was expected: every line it
// wrote by a `send`, every handler call, diagnostic, end notice and watched event by its step.
// After each of them the timers that are due run, as an event loop would run them, and what
// the session writes is taken.
//
//   recv LINE         The server sends LINE and CR LF, at the current time. The rest of the
//                     step is the line, byte for byte (a # in it is part of it).
//   recv LINE\        The same without the line end: a final backslash is dropped, and the
//                     bytes before it are sent alone. `recv` alone sends an empty line.
//   eof               The server ends the stream.
//   at SECONDS        The clock moves to SECONDS after the start (decimals allowed; never back).
//                     Every timer that falls due on the way runs at its own deadline.
//   send LINE         The next line that the session wrote is exactly LINE (without CR LF).
//   call COMMAND ARGS... [-> NAME | -> ID]
//                     A call of the program's. COMMAND is a command of tt/commands.hpp by its
//                     C++ name (join, leave, make_channel, ..., send_command), or login,
//                     disconnect, close_gracefully [SECONDS], pause [read_on], resume, or
//                     `send REST` (the raw ClientCommands::send() of the rest of the step).
//                     Arguments, in the order of the C++ call, completion left out:
//                       "wire"          a text in wire form, kept as written (escapes too); as
//                                       a lookup, a name (a path, a nickname)
//                       plain:"text"    a tt::Plain: the quoted text with its escapes undone
//                       123, -4         a whole number; as a lookup, an id
//                       -               the argument's default
//                       true, false     op's `make`
//                       key=value       a member of the struct that the command takes
//                                       (make_channel name="Den" max_users=10 type=1;
//                                       login nickname="bot" password="pw" client="c"), or
//                                       a parameter of send_command, as on the wire
//                     `-> NAME` gives the command a completion handler named NAME (each name
//                     once in a file); `-> 5` or `-> "x"` gives it an id of the caller's.
//                     Without either, the command has no completion.
//   done NAME [events=[a,b]]
//   refused NAME NUMBER "MESSAGE" [param="P"] [events=[...]]
//   lost NAME ["REASON"] [events=[...]]
//   not_found NAME "REASON"
//   invalid NAME ["REASON"]
//   not_logged_in NAME ["REASON"]
//                     The handler NAME was called, for the first time, with that outcome. A
//                     reason left out is not compared; `events=[...]` lists the names of the
//                     events inside the reply, and is not compared when left out. Every handler
//                     named by a call must have its outcome step in the transcript.
//   event ...         A subscriber saw an event. Every kind of event that a transcript names
//                     anywhere is watched from the start of each of its sessions, and each
//                     event of a watched kind must then be expected, in order; kinds that the
//                     transcript never names are not watched. Two notations:
//                       event NAME [key=value...]   an event by its name on the wire, in lower
//                                   case; each key=value given must stand in the line with that
//                                   value as written on the wire (event adduser userid=3)
//                       typed events, by the name of their type in tt/events.hpp:
//                         event text FROM "NICKNAME" "WIRE"      (tt::TextMessage)
//                         event Joined CHANID "PATH"
//                         event Left CHANID
//                         event Kicked BY CHANID
//                         event LoggedOut
//                         event UserLoggedIn USERID "NICKNAME"
//                         event UserLoggedOut USERID "NICKNAME"
//                         event UserJoined USERID "NICKNAME" CHANID
//                         event UserLeft USERID "NICKNAME" CHANID
//                         event UserUpdated USERID "NICKNAME" STATUSMODE "STATUSMESSAGE"
//                         event ChannelAdded CHANID "PATH" "TOPIC"
//                         event ChannelUpdated CHANID "PATH" "TOPIC"
//                         event ChannelRemoved CHANID "PATH"
//                         event ServerUpdated [key=value...]  (properties, as on the wire)
//                     An event that both notations watch is seen in its raw form first.
//   diagnostic KIND "TEXT"
//                     A diagnostic of that kind (server_error, undecodable_line, overlong_line,
//                     keepalive_stopped, malformed_event, cache_full, command_refused).
//   closed            The session ended cleanly (on_closed with no failure).
//   closed "REASON"   The session ended with a failure that says REASON; a welcome that
//                     failed is an end too.
//   threw "MESSAGE"   A call into the session threw.
//   waiting N         N lines wait for their turn under the command limit (waiting_lines()).
//   status STATUS     The session's status: idle, connecting, open, closing or closed.
//   session TITLE     A new session, as described above.
//
// Quoted texts in a step are in wire form, as the server writes them: \" for a double quote,
// \\ for a backslash. A reason, a diagnostic and a failure are plain text: they are compared in
// wire form. White space at the end of a line is no part of a step. A step that cannot be read
// fails the transcript at its line, and nothing is run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tt::test {

/// Where a transcript failed: its line (0 for the file as a whole) and what differed.
struct TranscriptFailure {
    std::size_t line = 0;  ///< the step's line, from 1
    std::string message;   ///< what the step expected and what happened instead
};

/// Reads and plays the transcript `text`: answers the steps that could not be read, or else
/// the first step that failed; nothing when every step held.
std::vector<TranscriptFailure> run_transcript(std::string_view text);

/// The same for the transcript in `file`.
std::vector<TranscriptFailure> run_transcript_file(const std::filesystem::path& file);

}  // namespace tt::test
