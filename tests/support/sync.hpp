// sync(): runs a client's event loop until everything that its server sent so far is handled.
#pragma once

#include <optional>

#include "tt/server.hpp"

namespace tt::test {

/// Sends a ping with a completion handler and runs the event loop until its reply has come:
/// the server answers in order, so every event that it sent before has been handed out.
/// `callback` is the loop's, as in handle_messages().
template <class Callback = TeamTalkServer::Callback>
void sync(TeamTalkServer& server, std::optional<double> timeout = 1.0,
          const Callback& callback = {}) {
    server.send_command("ping", {}, [&server](const Reply&) { server.stop_loop(); });
    server.handle_messages(timeout, callback);
}

}  // namespace tt::test
