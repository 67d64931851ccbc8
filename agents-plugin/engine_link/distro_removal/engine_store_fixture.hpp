// Test support: the engine's store inside a stand-in distribution holding a
// workspace of two projects, and the stamped agents.json that points to it.
#pragma once

#include <filesystem>
#include <string>

#include "agents-plugin/hosts_and_terminals/distro/standin.hpp"
#include "agents-plugin/workspace_store/app_store/cutover.hpp"
#include "agents-plugin/workspace_store/app_store/rehome.hpp"
#include "engine/migrate/migrate.hpp"
#include "engine/store_core/codec.hpp"
#include "engine/store_core/hlc.hpp"

namespace distro_test {

inline constexpr const char* kStoreEngine = "0123abcd-0000-4000-8000-0000000000a1";

inline std::string plain_workspace(int projects) {
  std::string out = R"({"schemaVersion":1,"projects":[)";
  for (int p = 0; p < projects; ++p) {
    if (p) out += ",";
    out += R"({"id":"p)" + std::to_string(p) + R"(","name":"n","path":"/nonexistent","createdAt":1,"agents":[)";
    out += R"({"id":"a)" + std::to_string(p) + R"(","kind":"claude","label":"l","createdAt":1}]})";
  }
  return out + "]}";
}

struct EngineStore {
  std::string stamped;   // what agents.json holds while the engine's store is in use
  std::string exported;  // the store's export: agents.json once brought home
};

// The store in `user`'s home of the stand-in's `name` and the stamped text
// written to `workspace`.
inline EngineStore put_engine_store(const Standin& s, const std::string& name, const std::string& user,
                                    const std::filesystem::path& workspace) {
  EngineStore out;
  auto doc = store::migrate::migrate_v1(plain_workspace(2), {}, kStoreEngine, 1'700'000'000'000, false);
  if (!doc) return out;
  store::hlc::Clock clock{std::nullopt, store::hlc::node_of(kStoreEngine)};
  const auto file = s.root(name) / "home" / user / ".local/share/vantory/engines/channels/store/store.json";
  std::filesystem::create_directories(file.parent_path());
  Standin::write(file, store::encode_store_bytes(*doc, clock));
  out.stamped = *store::cutover::stamp(plain_workspace(2), kStoreEngine, 5, "");
  std::filesystem::create_directories(workspace.parent_path());
  Standin::write(workspace, out.stamped);
  out.exported = store::rehome::export_text(*doc)->first;
  return out;
}

}  // namespace distro_test
