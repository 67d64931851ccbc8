// Test support of the orphan, cache and disk-usage command tests: the plug-in's
// state and a disk store of its own on the recording application, in a HOME
// of the test's own, with an in-memory workspace of one project whose clones
// lie under HOME/.vantory/projects/app.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/history_and_disk/disk/store.hpp"
#include "agents-plugin/history_and_disk/disk/walk_runner.hpp"
#include "agents-plugin/page_commands/content/commands/record_test_world.hpp"

namespace clone_test {

namespace fs = std::filesystem;

inline void spill(const fs::path& file, std::string_view bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

inline workspace::Agent agent(std::string id, std::optional<fs::path> clone) {
  workspace::Agent a;
  a.id = std::move(id);
  if (clone) a.clone_path = clone->string();
  return a;
}

struct CloneWorld : record_test::World {
  std::shared_ptr<disk::DiskSnapshotStore> store = std::make_shared<disk::DiskSnapshotStore>();
  CloneWorld() { app.manage(store); }

  fs::path root() const { return home.path() / ".vantory" / "projects"; }
  fs::path clone(const std::string& id) const { return root() / "app" / id; }

  // The agents as project p1's; none leaves the workspace without projects.
  void agents(std::vector<workspace::Agent> agents) {
    workspace::Workspace ws;
    if (!agents.empty()) {
      workspace::Project p;
      p.id = "p1";
      p.name = "app";
      p.path = (home.path() / "code" / "app").string();
      p.agents = std::move(agents);
      ws.projects.push_back(std::move(p));
    }
    *state->store().workspace.lock() = std::move(ws);
  }
  // A stored row of `id` as a walk of `on` leaves it.
  void measured(const std::string& id, const fs::path& on, std::int64_t computed_at) {
    auto guard = store->begin_compute(id);
    ASSERT_TRUE(guard);
    ASSERT_TRUE(store->commit(*guard, disk::UsageRow{disk::clone_identity(on), id, on, 11, 22, computed_at}));
  }
};

}  // namespace clone_test
