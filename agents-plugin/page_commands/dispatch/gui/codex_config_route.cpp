/*
 * Passes a Codex agent's configuration requests to the engine that holds its child and reads the
 * feature list out of the answer. Each operation asks holder() for a client first and keeps
 * nothing afterwards. A failed request comes back with its error text unchanged, while a list
 * answer of an unexpected shape yields fewer features or none, not an error.
 */
#include "agents-plugin/page_commands/dispatch/gui/codex_config_route.hpp"

#include <utility>

#include "agents-plugin/engine_link/corrald_client/supervise/gates.hpp"

namespace gui {
namespace {

// A missing key and a value of another type look the same to the caller, so a numeric displayName
// is dropped without losing its feature.
std::optional<std::string> cr_text(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string(v->get_string());
}

}  // namespace

// The legacy engine wins over a peer when both report the child. The fallback applies even if no
// engine holds it, so the result is never null.
corrald_client::ClientPtr RoutedCodexConfig::holder() const {
  if (auto c = client_->legacy_holding_child(agent_)) return c;
  if (auto c = client_->peer_holding_child(agent_)) return c;
  return client_;
}

std::expected<void, std::string> RoutedCodexConfig::config_set(std::string_view key, bool enabled) {
  auto answer =
      corrald_client::codex_config_request(*holder(), agent_, protocol::codex_config::Set{std::string(key), enabled});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

std::expected<std::vector<CodexFeature>, std::string> RoutedCodexConfig::config_list() {
  auto answer = corrald_client::codex_config_request(*holder(), agent_, protocol::codex_config::List{});
  if (!answer) return std::unexpected(std::move(answer.error()));
  return codex_features_of(*answer);
}

bool RoutedCodexConfig::codex_config_supported() { return holder()->has_feature("codexConfig"); }

std::vector<CodexFeature> codex_features_of(const json::Value& answer) {
  std::vector<CodexFeature> out;
  const json::Object* o = answer.if_object();
  const json::Value* data = o ? o->if_contains("data") : nullptr;
  if (!data || !data->is_array()) return out;
  for (const json::Value& item : data->get_array()) {
    const json::Object* f = item.if_object();
    if (!f) continue;
    std::optional<std::string> name = cr_text(*f, "name");
    std::optional<std::string> stage = cr_text(*f, "stage");
    const json::Value* enabled = f->if_contains("enabled");
    // The presence tests come before the dereferences and must stay there. An `enabled` of "yes"
    // is refused, not converted.
    if (!name || name->empty() || !stage || stage->empty() || !enabled || !enabled->is_bool()) continue;
    out.push_back(CodexFeature{std::move(*name), std::move(*stage), enabled->get_bool(), cr_text(*f, "displayName"),
                               cr_text(*f, "description")});
  }
  return out;
}

}  // namespace gui
