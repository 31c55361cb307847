// The ttclient library: a client for the TeamTalk 5 TCP text protocol. Include this header for
// all of it (tt/asio.hpp, which needs Asio, aside).
//
// The parts, each one job, from the bottom up, and what each may use:
//
//   codec      param.hpp, codec.hpp, line_writer.hpp, text.hpp, constants.hpp, limits.hpp,
//              errors.hpp, diagnostics.hpp                                    (src/codec/)
//              Lines to and from an event name and its parameters (ParamMap, or the LineView
//              that decodes on demand), texts to and from wire form and the one rule for what
//              a text is (is_text_key()); the only encoder and decoder. The library's bounds,
//              failures and diagnostics. No I/O.
//   transport  (src/transport/, private)
//              Bytes to and from one server, each call a step that never waits: a socket that
//              does not block, TLS driven step by step, host names resolved without waiting,
//              framing into lines. Knows nothing of the protocol's words, and starts no thread.
//   state      lookup.hpp, record.hpp, record_list.hpp, server_state.hpp, views.hpp
//                                                                             (src/state/)
//              The cache of the server's state and the lookups that read it; the handling of
//              the events that change it (Cache) is private. No socket, no clock, no thread.
//   core       session.hpp, events.hpp, subscriber.hpp, commands.hpp, reply.hpp, answers.hpp,
//              client.hpp                                                     (src/core/)
//              Session: the protocol without I/O (the welcome, the login, the keep-alive and
//              liveness timers, pacing under the account's command limit, every command with
//              its completion handler, typed events, the cache kept current), driven with
//              bytes and times. Client: a Session carried over the transport, driven by the
//              program's own event loop through io() and handle_io(). Neither ever waits or
//              starts a thread.
//   blocking   server.hpp                                                   (src/blocking/)
//              TeamTalkServer: calls that wait (connect, login, call, read_line,
//              handle_messages), each a loop of poll() over one Client through its public
//              API; the mutex that lets send() and disconnect() come from any thread; the pump
//              thread, the library's only thread, which keeps the connection alive while no
//              event loop runs (see server.hpp).
//   adapters   asio.hpp: AsioDriver, a Client on an Asio io_context (header-only).
//
// Dependencies that must never exist: codec -> transport, state, core or iostreams (outside
// print_diagnostic(), the default diagnostic handler); transport -> codec, state or core;
// state -> transport, core, a clock or a thread; core -> blocking, or any call that waits
// (poll with a time-out, sleep, a blocking connect, read or name lookup) or any thread, and
// Session -> transport or a clock; blocking -> client/src other than its own folder; the
// library -> std::cout or std::cerr (outside print_diagnostic()); the programs -> client/src.
#pragma once

#include "tt/answers.hpp"
#include "tt/client.hpp"
#include "tt/codec.hpp"
#include "tt/commands.hpp"
#include "tt/constants.hpp"
#include "tt/diagnostics.hpp"
#include "tt/errors.hpp"
#include "tt/events.hpp"
#include "tt/files.hpp"
#include "tt/limits.hpp"
#include "tt/line_writer.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/record.hpp"
#include "tt/record_list.hpp"
#include "tt/reply.hpp"
#include "tt/server.hpp"
#include "tt/server_state.hpp"
#include "tt/session.hpp"
#include "tt/subscriber.hpp"
#include "tt/text.hpp"
#include "tt/tls.hpp"
#include "tt/views.hpp"
