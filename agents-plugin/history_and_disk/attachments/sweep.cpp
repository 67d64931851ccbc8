/*
 * Deletes image files in the attachment roots that nothing refers to any more. A sweep publishes
 * this installation's holds, freezes the references, collects every live path and only then walks
 * the roots, removing old files that are not in that set. The order matters: the freeze guard has
 * to be held from before the references are read until the last unlink. Any doubt about the live
 * set ends the sweep with nothing deleted, whereas trouble with one root or file only skips that
 * one. The references come from the engine when there is one, otherwise from the workspace file.
 */
#include "agents-plugin/history_and_disk/attachments/sweep.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/history_and_disk/attachments/canonical.hpp"
#include "agents-plugin/workspace_store/app_store/engine_backend.hpp"
#include "agents-plugin/workspace_store/app_store/store.hpp"
#include "agents-plugin/workspace_store/workspace/ops.hpp"
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "agents-plugin/workspace_store/workspace_lock/lock.hpp"
#include "kit/io_error.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace attachments {

namespace fs = std::filesystem;

namespace {

std::string_view sw_kind(int err) { return kit::kind_name(kit::full_kind_of_errno(err)); }

// Steps 3 to 5 of `live`: the references of `ws`, the held set, every holds file.
std::expected<std::set<std::string>, std::string> sw_live_of(const workspace::Workspace& ws, HoldsRegistry& holds,
                                                             const fs::path& holds_dir,
                                                             const std::vector<std::string>& peers) {
  std::set<std::string> live = workspace::attachment_references(ws);
  std::vector<std::string> held;
  {
    // The registry is copied under its lock, which is released before the slower work on the file
    // system.
    std::lock_guard lock(holds.mutex);
    held.assign(holds.paths.begin(), holds.paths.end());
  }
  insert_canonical_paths(live, held);
  // A failure here is passed up instead of continuing with what was found so far, since a path
  // missing from the set is a file that may be deleted.
  auto all = read_holds(holds_dir, peers);
  if (!all) return std::unexpected(std::move(all.error()));
  // This installation's holds may come in twice, from memory and from its file. The copy in memory
  // counts even when publishing failed.
  live.insert(all->begin(), all->end());
  return live;
}

}  // namespace

