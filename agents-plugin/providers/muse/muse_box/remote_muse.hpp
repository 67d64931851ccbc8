// The Muse installation of one host: whether its auto-review works, the
// write of its default permission profile, and the latest profile commit in
// a session journal there. Everything runs as shell scripts through the
// host's box shell and blocks the calling thread for up to the scripts'
// deadlines (10 + 35 s for a probe, 15 s per read and per write attempt).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/providers/muse/muse_box/box.hpp"
#include "agents-plugin/providers/muse/muse_permission/journal.hpp"
#include "agents-plugin/providers/muse/muse_permission/auto_review.hpp"

namespace muse_box {

class RemoteMuse {
 public:
  // `shell` must outlive the object. `muse_path` is the host's Muse program
  // ("muse" when none is recorded).
  RemoteMuse(const BoxShell& shell, std::string host_id, std::string muse_path)
      : shell_(shell), host_id_(std::move(host_id)), muse_path_(std::move(muse_path)) {}

  // Whether auto-review works with the host's Muse. A verdict is kept in
  // `cache` under (host id, Muse version); a probe that cannot decide answers
  // false and keeps nothing, so the next call probes again.
  bool auto_review(muse_permission::VerdictCache& cache) const;

  // Sets permissions.default_profile (removes it for none) in the host's
  // settings file; answers the profile it named before. Refusals: the read's
  // and the document's codes, "harnessInvalidValue" for a profile that is
  // not one of the four ids, "museSettingsBusy" (the lock was held, or the
  // file changed under both attempts), "configWriteFailed:remote" (the write
  // ended without a marker), or the shell's error text.
  std::expected<std::optional<std::string>, std::string> write_profile(const std::optional<std::string>& profile) const;

 private:
  struct Read;
  // The settings file's bytes (none: no file), its document and its profile.
  std::expected<Read, std::string> read() const;

  const BoxShell& shell_;  // the host's shell; not owned
  std::string host_id_;    // the verdict cache's box key
  std::string muse_path_;  // the host's Muse program
};

// The latest permission-profile commit in the journal of `session_id` on the
// box (the highest epoch; on equal epochs the later line); none without a
// journal or a commit in it. Error: "journalUnreadable" when the probe could
// not be run or its answer is not understood.
std::expected<std::optional<muse_permission::Committed>, std::string> muse_journal_probe_remote(
    const BoxShell& shell, std::string_view session_id);
// The same, but a session without a journal there (or whose id names no
// journal) is "noJournal".
inline constexpr std::string_view kNoJournalCode = "noJournal";
std::expected<std::optional<muse_permission::Committed>, std::string> muse_journal_probe_remote_strict(
    const BoxShell& shell, std::string_view session_id);

}  // namespace muse_box
