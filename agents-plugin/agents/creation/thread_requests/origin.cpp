#include "agents-plugin/agents/creation/thread_requests/origin.hpp"

#include <chrono>

#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace thread_requests {

std::optional<std::string> remote_key(std::string_view remote) {
  std::string_view rest = kit::trim_white_space(remote);
  while (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
  if (rest.size() >= 4 && rest.ends_with(".git")) rest.remove_suffix(4);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= rest.size(); ++i) {
    if (i < rest.size() && rest[i] != ':' && rest[i] != '/') continue;
    if (i > start) pieces.push_back(rest.substr(start, i - start));
    start = i + 1;
  }
  if (pieces.size() < 2) return std::nullopt;
  std::string key;
  for (const std::string_view piece : {pieces[pieces.size() - 2], pieces.back()}) {
    if (!key.empty()) key.push_back('/');
    for (const char c : piece) key.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  return key;
}

std::string truncate_chars(std::string_view text, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen == n) return std::string(text.substr(0, i));
    ++seen;
  }
  return std::string(text);
}

std::optional<std::string> origin_url(const std::filesystem::path& folder) {
  spawn_gate::Command git = spawn_gate::command("git");
  git.args({"-C", folder.string(), "remote", "get-url", "origin"}).stdin_to(spawn_gate::Stdio::Null);
  // A folder on a hung mount must not hold the watcher for good.
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(10);
  budget.stdout_cap = 16384;
  auto ran = subprocess::capture_until(git, std::nullopt, budget);
  if (!ran || !ran->status.success()) return std::nullopt;
  const std::string text = kit::lossy_utf8(ran->stdout_bytes);
  const std::string_view url = kit::trim_white_space(text);
  if (url.empty()) return std::nullopt;
  return std::string(url);
}

std::optional<std::size_t> next_project_with_origin(const std::vector<ProjectRef>& projects, std::size_t& pos,
                                                    std::string_view key) {
  while (pos < projects.size()) {
    const std::size_t at = pos++;
    const auto url = origin_url(projects[at].folder);
    if (!url) continue;
    if (remote_key(*url) == key) return at;
  }
  return std::nullopt;
}

}  // namespace thread_requests
