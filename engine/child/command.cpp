/*
 * Computes what a child is spawned with and what can be learned from its command line beforehand.
 * The environment is built in two steps: prepare_env extends the request's overrides, and
 * child_environment lays such overrides over the engine's own variables. The version is also found
 * in two steps: resolve_program picks the executable's path, and sniff_cli_version reads the
 * version out of its real location without running it. Lookups that fail give an empty optional.
 */
#include "engine/child/command.hpp"

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <system_error>

#include "engine/child/ids.hpp"
#include "names/names.hpp"

extern char** environ;

namespace child {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kArtifact = "CLAUDE_CODE_ARTIFACT";
constexpr std::size_t kVersionMax = 64;

bool version_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
}

bool regular_file_at(const fs::path& p) {
  // The error code overload makes a missing or unreadable path count as false instead of throwing,
  // so a PATH search moves on to its next entry.
  std::error_code ec;
  return fs::is_regular_file(p, ec);  // follows symbolic links
}

}  // namespace

EngineEnv process_env() {
  return [](std::string_view name) { return engine_env(name); };
}

bool is_stream_json_command(const std::vector<std::string>& argv) {
  // Written as i + 1 < size() because size() - 1 would wrap around for an empty argv.
  for (std::size_t i = 0; i + 1 < argv.size(); ++i) {
    if (argv[i] == "--input-format" && argv[i + 1] == "stream-json") return true;
  }
  return false;
}

EnvMap prepare_env(const EnvMap& overrides, const std::vector<std::string>& argv, const EngineEnv& engine_env) {
  EnvMap out = overrides;
  if (!is_stream_json_command(argv) || out.contains(std::string(kArtifact))) return out;
  const std::optional<std::string> own = engine_env(kArtifact);
  // A value that is not valid UTF-8 counts as unset, so the default is still added and replaces it
  // in the child.
  if (own && vantory_names::is_valid_utf8(*own)) return out;
  out.emplace(std::string(kArtifact), "1");
  return out;
}

std::optional<fs::path> resolve_program(const std::string& program, const EnvMap& overrides,
                                        const EngineEnv& engine_env) {
  if (program.find('/') != std::string::npos) return fs::path(program);
  std::optional<std::string> path;
  // An override of PATH replaces the engine's PATH entirely, even when it is empty; the two are
  // never searched one after the other.
  if (const auto it = overrides.find("PATH"); it != overrides.end()) {
    path = it->second;
  } else {
    path = engine_env("PATH");
  }
  if (!path) return std::nullopt;
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = path->find(':', start);
    // For ":/b" the entries are "" and "/b"; an empty entry leaves the bare program name, which is
    // looked up in the engine's working directory.
    const std::string entry = path->substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    const fs::path candidate = fs::path(entry) / program;
    if (regular_file_at(candidate)) return candidate;
    if (colon == std::string::npos) return std::nullopt;
    start = colon + 1;
  }
}

std::optional<std::string> sniff_cli_version(const fs::path& path) {
  std::error_code ec;
  // Links are resolved first, so a link such as bin/claude is judged by the name and directory of
  // its target; a missing file ends here.
  const fs::path canonical = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  const std::string name = canonical.filename().string();
  if (name.empty() || name == "." || name == ".." || name.size() > kVersionMax) return std::nullopt;
  if (name[0] < '0' || name[0] > '9') return std::nullopt;
  if (!std::all_of(name.begin(), name.end(), version_char)) return std::nullopt;
  const std::string parent = canonical.parent_path().filename().string();
  if (parent != "versions") return std::nullopt;
  return name;
}

bool bypass_launch(const std::vector<std::string>& argv) {
  return std::find(argv.begin(), argv.end(), "--dangerously-skip-permissions") != argv.end();
}

EnvMap home_env(const EnvMap& env) {
  EnvMap out;
  for (const char* name : {"XDG_DATA_HOME", "HOME"}) {
    if (const auto it = env.find(name); it != env.end()) out.emplace(it->first, it->second);
  }
  return out;
}

bool valid_env_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

std::vector<std::string> child_environment(const EnvMap& overrides, const EnvMap& extra) {
  EnvMap all;
  {
    // Held while environ is walked, since a concurrent change could move the array or its strings;
    // the merging below needs no lock.
    std::lock_guard lock(vantory_names::env::environment_lock());
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string_view entry(*e);
      const std::size_t eq = entry.find('=', 1);  // a name never starts with "="
      if (eq == std::string_view::npos) continue;
      // The split is at the first "=" after the name, so "A=b=c" gives "A" and "b=c"; a name
      // listed twice keeps its last value.
      all.insert_or_assign(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
  }
  for (const auto& [k, v] : overrides) all.insert_or_assign(k, v);
  for (const auto& [k, v] : extra) all.insert_or_assign(k, v);
  std::vector<std::string> out;
  out.reserve(all.size());
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

}  // namespace child
