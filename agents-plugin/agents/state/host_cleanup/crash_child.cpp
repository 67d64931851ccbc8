// Helper process of the host cleanup's crash tests: one application instance
// with its own declaration, on the workspace of the HOME it inherits, that
// cleans local folders (deleting them for real) or resumes.
//
// Usage: host_cleanup_crash_child <instances dir> clean <slow root> <root>...
//        host_cleanup_crash_child <instances dir> clean-stuck-scan <root>...
//        host_cleanup_crash_child <instances dir> resume
// Each step is one line on standard output: "declared <id>", "workers <op
// id>", "removing <root>" (before the slow root it then waits a minute),
// "scanning <ps pid>" (its stray scan waits on a `ps` that stopped itself),
// "done <code or ok>". Exits 2 on a usage error, 3 when it cannot start.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "agents-plugin/agents/state/agent_ownership/coordination.hpp"
#include "agents-plugin/agents/state/host_cleanup/operation.hpp"

extern char** environ;

namespace {

void child_say(const std::string& line) {
  const std::string text = line + "\n";
  std::string_view rest(text);
  while (!rest.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, rest.data(), rest.size());
    if (n <= 0) _exit(4);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

class ChildEnv final : public cleanup::CleanupEnv {
 public:
  ChildEnv(std::filesystem::path dir, std::string id, std::string slow, bool stuck)
      : dir_(std::move(dir)), id_(std::move(id)), slow_(std::move(slow)), stuck_(stuck) {}

  std::optional<std::string> instance_id() override { return id_; }
  cleanup::Liveness instance_live(std::string_view who) override { return cleanup::instance_live_in(dir_, who); }
  cleanup::InFlight in_flight() override { return {&mutex_, &flying_}; }
  std::optional<std::string> peer_check() override { return std::nullopt; }
  cleanup::ScanOutcome daemon_children(const cleanup::Footprint&) override { return {}; }
  cleanup::ScanOutcome host_scan(const cleanup::Footprint&) override {
    if (stuck_) {
      // A `ps` that stops itself before it lists anything: the scan waits.
      const char* argv[] = {"sh", "-c", "kill -STOP $$; exec ps -e", nullptr};
      pid_t pid = -1;
      if (::posix_spawnp(&pid, "sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return {};
      child_say("scanning " + std::to_string(pid));
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
    return {};
  }
  bool app_activity(const cleanup::Footprint&) override { return false; }
  cleanup::Containment containment(const cleanup::Footprint&) override { return {}; }
  std::expected<std::string, std::string> advance_fence(const cleanup::Footprint&) override {
    return std::string("local");
  }
  cleanup::WorkersOutcome workers(const cleanup::Footprint&, std::string_view op) override {
    child_say("workers " + std::string(op));
    return {};
  }
  void stop_workers(const cleanup::Footprint&, const std::vector<std::uint32_t>&) override {}
  std::uint64_t stop_strays(const cleanup::Footprint&) override { return 0; }
  std::expected<void, std::string> remove(const cleanup::Footprint&, const cleanup::Root& root, std::string_view,
                                          std::string_view) override {
    child_say("removing " + root.path);
    if (root.path == slow_) std::this_thread::sleep_for(std::chrono::seconds(60));
    std::error_code ec;
    std::filesystem::remove_all(root.path, ec);
    if (ec) return std::unexpected(ec.message());
    return {};
  }
  void clear_fence(const cleanup::Footprint&, std::string_view) override {}

 private:
  std::filesystem::path dir_;
  std::string id_;
  std::string slow_;
  bool stuck_;
  std::mutex mutex_;
  std::set<std::string, std::less<>> flying_;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  const std::filesystem::path dir = argv[1];
  const std::string mode = argv[2];
  std::vector<std::string> roots(argv + 3, argv + argc);
  if ((mode == "clean" && roots.size() < 2) || (mode == "clean-stuck-scan" && roots.empty())) return 2;
  if (mode != "clean" && mode != "clean-stuck-scan" && mode != "resume") return 2;

  auto declaration = agent_ownership::declare_in(dir);
  if (!declaration) return 3;
  store::AppState state;
  auto app = store::SystemApp::make(kit::AppHandle{}, &state, nullptr);
  auto handle = store::Store::for_app(*app, state);
  if (!handle) return 3;
  child_say("declared " + declaration->instance_id());

  ChildEnv env(dir, declaration->instance_id(), mode == "clean" ? roots.front() : std::string(),
               mode == "clean-stuck-scan");
  if (mode == "resume") {
    cleanup::resume(env, *handle, "local");
    child_say("done ok");
    return 0;
  }
  cleanup::Footprint footprint{"local", {}, std::string("p0"), {}};
  // The slow root is deleted second, so that a kill finds the first gone.
  if (mode == "clean") std::swap(roots[0], roots[1]);
  for (const auto& r : roots) footprint.roots.push_back(cleanup::Root{r, false});
  auto op = cleanup::begin(env, *handle, std::move(footprint));
  if (!op) {
    child_say("done " + std::string(op.error().code()));
    return 0;
  }
  auto ran = std::move(*op).run();
  child_say("done " + std::string(ran ? "ok" : ran.error().code()));
  return 0;
}
