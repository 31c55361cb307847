// The ttclient library: a client for the TeamTalk 5 TCP text protocol. Include this header for
// all of it.
//
// The parts, each one job, from the bottom up, and what each may use:
//
//   codec      param.hpp, codec.hpp, line_writer.hpp, text.hpp, constants.hpp  (src/codec/)
//              Lines to and from an event name and its parameters (ParamMap, or the LineView
//              that decodes on demand), and texts to and from wire form; the only encoder and
//              decoder. No I/O.
//   transport  Socket, TlsChannel, Resolver, LineBuffer          (src/transport/, private)
//              Bytes to and from one server, each call a step that never waits: a socket that
//              does not block, TLS driven step by step, host names resolved from the hosts
//              file and by DNS over UDP, framing into lines. Knows nothing of the protocol's
//              words, and starts no thread.
//   state      lookup.hpp, record.hpp, record_list.hpp, server_state.hpp, views.hpp
//                                                                             (src/state/)
//              The cache of the server's state, the login flags and the lookups, changed one
//              event at a time. No socket, no clock, no thread.
//   dispatch   subscriber.hpp, dispatcher.hpp                     (src/core/dispatcher.cpp)
//              Subscribers per event, and handing one event to them.
//   core       core.hpp, commands.hpp, reply.hpp, limits.hpp, diagnostics.hpp    (src/core/)
//              Client, the client as a state machine driven by its caller's event loop:
//              connecting through a Transport (socket_transport.cpp puts src/transport behind
//              it), the welcome, the login, the keep-alive and liveness timers, the pacing
//              under the account's command limit (Pacer, Outbox), the commands and their
//              completion handlers (Replies), the internal handlers that keep the cache, and
//              diagnostics through a handler. It makes no call that waits and starts no
//              thread; it reads the clock only where its caller gives it no time.
//   blocking   server.hpp                                                   (src/blocking/)
//              TeamTalkServer: calls that wait (connect, login, read_line, handle_messages),
//              each a loop of poll() over one Client; the mutex that lets send() and
//              disconnect() come from any thread; the pump thread, the library's only thread,
//              which keeps the connection alive while no event loop runs (see server.hpp).
//
// Dependencies that must never exist: codec -> transport, state, core or iostreams;
// transport -> codec, state or core; state -> transport, core, a clock or a thread; core ->
// blocking, or any call that waits (poll with a time-out, sleep, a blocking connect, read or
// name lookup) or any thread; blocking -> client/src other than its own folder (it drives
// the core through core.hpp alone); the library -> std::cout or std::cerr (outside
// print_diagnostic(), the default diagnostic handler); the bot -> client/src.
#pragma once

#include "tt/answers.hpp"
#include "tt/codec.hpp"
#include "tt/commands.hpp"
#include "tt/constants.hpp"
#include "tt/client.hpp"
#include "tt/events.hpp"
#include "tt/session.hpp"
#include "tt/diagnostics.hpp"
#include "tt/errors.hpp"
#include "tt/limits.hpp"
#include "tt/line_writer.hpp"
#include "tt/lookup.hpp"
#include "tt/param.hpp"
#include "tt/record.hpp"
#include "tt/record_list.hpp"
#include "tt/reply.hpp"
#include "tt/server.hpp"
#include "tt/server_state.hpp"
#include "tt/subscriber.hpp"
#include "tt/text.hpp"
#include "tt/tls.hpp"
#include "tt/views.hpp"
