/*
 * Scans a project's skills folder for plug-ins and turns JSON values and disk-space errors into
 * text. The functions share no state and do not call one another; a file or directory that cannot
 * be read makes the plug-in list shorter instead of raising an error.
 */
#include "agents-plugin/engine_link/corrald_client/effects/app_helpers.hpp"

#include <algorithm>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "json/parse_value.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"

namespace corrald_client {

namespace fs = std::filesystem;

namespace {

std::optional<std::string> helpers_read_file(const fs::path& path) {
  auto read = kit::read_regular_file(path);
  if (!read) return std::nullopt;
  return std::move(*read);
}

}  // namespace

std::vector<std::pair<std::string, fs::path>> list_plugins_with_hooks(const fs::path& project_dir) {
  std::vector<std::pair<std::string, fs::path>> out;
  std::error_code ec;
  fs::directory_iterator it(project_dir / ".claude" / "skills", ec);
  if (ec) return out;
  // Advancing with the error code keeps a failed directory read from throwing; the entries found
  // so far are still sorted and returned.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const fs::path dir = it->path();
    std::error_code hec;
    // The check has its own error code, so a failed lookup skips this entry and leaves the
    // iteration's `ec` alone.
    if (!fs::is_regular_file(dir / "hooks" / "hooks.json", hec)) continue;
    const auto text = helpers_read_file(dir / ".claude-plugin" / "plugin.json");
    if (!text) continue;
    const auto doc = json::parse_value(*text);
    if (!doc || !doc->is_object()) continue;
    const json::Value* name = doc->as_object().if_contains("name");
    if (!name || !name->is_string()) continue;
    out.emplace_back(std::string(name->as_string()), dir);
  }
  // The stable sort keeps equal names in scan order and makes them adjacent, which `std::unique`
  // needs to keep the first of each.
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  out.erase(std::unique(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first == b.first; }),
            out.end());
  return out;
}

std::expected<std::string, std::string> json_to_string_pretty(const json::Value& value) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::PrettyWriter w(sink);
  w.value(value);
  // Failure shows only in the writer's state after the value is written; the partial text in `out`
  // is then dropped.
  if (!w.ok()) return std::unexpected(std::string("configWriteFailed:") + "the JSON writer refused the value");
  out.push_back('\n');
  return out;
}

std::string disk_space_error_display(const DiskSpaceError& error) {
  std::string text = error.message;
  if (error.needed_mb) text += fmt::format(" needed_mb={}", *error.needed_mb);
  if (error.free_mb) text += fmt::format(" free_mb={}", *error.free_mb);
  return text;
}

}  // namespace corrald_client
