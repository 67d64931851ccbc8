// What the shell does with one message from a page before any handler runs,
// free of GTK: the admission by the calling web view's current URI and labels
// through the command gate, and the call's body from the bridge's fields.
#pragma once

#include <string>
#include <string_view>

#include "app/api/invocation.hpp"
#include "app/api/result.hpp"

namespace app_context {
class Authority;
struct GateVerdict;
}  // namespace app_context

namespace platform {

// The gate's verdict for a call named `name` from the web view labelled
// `webview` in the window labelled `window`, whose page is now at `uri`
// (local only when app_context::is_local_url says so).
app_context::GateVerdict admit(const app_context::Authority& authority, std::string_view name, std::string_view window,
                               std::string_view webview, std::string_view uri);

// The body of a call from the bridge's fields: `body` the JSON text of the
// arguments, or (raw) Base64 bytes with `headers` the JSON text of
// [[name, value], ...]. Fails with the reason on malformed fields.
api::Result<api::Body> body_from_bridge(std::string body, std::string_view headers, bool raw);

// Base64 (standard alphabet, padded) both ways; decode refuses anything else.
std::string base64_encode(const std::uint8_t* data, std::size_t size);
api::Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace platform
