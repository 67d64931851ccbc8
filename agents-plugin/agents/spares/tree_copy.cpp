/*
 * Finds build output in a clone, lists one such folder's copy as steps, and carries out a single
 * step. Steps from plan_tree_copy have to go to apply_copy_op in their order, since a folder must
 * exist before its entries are copied. The search passes over folders it cannot open, while the
 * plan gives back an error for them; neither enters a link. No state is kept between calls.
 */
#include "agents-plugin/agents/spares/tree_copy.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <string>
#include <system_error>

#include "agents-plugin/clones/clone/copy.hpp"
#include "kit/utf8.hpp"

namespace spares {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 8> kBuildOutputNames = {".next",      ".nuxt",     "target",
                                                               ".build",     ".gradle",   ".dart_tool",
                                                               ".svelte-kit", "__pycache__"};

kit::IoError tc_io(const std::error_code& ec, std::string context) {
  return kit::from_errno(ec.value(), std::move(context));
}

// A folder, not a link to one.
bool tc_is_real_dir(const fs::directory_entry& entry) {
  // is_directory follows links, so a link to a folder passes the first test and needs the second.
  std::error_code ec;
  return entry.is_directory(ec) && !entry.is_symlink(ec);
}

void tc_find(const fs::path& root, const fs::path& rel, std::vector<fs::path>& out) {
  std::error_code ec;
  fs::directory_iterator it(rel.empty() ? root : root / rel, ec);
  if (ec) return;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return;
    if (!tc_is_real_dir(*it)) continue;
    const fs::path name = it->path().filename();
    // Tested before the build names, so `node_modules/x/target` is not found, while `app/target`
    // is listed and its own subfolders are not searched.
    if (name == ".git" || name == "node_modules") continue;
    const fs::path below = rel.empty() ? name : rel / name;
    if (is_build_output_name(name.native())) {
      out.push_back(below);
      continue;
    }
    tc_find(root, below, out);
  }
}

kit::IoResult<> tc_plan(const fs::path& dir, const fs::path& rel, std::vector<CopyOp>& ops) {
  const fs::path at = rel.empty() ? dir : dir / rel;
  std::error_code ec;
  fs::directory_iterator it(at, ec);
  if (ec) return std::unexpected(tc_io(ec, "read dir " + kit::lossy_utf8(at.native())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(tc_io(ec, "read dir " + kit::lossy_utf8(at.native())));
    const fs::path entry_rel = rel.empty() ? it->path().filename() : rel / it->path().filename();
    // symlink_status looks at the link itself, so a link to a folder becomes one CopyFile step;
    // following it could leave the tree or loop.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(tc_io(ec, "read type of " + kit::lossy_utf8(it->path().native())));
    if (!fs::is_directory(status)) {
      ops.push_back({CopyOp::Kind::CopyFile, entry_rel});
      continue;
    }
    // Goes in ahead of the folder's own entries: `a/b.txt` gives CreateDir `a`, then CopyFile
    // `a/b.txt`. The root gets no step, so its copy must already exist when the first step is
    // applied.
    ops.push_back({CopyOp::Kind::CreateDir, entry_rel});
    if (auto inner = tc_plan(dir, entry_rel, ops); !inner) return inner;
  }
  return {};
}

}  // namespace

bool is_build_output_name(std::string_view name) {
  return std::find(kBuildOutputNames.begin(), kBuildOutputNames.end(), name) != kBuildOutputNames.end();
}

std::vector<fs::path> find_build_output_dirs(const fs::path& root) {
  std::vector<fs::path> out;
  tc_find(root, {}, out);
  return out;
}

kit::IoResult<std::vector<CopyOp>> plan_tree_copy(const fs::path& dir) {
  std::vector<CopyOp> ops;
  if (auto planned = tc_plan(dir, {}, ops); !planned) return std::unexpected(planned.error());
  return ops;
}

kit::IoResult<> apply_copy_op(const CopyOp& op, const fs::path& source_root, const fs::path& destination_root) {
  const fs::path from = source_root / op.rel;
  const fs::path to = destination_root / op.rel;
  if (op.kind == CopyOp::Kind::CreateDir) {
    if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(kit::last_error("create " + kit::lossy_utf8(to.native())));
    // The umask has cut the mode by now, 0777 to 0755 under 022, so the source's bits are set
    // outright; a failure here leaves the folder as made.
    if (struct stat st {}; ::stat(from.c_str(), &st) == 0) ::chmod(to.c_str(), st.st_mode & 07777);
    return {};
  }
  auto copied = agents::clone::clonefile_path(from, to);
  if (!copied && agents::clone::is_clone_fallback_error(copied.error())) copied = agents::clone::copy_path(from, to);
  if (!copied) {
    kit::IoError error = copied.error();
    error.context = "copy " + kit::lossy_utf8(from.native()) + " -> " + kit::lossy_utf8(to.native());
    return std::unexpected(error);
  }
  return {};
}

}  // namespace spares
