// The built program and a cleanup of its own that a kill interrupted: the
// program, up with its engine, is killed with SIGKILL while its cleanup of two
// local clones was "deleting" (the marker is its own, the first clone already
// gone); its next start resumes the cleanup after the engine came up, deletes
// the rest and clears the marker.
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/clones/removal/cleanup/markers.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "testing/app_run.hpp"
#include "testing/display.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell_window_test::AppRun;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

fs::path workspace_file(const fs::path& home) { return home / ".config/vantory/apps/agents/agents.json"; }

// The declaration of the running program: the one file in an "instances" folder below `home`.
std::optional<std::string> declared_instance(const fs::path& home) {
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(home, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().parent_path().filename() == "instances" && it->path().extension() == ".json") {
      return it->path().stem().string();
    }
  }
  return std::nullopt;
}

// The workspace file's "cleanupMarkers" setting as read; none when absent.
std::vector<cleanup::KeyedMarker> markers_in(const fs::path& home) {
  const auto doc = json::parse_value(slurp(workspace_file(home)));
  if (!doc || !doc->is_object()) return {};
  const auto* settings = doc->get_object().if_contains("settings");
  if (!settings || !settings->is_object()) return {};
  cleanup::Settings map;
  for (const auto& [k, v] : settings->get_object()) map.emplace(std::string(k), v);
  return cleanup::read_markers(map);
}

// Puts `marker` into the workspace file's settings (written beside it and
// renamed over it, as an editor would).
void put_marker(const fs::path& home, const std::string& key, const cleanup::CleanupMarker& marker) {
  auto doc = json::parse_value(slurp(workspace_file(home)));
  ASSERT_TRUE(doc && doc->is_object());
  auto& settings = doc->get_object()["settings"];
  if (!settings.is_object()) settings = json::Object{};
  cleanup::Settings map;
  for (const auto& [k, v] : settings.get_object()) map.emplace(std::string(k), v);
  cleanup::write_marker(map, key, marker);
  settings = json::Object{};
  for (auto& [k, v] : map) settings.get_object()[k] = v;
  std::string text;
  json::StringSink sink(text);
  json::Writer w(sink);
  w.value(*doc);
  const fs::path tmp = workspace_file(home).string() + ".edit";
  std::ofstream(tmp, std::ios::binary) << text;
  fs::rename(tmp, workspace_file(home));
}

TEST(ProgramCleanup, AKilledProgramsNextStartResumesItsInterruptedCleanup) {
  auto& display = testing_support::TestDisplay::shared();
  ASSERT_TRUE(display.ok()) << display.error();
  display.export_to_environment();
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  fs::path home;
  const auto prepare = [&](const fs::path& h) {
    home = h;
    for (const char* a : {"a1", "a2"}) {
      fs::create_directories(h / ".vantory/projects/p1" / a / "src");
      std::ofstream(h / ".vantory/projects/p1" / a / "src" / "f") << a;
    }
    fs::create_directories(h / "src" / "p1");
    workspace::Workspace ws;
    workspace::Project p;
    p.id = "p1";
    p.name = "p1";
    p.path = (h / "src" / "p1").string();
    ws.projects.push_back(std::move(p));
    const auto text = workspace_codec::encode(ws);
    ASSERT_TRUE(text);
    fs::create_directories(workspace_file(h).parent_path());
    std::ofstream(workspace_file(h)) << *text;
    // A store hold keeps the workspace in agents.json (no move into the
    // engine's store), where the test edits and reads it.
    fs::create_directories(h / ".config/vantory/engines/channels");
    std::ofstream(h / ".config/vantory/engines/channels/store-hold.json") << R"({"since":0,"reason":"rollback"})";
  };
  cleanup::Footprint footprint;
  // The first run's folder holds the HOME of both runs: it stays until the end.
  AppRun first(VANTORY_APP, {}, {}, {}, prepare, true);
  {
    ASSERT_GT(first.pid(), 0) << "no network namespace of its own here";
    ASSERT_TRUE(first.await_log("agent.coordination declared", 60s)) << first.log();
    // Up with its engine.
    ASSERT_TRUE(first.await_log(" INFO corrald.ready protocol=", 90s)) << first.log();
    const auto id = declared_instance(home);
    ASSERT_TRUE(id);
    ::kill(-first.pid(), SIGKILL);
    ASSERT_TRUE(first.wait(10s));
    // Its cleanup had reached "deleting" when the kill came: the first clone
    // is gone, the second not yet. The marker goes in once the program is
    // gone, so that none of its own writes replaces the file meanwhile.
    footprint = cleanup::Footprint{"local",
                                   {cleanup::Root{(home / ".vantory/projects/p1/a1").string(), false},
                                    cleanup::Root{(home / ".vantory/projects/p1/a2").string(), false}},
                                   std::string("p1"),
                                   {}};
    const cleanup::CleanupMarker marker{*id, "0b9a3c4e-1111-4222-8333-444455556666", cleanup::Phase::deleting,
                                        footprint, {}};
    put_marker(home, cleanup::marker_key(footprint), marker);
    fs::remove_all(home / ".vantory/projects/p1/a1");
    ASSERT_EQ(markers_in(home).size(), 1u) << slurp(workspace_file(home));
    ASSERT_TRUE(fs::exists(home / ".vantory/projects/p1/a2/src/f"));
    first.end_keeper();
  }
  {
    AppRun next(VANTORY_APP, {}, {{"HOME", home.string()}}, {}, {}, true);
    ASSERT_GT(next.pid(), 0);
    const fs::path log = home / ".config/com.vantory/logs/vantory.log";
    const auto completed = [&] { return slurp(log).find("cleanup.completed host_id=local roots=2") != std::string::npos; };
    EXPECT_TRUE(testing_support::eventually(completed, 120s)) << slurp(log);
    EXPECT_NE(slurp(log).find("cleanup.recover host_id=local inherited=1"), std::string::npos) << slurp(log);
    EXPECT_FALSE(fs::exists(home / ".vantory/projects/p1/a2"));
    EXPECT_EQ(slurp(log).find("cleanup.resume_"), std::string::npos) << slurp(log);
    EXPECT_TRUE(testing_support::eventually([&] { return markers_in(home).empty(); }, 10s))
        << slurp(workspace_file(home));
    EXPECT_EQ(slurp(workspace_file(home)).find("migratedTo"), std::string::npos);
    ::kill(next.pid(), SIGTERM);
    EXPECT_TRUE(next.wait(20s));
    next.end_keeper();
  }
  EXPECT_EQ(testing_support::end_children(10s, display.pids()), 0u);
}

}  // namespace
