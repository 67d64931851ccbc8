// Reading and toggling a Codex agent's feature flags through the engine that
// actually holds its child: a legacy engine that still runs it, else a peer
// engine of the other install that holds it, else the agent's own engine.
// The holder is chosen again for every operation.
//
// Each request blocks its caller until the engine answers or the engine
// client's 15 s pass: run it on the blocking pool.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/engine_link/corrald_client/state/client.hpp"
#include "json/value.hpp"

namespace gui {

// One Codex feature as the engine reports it.
struct CodexFeature {
  std::string name;
  std::string stage;
  bool enabled = false;
  std::optional<std::string> display_name;
  std::optional<std::string> description;

  bool operator==(const CodexFeature&) const = default;
};

class CodexConfigSink {
 public:
  virtual ~CodexConfigSink() = default;
  virtual std::expected<void, std::string> config_set(std::string_view key, bool enabled) = 0;
  virtual std::expected<std::vector<CodexFeature>, std::string> config_list() = 0;
  virtual bool codex_config_supported() = 0;
};

class RoutedCodexConfig final : public CodexConfigSink {
 public:
  RoutedCodexConfig(corrald_client::ClientPtr client, std::string agent)
      : client_(std::move(client)), agent_(std::move(agent)) {}
  // The holder's answer is not looked at; its failure is the error.
  std::expected<void, std::string> config_set(std::string_view key, bool enabled) override;
  std::expected<std::vector<CodexFeature>, std::string> config_list() override;
  // The holder announced "codexConfig".
  bool codex_config_supported() override;

 private:
  corrald_client::ClientPtr holder() const;
  corrald_client::ClientPtr client_;  // the agent's machine's client; never null
  std::string agent_;
};

// The features of a list answer: every element of its `data` array that has
// a non-empty `name` and `stage` and a boolean `enabled`, in order; the
// others are passed over. No such array: none.
std::vector<CodexFeature> codex_features_of(const json::Value& answer);

}  // namespace gui
