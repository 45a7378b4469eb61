#pragma once
// The engine's WebSocket transport (engine.hpp): a session carried over a WebSocket, its queued
// packets written many a write as the client reads them, its frames read while the client is
// within its budget; and the upgrade of a polling session to it ("2probe", "3probe", "5").
#include "tevik/http/app.hpp"
#include "tevik/http/upgrade.hpp"
#include "tevik/runtime/loop.hpp"

namespace tevik::sio::engine {

class Engine;

// Serves one upgrade request of the engine's path: a new session over the WebSocket, or the
// upgrade of the polling session it names. Returns once the connection or the session has
// ended, whichever comes first, the writer done with the connection.
runtime::Task<void> serve_websocket(Engine& engine, http::Request& request, http::Upgrade& upgrade);

} // namespace tevik::sio::engine
