/*
 * Picks object ids out of git output, makes paths relative to a root and turns safe keys into
 * files to seed. next_object_id shortens the caller's view as it goes, and object_ids repeats it
 * on its own copy of the view until no id is left.
 */
#include "agents-plugin/clones/paths/scan_steps/scan_steps.hpp"

#include <algorithm>

#include "agents-plugin/clones/paths/relative_paths/relpath.hpp"
#include "kit/path_within.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

bool ss_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }

bool ss_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

std::optional<std::string_view> next_object_id(std::string_view& output) {
  while (!output.empty()) {
    const std::size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    // Moved on before the line is judged, so a line without an id is never read again and the loop
    // ends. The returned word still points into the caller's text, which must outlive it.
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    std::size_t start = 0;
    while (start < line.size() && ss_blank(line[start])) ++start;
    std::size_t end = start;
    while (end < line.size() && !ss_blank(line[end])) ++end;
    const std::string_view word = line.substr(start, end - start);
    if (word.size() >= 7 && std::all_of(word.begin(), word.end(), ss_hex)) return word;
  }
  return std::nullopt;
}

std::vector<std::string> object_ids(std::string_view output) {
  std::vector<std::string> out;
  while (const auto id = next_object_id(output)) out.emplace_back(*id);
  return out;
}

std::optional<fs::path> relative_below(const fs::path& path, const fs::path& root) {
  const auto below = kit::names_below(path.native(), root.native());
  if (!below) return std::nullopt;
  fs::path rel;
  // When both paths are the same there are no names to add, and the result is an empty path, not
  // none.
  for (const std::string_view name : *below) rel /= fs::path(name);
  return rel;
}

std::vector<SeededFile> safe_config_entries(const std::vector<std::string>& keys, const fs::path& origin) {
  std::vector<SeededFile> out;
  for (const std::string& key : keys) {
    if (is_safe_relpath(key)) out.push_back(SeededFile{key, origin, false});
  }
  return out;
}

}  // namespace agents::clone
