/*
 * Splits a folder copy into planning and execution. The planner walks the source depth first and
 * lists relative steps without writing anything; the executor joins one step to both roots and
 * performs it. Steps must run in list order, and the destination root must already exist, since
 * the plan has no step for it.
 */
#include "agents-plugin/agents/hosts/spares/tree_copy.hpp"

#include <sys/stat.h>

#include <string>
#include <system_error>

#include "agents-plugin/clones/copy/clone_copy/copy.hpp"
#include "kit/utf8.hpp"

namespace spares {
namespace {

namespace fs = std::filesystem;

kit::IoError tc_io(const std::error_code& ec, std::string context) {
  return kit::from_errno(ec.value(), std::move(context));
}

kit::IoResult<> tc_plan(const fs::path& dir, const fs::path& rel, std::vector<CopyOp>& ops) {
  const fs::path at = rel.empty() ? dir : dir / rel;
  std::error_code ec;
  fs::directory_iterator it(at, ec);
  if (ec) return std::unexpected(tc_io(ec, "read dir " + kit::lossy_utf8(at.native())));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(tc_io(ec, "read dir " + kit::lossy_utf8(at.native())));
    const fs::path entry_rel = rel.empty() ? it->path().filename() : rel / it->path().filename();
    // The link itself is examined, not its target, so a link to a folder becomes one CopyFile step
    // and the walk cannot loop through it.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(tc_io(ec, "read type of " + kit::lossy_utf8(it->path().native())));
    if (!fs::is_directory(status)) {
      ops.push_back({CopyOp::Kind::CopyFile, entry_rel});
      continue;
    }
    // Listed before its contents because mkdir makes one level only: "a" must exist before "a/b".
    ops.push_back({CopyOp::Kind::CreateDir, entry_rel});
    if (auto inner = tc_plan(dir, entry_rel, ops); !inner) return inner;
  }
  return {};
}

}  // namespace

kit::IoResult<std::vector<CopyOp>> plan_tree_copy(const fs::path& dir) {
  std::vector<CopyOp> ops;
  // On failure the steps gathered so far are dropped, so callers never get a partial plan.
  if (auto planned = tc_plan(dir, {}, ops); !planned) return std::unexpected(planned.error());
  return ops;
}

kit::IoResult<> apply_copy_op(const CopyOp& op, const fs::path& source_root, const fs::path& destination_root) {
  const fs::path from = source_root / op.rel;
  const fs::path to = destination_root / op.rel;
  if (op.kind == CopyOp::Kind::CreateDir) {
    // An existing folder fails the step with EEXIST.
    if (::mkdir(to.c_str(), 0777) != 0) return std::unexpected(kit::last_error("create " + kit::lossy_utf8(to.native())));
    // Restores bits the umask removed: under umask 022 mkdir yields 0755, and a 0775 source brings
    // back group write. Failure here does not fail the step.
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
