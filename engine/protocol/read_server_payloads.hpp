// The readers of the 26 ServerMsg kinds and of their nested records. Each kind
// reader takes the members of one message other than "type" (an object whose
// members stand in received order) or, for the array form, the array of the
// elements after the tag. Internal to the protocol library.
#pragma once

#include "engine/protocol/read_server_msg.hpp"
#include "engine/protocol/server_msg.hpp"
#include "json/buffered.hpp"
#include "json/failure.hpp"

namespace protocol::detail {

json::Result<ServerMsg> read_server_payload(ServerMsgKind kind, const json::Buffered& body);

}  // namespace protocol::detail
