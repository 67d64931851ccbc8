// Events from the command layer to the page: the name rule every emit checks
// first, the payload written compactly into a 128-byte buffer that grows as
// needed (an event without data carries null), and the payloads whose keys
// come and go: an optional key is left out when it has no value, a key that
// may hold null is always written.
//
// Emitting never blocks on the page and may be called from any thread. A
// failure comes back as its text for the emitter to log; nothing retries.
#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "app/api/app.hpp"
#include "json/writer.hpp"

namespace gui {

using Emitted = std::expected<void, std::string>;
using PayloadWriter = json::Writer<json::StringSink>;

// The shell's rule (api::valid_event_name): ASCII letters and digits, '-',
// '/', ':' and '_', never empty; a name the shell would refuse is refused here.
bool event_name_allowed(std::string_view name);
// "only alphanumeric, '-', '/', ':', '_' permitted for event names: <name>"
std::string event_name_refusal(std::string_view name);

// Checks the name, then hands `payload_json` (compact JSON) to the shell.
Emitted emit_event(api::App& app, std::string_view name, std::string_view payload_json);
// The same with the payload null.
Emitted emit_event_null(api::App& app, std::string_view name);

// Checks the name, writes the payload with `fill(PayloadWriter&)` and emits
// it. A `fill` that answers an error (a record's writer) fails the emit with
// "JSON error: <text>", and nothing is delivered.
template <class Fill>
Emitted emit_written(api::App& app, std::string_view name, Fill&& fill) {
  if (!event_name_allowed(name)) return std::unexpected(event_name_refusal(name));
  std::string payload;
  payload.reserve(128);
  json::StringSink sink(payload);
  PayloadWriter w(sink);
  if constexpr (std::is_void_v<std::invoke_result_t<Fill&, PayloadWriter&>>) {
    fill(w);
  } else {
    auto written = fill(w);
    if (!written) return std::unexpected(fmt::format("JSON error: {}", written.error()));
  }
  if (auto ok = w.status(); !ok) return std::unexpected(fmt::format("JSON error: {}", ok.error().description));
  return emit_event(app, name, payload);
}

// ---- payloads with optional keys or fixed values -------------------------------

// agents:provider-setup: {"provider","step":"install","state"[,"error"]}; the
// error only with the state "failed".
struct ProviderSetup {
  std::string provider;  // "claude", "muse", "codex"
  std::string state;     // "running", "done", "failed"
  std::optional<std::string> error;
};
void write_payload(PayloadWriter& w, const ProviderSetup& p);

// distro://progress: {"step"[,"pct"]}.
struct DistroProgress {
  std::string step;
  std::optional<std::uint8_t> pct;
};
void write_payload(PayloadWriter& w, const DistroProgress& p);

// browser:download: {"agentId","fileName","outcome"[,"path"],"host"[,"blockId"]}.
struct BrowserDownload {
  std::string agent_id;
  std::string file_name;
  std::string outcome;  // "started", "finished", "failed", "interrupted", "blocked"
  std::optional<std::string> path;
  std::string host;
  std::optional<std::string> block_id;
};
void write_payload(PayloadWriter& w, const BrowserDownload& p);

// codex:login:prompt: {"agentId","url","code","needsCode":false,"confirmCode"}:
// the code to confirm is always the code shown.
struct CodexLoginPrompt {
  std::string agent_id;
  std::string url;
  std::string code;
};
void write_payload(PayloadWriter& w, const CodexLoginPrompt& p);

// muse:login:prompt: {"agentId","needsCode","confirmCode"}: needsCode is true
// when there is no code to confirm, and confirmCode is then null.
struct MuseLoginPrompt {
  std::string agent_id;
  std::optional<std::string> confirm_code;
};
void write_payload(PayloadWriter& w, const MuseLoginPrompt& p);

// Emits one of the payloads above under `name`.
template <class Payload>
  requires requires(PayloadWriter& w, const Payload& p) { write_payload(w, p); }
Emitted emit_payload(api::App& app, std::string_view name, const Payload& payload) {
  return emit_written(app, name, [&payload](PayloadWriter& w) { write_payload(w, payload); });
}

}  // namespace gui
