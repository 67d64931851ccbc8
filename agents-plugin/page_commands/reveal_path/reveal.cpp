#include "agents-plugin/page_commands/reveal_path/reveal.hpp"

#include <unistd.h>

#include <thread>
#include <utility>

#include "kit/io_error.hpp"

namespace reveal_path {

std::expected<spawn_gate::Spawned, std::string> ProgramOpener::open_folder(const std::filesystem::path& folder) {
  spawn_gate::Command c = spawn_gate::command(program_);
  c.arg(folder.string())
      .stdin_to(spawn_gate::Stdio::Null)
      .stdout_to(spawn_gate::Stdio::Null)
      .stderr_to(spawn_gate::Stdio::Null)
      .grouping(spawn_gate::Grouping::NewGroup);
  auto started = spawn_gate::start(c);
  if (!started) return std::unexpected(std::string(kit::kind_description(started.error().kind)));
  return *started;
}

void reveal(spawn_gate::Spawned child) {
  if (child.stdin_fd >= 0) ::close(child.stdin_fd);
  if (child.pid > 0) (void)spawn_gate::reap(child.pid);
  if (child.stdout_fd >= 0) ::close(child.stdout_fd);
  if (child.stderr_fd >= 0) ::close(child.stderr_fd);
}

void reap_detached(spawn_gate::Spawned child) { std::thread([child] { reveal(child); }).detach(); }

bool opens_as_folder(const std::filesystem::path& path) {
  if (path == path.root_path()) return true;
  const std::string name = path.filename().string();
  return name.find('.', 1) == std::string::npos;
}

}  // namespace reveal_path
