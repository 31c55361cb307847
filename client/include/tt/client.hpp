// The ttclient library: a client for the TeamTalk 5 TCP text protocol. Include this header for
// all of it.
//
// The parts, each one job, and what each may use:
//
//   codec      param.hpp, codec.hpp, line_writer.hpp, constants.hpp   (src/codec/)
//              Lines to and from an event name and a ParamMap; the only encoder and decoder.
//              No I/O.
//   transport  tls.hpp; Socket, Stream (TCP or TLS), LineBuffer, Connection
//                                                                   (src/transport/, private)
//              Bytes to and from one server: connect, TLS, waits with deadlines, writes whole,
//              framing into lines. Knows nothing of the protocol's words.
//   state      lookup.hpp, record.hpp, record_list.hpp, server_state.hpp  (src/state/)
//              The cache of the server's state, the login flags and the lookups, changed one
//              event at a time. No socket, no thread.
//   dispatch   subscriber.hpp, dispatcher.hpp                         (src/session/)
//              Subscribers per event, and handing one event to them.
//   keep-alive KeepAlive                                              (src/session/, private)
//              The pinging thread and its interval. Knows no ParamMap and no socket.
//   session    commands.hpp, server.hpp, diagnostics.hpp              (src/session/)
//              TeamTalkServer wires the parts: connect, login, send, the event loop, the
//              internal handlers, the commands, and diagnostics through a handler.
//
// Dependencies that must never exist: codec -> transport or iostreams; transport -> codec;
// state -> socket or thread; keep-alive -> ParamMap; the library -> std::cout or std::cerr
// (outside print_diagnostic(), the default diagnostic handler); the bot -> client/src.
#pragma once

#include "tt/answers.hpp"
#include "tt/codec.hpp"
#include "tt/commands.hpp"
#include "tt/constants.hpp"
#include "tt/core.hpp"
#include "tt/diagnostics.hpp"
#include "tt/dispatcher.hpp"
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
