/*
 * Walks a folder tree and deletes scratch folders whose owner process is gone. sweep_leftovers
 * lists a folder, lets leftover_verdict judge each subfolder by its name, and then removes it
 * through delete_in_scope, leaves it, or descends into it. The scope root is handed down unchanged
 * through the recursion, so each removal is checked against the same boundary.
 */
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <climits>
#include <system_error>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"
#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/history_and_disk/gc/gc.hpp"
#include "engine/enginelog/escape.hpp"
#include "kit/decimal.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace gc {
namespace fs = std::filesystem;
namespace {

// Decimal digits after at most one '+', fitting 32 bits.
std::optional<std::uint32_t> gc_u32(std::string_view text) {
  const auto value = kit::parse_unsigned(text, UINT32_MAX);
  if (!value) return std::nullopt;
  return static_cast<std::uint32_t>(*value);
}

LeftoverVerdict gc_probe(std::uint32_t pid) {
  return transport::process_alive(transport::Transport::local(), pid) ? LeftoverVerdict::Keep
                                                                        : LeftoverVerdict::Remove;
}

// Whole names are compared, so "target-old" is still searched.
bool gc_never_searched(std::string_view name) {
  static constexpr std::string_view kNames[] = {".git",   "node_modules", ".next",      ".nuxt",      "target",
                                                ".build", ".gradle",      ".dart_tool", ".svelte-kit", "__pycache__"};
  for (const std::string_view n : kNames)
    if (n == name) return true;
  return false;
}

}  // namespace

bool within_scope(const fs::path& path, const fs::path& root) {
  return kit::names_below_without_dots(path.native(), root.native()).has_value();
}

bool delete_in_scope(const fs::path& scope_root, const fs::path& path) {
  if (!within_scope(path, scope_root)) {
    applog::warn("gc", "refused out-of-scope delete path=" + enginelog::value(path.string()));
    return false;
  }
  // Reached only after the scope check. True means the folder was removed, which the sweep relies
  // on for its count.
  const auto removed = agents::clone::remove_clone(path);
  if (!removed) {
    applog::warn("gc", "delete failed path=" + enginelog::value(path.string()) +
                           " err=" + enginelog::value(removed.error().text()));
    return false;
  }
  return true;
}

LeftoverVerdict leftover_verdict(std::string_view name) {
  if (name.starts_with(".building-") || name.starts_with(".trash-")) {
    // Read from the end, because the part after the prefix may itself contain "-". In
    // ".building-a-b-+77-+3" the last dash precedes the counter +3 and the one before it the pid
    // +77.
    const std::size_t last = name.rfind('-');
    if (last == std::string_view::npos || last == 0) return LeftoverVerdict::Keep;
    const std::size_t middle = name.rfind('-', last - 1);
    // ".trash-" alone has a single dash and ends here. ".trash-web-4120" has two, but "web" is
    // then read as the pid and fails to parse, so it is kept as well.
    if (middle == std::string_view::npos) return LeftoverVerdict::Keep;
    const auto pid = gc_u32(name.substr(middle + 1, last - middle - 1));
    // The counter is not used further, but must be a number for the name to count as a scratch
    // name at all.
    if (!pid || !gc_u32(name.substr(last + 1))) return LeftoverVerdict::Keep;
    return gc_probe(*pid);
  }
  const agents::clone::WarmingMarker mark = agents::clone::parse_warming_marker(name);
  switch (mark.kind) {
    case agents::clone::WarmingMarker::Kind::None: return LeftoverVerdict::NotLeftover;
    case agents::clone::WarmingMarker::Kind::Bare: return LeftoverVerdict::Remove;
    case agents::clone::WarmingMarker::Kind::Owned: break;
  }
  return gc_probe(mark.pid);
}

void sweep_leftovers(const fs::path& dir, const fs::path& scope_root, std::uint64_t& deleted) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  // Collected first, so that no entry is deleted while the directory is still being read.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A read error ends the listing; the entries gathered so far are still judged.
    if (ec) break;
    entries.push_back(it->path());
  }
  for (const fs::path& entry : entries) {
    // Looks at the entry itself, so a link to a folder is not a directory here and is passed over,
    // whatever its name.
    const auto status = fs::symlink_status(entry, ec);
    if (ec || !fs::is_directory(status)) continue;
    const std::string name = entry.filename().string();
    // A folder whose name is not valid UTF-8 is neither judged nor entered.
    if (!kit::valid_utf8(name)) continue;
    switch (leftover_verdict(name)) {
      // Kept folders are not entered either, so a scratch folder nested in a live one stays.
      case LeftoverVerdict::Keep: break;
      case LeftoverVerdict::Remove:
        if (delete_in_scope(scope_root, entry)) ++deleted;
        break;
      case LeftoverVerdict::NotLeftover:
        if (!gc_never_searched(name)) sweep_leftovers(entry, scope_root, deleted);
        break;
    }
  }
}

}  // namespace gc
