/*
 * Deletes directory trees by renaming them to a trash name first, and clears what earlier
 * deletions left behind. remove_clone renames, deletes with retries, then sweeps the clone's
 * parent folder for older trash. discard_partial_warming walks a clone, moves marked folders to
 * the same kind of trash name and hands each to a starter. No state is shared in memory: the trash
 * names on disk link the two paths, so the sweep can finish what a background deletion did not.
 */
#include "agents-plugin/clones/removal/clone_removal/removal.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <optional>
#include <string>
#include <system_error>
#include <thread>

#include "agents-plugin/clones/paths/clone_names/names.hpp"
#include "agents-plugin/clones/paths/clone_names/scratch_name.hpp"
#include "engine/enginelog/enginelog.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOsClutter = ".DS_Store";

void log(std::string_view level, const std::string& rest) {
  enginelog::write_line("[vantory] " + enginelog::timestamp() + " " + std::string(level) + " " + rest);
}

// A decimal number with an optional "+", fitting 32 bits.
std::optional<std::uint32_t> marker_number(std::string_view text) {
  // from_chars accepts no plus sign, and no minus for an unsigned type, so "+12" gives 12 while
  // "++12" and "-3" fail.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end check refuses text with a tail, such as "2-3"; 4294967296 already fails through ec.
  if (ec != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool entry_is_directory(const fs::directory_entry& entry) {
  std::error_code ec;
  // is_directory follows links, so the second test keeps a link to a folder from being entered or
  // swept.
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

}  // namespace

kit::IoResult<> remove_tree_with_retry(const fs::path& path, const RemovalPauses& pauses) {
  kit::IoError last;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    std::error_code ec;
    fs::remove_all(path, ec);
    // Another process may delete the tree between attempts; that counts as done.
    if (!ec || ec == std::errc::no_such_file_or_directory) return {};
    last = kit::from_errno(ec.value());
    log("WARN", "clone.remove_retry path=" + kit::lossy_utf8(path.native()) + " attempt=" + std::to_string(attempt) +
                    " err=" + kit::describe(last));
    if (attempt == 1) std::this_thread::sleep_for(pauses.after_first);
    if (attempt == 2) std::this_thread::sleep_for(pauses.after_second);
  }
  return std::unexpected(last);
}

Result<> remove_clone(const fs::path& path, const RemovalPauses& pauses) {
  std::error_code ec;
  (void)fs::status(path, ec);  // links followed: a dangling one has nothing to remove
  if (!ec) {
    const auto trash = scratch_sibling(path, kTrashPrefix);
    std::error_code rename_ec;
    // The rename moves a link itself, so its target stays where it is.
    if (trash) fs::rename(path, *trash, rename_ec);
    if (trash && !rename_ec) {
      if (auto removed = remove_tree_with_retry(*trash, pauses); !removed) {
        return std::unexpected(io_failure("remove trashed clone dir " + trash->string(), removed.error()));
      }
    } else if (auto removed = remove_tree_with_retry(path, pauses); !removed) {
      return std::unexpected(io_failure("remove clone dir " + path.string(), removed.error()));
    }
  }
  const fs::path name = path.filename();
  // The sweep needs a name to match and a parent to list; "alice" alone has no parent path and
  // ends here.
  if (name.empty() || name == "." || name == ".." || !path.has_parent_path()) return {};
  std::error_code list_ec;
  fs::directory_iterator it(path.parent_path(), list_ec);
  if (list_ec) return {};
  for (; it != fs::directory_iterator(); it.increment(list_ec)) {
    if (list_ec) return {};
    if (!entry_is_directory(*it)) continue;
    const auto named = parse_scratch_name(it->path().filename().native(), kTrashPrefix);
    // The whole name must match, so removing "alice" leaves the trash of "alice-more" alone.
    if (!named || *named != name.native()) continue;
    if (auto removed = remove_tree_with_retry(it->path(), pauses); !removed) {
      return std::unexpected(io_failure("remove trashed clone dir " + it->path().string(), removed.error()));
    }
  }
  return {};
}

Result<> remove_clone_parent_if_empty(const fs::path& dir) {
  std::error_code ec;
  (void)fs::status(dir, ec);
  if (ec) return {};
  fs::directory_iterator it(dir, ec);
  if (!ec) {
    bool only_clutter = true;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code type_ec;
      // A folder or a link called ".DS_Store" counts as content and keeps the parent folder.
      if (it->path().filename() != kOsClutter || !it->is_regular_file(type_ec) || it->is_symlink(type_ec)) {
        only_clutter = false;
        break;
      }
    }
    // ec is tested again because a listing that broke off says nothing about the entries not yet
    // seen.
    if (!ec && only_clutter) ::unlink((dir / kOsClutter).c_str());
  }
  // rmdir refuses a folder that is not empty, so an entry created after the listing is not lost.
  if (::rmdir(dir.c_str()) != 0) {
    return std::unexpected(io_failure("remove clone parent dir " + dir.string(), kit::last_error()));
  }
  return {};
}

WarmingMarker parse_warming_marker(std::string_view name) {
  const std::size_t at = name.find(kWarmingMark);
  if (at == std::string_view::npos) return {};
  std::string_view rest = name.substr(at + kWarmingMark.size());
  if (rest.empty()) return {WarmingMarker::Kind::Bare, 0};
  if (!rest.starts_with('-')) return {};
  rest.remove_prefix(1);
  const std::size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return {};
  const auto pid = marker_number(rest.substr(0, dash));
  // The counter is checked but not returned: "-4242-1" gives pid 4242, while "-1-2-3" fails on the
  // counter "2-3".
  if (!pid || !marker_number(rest.substr(dash + 1))) return {};
  return {WarmingMarker::Kind::Owned, *pid};
}

void discard_on_own_thread(const fs::path& trash) {
  // The path is captured by copy because the thread can outlive the caller's argument.
  std::thread([trash] { discard_in_background(trash); }).detach();
}

void discard_partial_warming(const fs::path& clone_root, const fs::path& dir, const DiscardStarter& start) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!entry_is_directory(*it)) continue;
    const std::string name = kit::lossy_utf8(it->path().filename().native());
    if (name == ".git") continue;
    if (parse_warming_marker(name).kind != WarmingMarker::Kind::None) {
      // Named after the clone root, not the marked folder, since remove_clone's sweep lists only
      // the clone's parent and matches the clone's name.
      const auto trash = scratch_sibling(clone_root, kTrashPrefix);
      std::error_code rename_ec;
      if (trash) fs::rename(it->path(), *trash, rename_ec);
      if (trash && !rename_ec) start(*trash);
      else (void)remove_clone(it->path());
      continue;
    }
    if (is_heavy_dir_name(name)) continue;
    discard_partial_warming(clone_root, it->path(), start);
  }
}

void discard_in_background(const fs::path& trash) {
  const auto started = std::chrono::steady_clock::now();
  std::error_code ec;
  fs::remove_all(trash, ec);
  const bool ok = !ec || ec == std::errc::no_such_file_or_directory;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  log("INFO", std::string("warming_partial_discarded ok=") + (ok ? "true" : "false") +
                  " dur_ms=" + std::to_string(ms.count()));
}

}  // namespace agents::clone
