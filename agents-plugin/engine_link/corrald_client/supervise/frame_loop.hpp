// The consumer side of one engine link: the frame loop takes every message
// the link queued, decodes Text messages into envelopes, checks the engine's
// welcome itself and hands every other frame to the client's frame handler,
// one at a time in arrival order, on the thread that serves the link. Once a
// tick it runs the housekeeping; missed ticks are not caught up.
#pragma once

#include <memory>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "agents-plugin/engine_link/corrald_client/supervise/engine_services.hpp"
#include "engine/protocol/server_msg.hpp"

namespace corrald_client {

// Runs until the link has ended and every message queued before its end is
// handled, or until the client is stopped (no message is handled after the
// one in hand then: the end is closed); returns the end.
corrald_io::LinkEnd frame_loop(const ClientPtr& client, CorraldIo& link, EngineServices& services);

// The frame loop, then the line of the link's end ("corrald.disconnected
// reason=closed|peer_close", "corrald.read_failed err=<word>").
corrald_io::LinkEnd serve_link(const ClientPtr& client, CorraldIo& link, EngineServices& services);

// The welcome check: stores the engine's identity, judges protocol and build
// by the client's role, sets the status and flags, re-subscribes.
void handle_welcome(const ClientPtr& client, const protocol::Welcome& welcome, EngineServices& services);

}  // namespace corrald_client
