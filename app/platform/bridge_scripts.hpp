// The page bridge's two user scripts. The first runs in the page's own world
// and defines the frozen `window.vantory` (invoke, listen); the second runs in
// the script world "vantory", which alone holds the script message handler,
// and is the entry point of event delivery. The two worlds talk through
// CustomEvents on the document, whose details cross worlds as structured
// clones. Both are injected into top frames of local pages only.
//
// The wire between the worlds:
//   request  {id, cmd, body, raw, headers}: body the JSON text of the
//            arguments, or (raw) their bytes in Base64; headers the JSON text
//            of [[name, value], ...]
//   response {id, kind, value}: kind 'j' (value the JSON text), 'b' (the
//            bytes in Base64) or 'e' (the error text)
//   events   [[event, payload], ...], in emit order
#pragma once

#include <string_view>

namespace platform {

// The script world that holds the message handler and the delivery entry.
inline constexpr const char* kBridgeWorld = "vantory";
// The script message handler's name in that world.
inline constexpr const char* kBridgeHandler = "vantory";
// The delivery entry in the bridge world: called with the batch of events.
inline constexpr std::string_view kDeliverEntry = "__vantoryDeliver";

std::string_view page_world_script();
std::string_view bridge_world_script();

}  // namespace platform
