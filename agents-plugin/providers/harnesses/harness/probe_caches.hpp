// What the harness probes learn for the whole run of the application: the
// Codex model catalog by (target, version) and the Codex sandbox verdicts by
// (host id, version). The application state holds one of these; each cache's
// mutex guards one lookup or one store, never a probe.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "agents-plugin/providers/codex/codex_models/catalog.hpp"

namespace harness {

namespace codex {

// Whether Codex's sandbox works on a host, by (host id, Codex version): an
// updated Codex is probed again. Only proven verdicts are stored.
class SandboxCache {
 public:
  std::optional<bool> find(std::string_view host_id, std::string_view version) const {
    std::lock_guard lock(mutex_);
    const auto it = verdicts_.find(std::pair{std::string(host_id), std::string(version)});
    if (it == verdicts_.end()) return std::nullopt;
    return it->second;
  }
  void store(std::string_view host_id, std::string_view version, bool works) {
    std::lock_guard lock(mutex_);
    verdicts_.insert_or_assign(std::pair{std::string(host_id), std::string(version)}, works);
  }

 private:
  mutable std::mutex mutex_;  // a leaf; guards verdicts_
  std::map<std::pair<std::string, std::string>, bool> verdicts_;
};

}  // namespace codex

struct ProbeCaches {
  codex_models::Catalog codex_catalog;
  codex::SandboxCache codex_sandbox;
};

}  // namespace harness