// Accepts 32 lowercase hex digits followed by ".png", 36 characters in all. Other names, uppercase
// digits or dashes included, are never touched by the sweep.
bool is_candidate_name(std::string_view name) {
  if (name.size() != 36 || !name.ends_with(".png")) return false;
  for (char c : name.substr(0, 32)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// The returned guard owns the lock, which is held until the last copy of the shared pointer is
// gone.
std::expected<FreezeGuard, std::string> WorkspaceReferences::freeze() {
  auto locked = workspace_lock::LockedFile::acquire(workspace_lock::lock_path_for(file_));
  if (!locked) return std::unexpected("lockUnavailable err=" + locked.error().text());
  return std::make_shared<workspace_lock::LockedFile>(std::move(*locked));
}

std::expected<std::set<std::string>, std::string> WorkspaceReferences::live() {
  auto text = kit::read_regular_file(file_);
  if (!text) {
    // An absent workspace is an error, not an empty set of references; taken as empty it would
    // make every old image without a hold an orphan.
    if (text.error() == ENOENT) return std::unexpected(std::string("workspaceAbsent"));
    return std::unexpected(fmt::format("workspaceUnreadable kind={}", sw_kind(text.error())));
  }
  // Damaged text is refused before decoding, so that no reference is read in an altered form.
  if (!kit::valid_utf8(*text)) return std::unexpected(std::string("workspaceUnparseable"));
  auto ws = workspace_codec::decode(*text);
  if (!ws) return std::unexpected(std::string("workspaceUndecodable"));
  return sw_live_of(*ws, holds_, holds_dir_, peers_);
}

std::expected<std::set<std::string>, std::string> EngineReferences::live() {
  auto ws = read_();
  if (!ws) return std::unexpected(std::move(ws.error()));
  return sw_live_of(*ws, holds_, holds_dir_, peers_);
}

void sweep_orphans(const AttachmentRoots& roots, AttachmentReferences& references, HoldsRegistry& holds,
                   std::chrono::system_clock::time_point started) {
  // Age is measured from the start time passed in, not from the moment a file is reached, so a
  // long sweep does not bring more files over the limit.
  const auto cutoff = started - std::chrono::seconds(3600);
  {
    // Written even when the set is empty or unchanged, because a reader that names this
    // installation as a peer fails without its file. The lock is released at the end of the block,
    // as live() takes it again.
    std::lock_guard lock(holds.mutex);
    publish_holds(holds_file_of(roots), holds.paths);
  }
  auto frozen = references.freeze();
  if (!frozen) {
    applog::warn("attachments.sweep_skipped", "reason=freezeFailed detail=" + frozen.error());
    return;
  }
  // Read after the freeze; a reference added between an earlier read and the freeze would be
  // missed and its file deleted.
  auto live = references.live();
  if (!live) {
    // This one error has a log line of its own; the others share a reason and add their text as
    // detail.
    if (live.error() == "storeUnavailable") {
      applog::warn("attachments.sweep_skipped", "reason=storeUnavailable");
    } else {
      applog::warn("attachments.sweep_skipped", "reason=referencesUnreadable detail=" + live.error());
    }
    return;
  }
  std::uint64_t deleted = 0;
  std::uint64_t too_young = 0;
  std::vector<fs::path> all{roots.primary};
  all.insert(all.end(), roots.legacy.begin(), roots.legacy.end());
  for (const auto& root : all) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(root, ec);
    if (ec) {
      // A root that was never created is normal and passes silently; other failures are logged.
      if (ec != std::errc::no_such_file_or_directory) {
        applog::warn("attachments.sweep_root_unresolved", fmt::format("kind={}", sw_kind(ec.value())));
      }
      continue;
    }
    fs::directory_iterator it(canonical, ec);
    if (ec) {
      applog::warn("attachments.sweep_root_unlistable", fmt::format("kind={}", sw_kind(ec.value())));
      continue;
    }
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      const std::string name = it->path().filename().string();
      if (!is_candidate_name(name)) continue;
      // Built on the canonical root because the live set is compared as text and holds are entered
      // in canonical form.
      const fs::path path = canonical / name;
      struct stat st {};
      // lstat keeps links from being followed, so only regular files in the root itself are
      // considered.
      if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      if (live->contains(path.string())) continue;
      const auto modified = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
      // Strictly older: with a start at 12:00:00 the cutoff is 11:00:00, so a file from 10:59:59
      // goes and one from exactly 11:00:00 counts as too young. The margin spares a fresh image
      // whose reference is not recorded yet.
      if (modified < cutoff) {
        if (::unlink(path.c_str()) == 0) {
          ++deleted;
        } else if (errno != ENOENT) {
          applog::warn("attachments.sweep_delete_failed", fmt::format("kind={}", sw_kind(errno)));
        }
      } else {
        ++too_young;
      }
    }
  }
  // Releases the guard as soon as the deletions are over, before the summary is logged.
  frozen->reset();
  applog::info("attachments.sweep_done", fmt::format("deleted={} too_young={}", deleted, too_young));
}

// Gathers what a sweep needs, and gives up with a logged reason when the roots or the private
// directory cannot be resolved. Callers get no result; the log is the only report.
void run_orphan_sweep(agents_plugin::AppState& state, std::chrono::system_clock::time_point started) {
  auto roots = attachment_roots(state.dirs());
  if (!roots) {
    applog::warn("attachments.sweep_skipped", "reason=rootsUnresolved err=" + roots.error().describe());
    return;
  }
  auto dir = kit::app_private_dir(state.dirs(), "agents");
  if (!dir) {
    applog::warn("attachments.sweep_skipped", "reason=workspaceUnresolved err=" + dir.error().describe());
    return;
  }
  std::vector<std::string> peers;
  // A peer listed here must have a holds file or the sweep is skipped, so it is listed only when
  // peer_has_run says so; otherwise an install without that peer could never sweep.
  if (kit::peer_has_run(state.dirs())) peers.emplace_back(kNightlyInstall);
  const fs::path holds_dir = holds_file_of(*roots).dir;
  // the write lock's own choice: the engine once one is selected, else the file
  auto store = store::Store::for_app(state, state.store());
  // A store that could not be had counts as no engine and leads to the workspace file.
  auto engine = store ? store->resolved_engine() : nullptr;
  if (engine) {
    // The lambda captures its own copy of engine. This branch returns, so peers is moved from only
    // once.
    EngineReferences references(
        [engine]() { return engine->plain_read(); },
        holds_dir, std::move(peers), state.attachment_holds);
    sweep_orphans(*roots, references, state.attachment_holds, started);
    return;
  }
  WorkspaceReferences references(*dir / "agents.json", holds_dir, std::move(peers), state.attachment_holds);
  sweep_orphans(*roots, references, state.attachment_holds, started);
}

}  // namespace attachments
