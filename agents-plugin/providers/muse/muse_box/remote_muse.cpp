/*
 * Answers permission questions about a host's Muse, and changes its default profile, by running
 * scripts through a BoxShell and interpreting their output here. A run that returns text may still
 * have failed on the host, so success is judged by the markers or JSON lines in that text.
 * Settings are parsed and edited on this side; the write script gets the bytes that were read
 * along with the new ones, so that an edit made in between is noticed. Auto-review verdicts are
 * kept in the caller's cache, by host id and Muse version.
 */
#include "agents-plugin/providers/muse/muse_box/remote_muse.hpp"

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include <chrono>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/muse/muse_box/scripts.hpp"
#include "agents-plugin/providers/muse/muse_config/host_read.hpp"
#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "engine/enginelog/escape.hpp"
#include "engine/history/muse_journal.hpp"

namespace muse_box {

namespace {

constexpr std::string_view kJournalUnreadable = "journalUnreadable";
// For a write script that ran but left no known marker; when the shell itself fails, its own error
// text is returned instead.
constexpr std::string_view kWriteFailedRemote = "configWriteFailed:remote";

}  // namespace

// False means either unavailable or not found out. Asking the version first gives the cache key,
// so a Muse updated on the host is probed anew.
bool RemoteMuse::auto_review(muse_permission::VerdictCache& cache) const {
  auto answered = shell_.run(version_query(muse_path_), kVersionDeadline);
  if (!answered) return false;
  const std::string version = version_text(*answered);
  if (version.empty()) return false;
  // Tests whether a verdict is kept, not what it is: a stored false also returns here, without a
  // probe.
  if (const std::optional<bool> known = cache.find(host_id_, version)) return *known;

  const ProbeTexts texts{muse_permission::kProbeSettings, muse_permission::kProbeInitialize,
                         muse_permission::kProbeInitialized, muse_permission::kHostCommandId};
  auto probed = shell_.run(probe_script(muse_path_, texts), kProbeDeadline);
  if (!probed) return false;
  const std::optional<std::string_view> line = probe_answer_line(*probed);
  if (!line) return false;
  boost::system::error_code ec;
  // With `ec`, malformed JSON is reported rather than thrown; it ends the call unlogged and
  // uncached.
  const json::Value answer = boost::json::parse(*line, ec);
  if (ec) return false;
  const muse_permission::Verdict verdict = muse_permission::parse_probe_result(answer);
  applog::info("muse_permission.auto_review_probe", fmt::format("host_id={} verdict={}", enginelog::value(host_id_),
                                                                muse_permission::verdict_word(verdict)));
  // An inconclusive verdict is logged but not stored, so the next call probes again.
  if (verdict == muse_permission::Verdict::None) return false;
  const bool available = verdict == muse_permission::Verdict::Available;
  cache.store(host_id_, version, available);
  return available;
}

// One reading of the settings. `bytes` is the file's exact text, none when it is missing; the
// write script compares against it, so it must not be replaced by a re-serialised form.
struct RemoteMuse::Read {
  std::optional<std::string> bytes;
  std::optional<json::Value> document;
  std::optional<std::string> profile;
};

std::expected<RemoteMuse::Read, std::string> RemoteMuse::read() const {
  const muse_config::ScriptRunner run = [this](std::string_view script, std::chrono::milliseconds deadline) {
    return shell_.run(script, deadline);
  };
  auto bytes = muse_config::remote_settings_script(run);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  std::optional<std::string_view> text;
  // The view points into `bytes`, which may therefore be moved from only after parsing. A missing
  // file stays none instead of becoming empty text.
  if (*bytes) text = **bytes;
  auto document = muse_config::parse_settings(text);
  if (!document) return std::unexpected(std::move(document.error()));
  auto profile = muse_config::profile_of(*document);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return Read{std::move(*bytes), std::move(*document), std::move(*profile)};
}

// Returns the profile that stood before the write, none if there was none. Passing no `profile`
// clears the setting.
std::expected<std::optional<std::string>, std::string> RemoteMuse::write_profile(
    const std::optional<std::string>& profile) const {
  // A file changed between the read and the write is read again once.
  for (int attempt = 1;; ++attempt) {
    auto read = this->read();
    if (!read) return std::unexpected(std::move(read.error()));
    // Checked after the read, so an error in the host's settings is reported ahead of an invalid
    // id.
    if (profile && !muse_config::is_profile_id(*profile))
      return std::unexpected(std::string(muse_config::kInvalidValue));
    // Moves only the document out; `bytes` and `profile` of the same read are still needed below.
    auto edited = muse_config::apply_edits(std::move(read->document), muse_config::profile_edit(profile), true);
    if (!edited) return std::unexpected(std::move(edited.error()));
    const std::string written = muse_config::serialise(*edited);

    auto out = shell_.run(write_script(read->bytes, written), kWriteDeadline);
    if (!out) return std::unexpected(std::move(out.error()));
    switch (write_marker(*out)) {
      case WriteMarker::written:
        applog::info("muse_box.write_profile", fmt::format("host_id={} outcome=written", enginelog::value(host_id_)));
        return std::move(read->profile);
      case WriteMarker::busy:
        return std::unexpected(std::string(muse_config::kBusy));
      case WriteMarker::changed:
        // Continues the for loop, so the file is read and edited afresh. If {"a":1} became {"a":2}
        // meanwhile, the second write keeps the 2. A second change gives busy, after four shell
        // runs at most.
        if (attempt == 1) continue;
        return std::unexpected(std::string(muse_config::kBusy));
      case WriteMarker::none:
        // Leaves only the switch, to reach the failure below.
        break;
    }
    return std::unexpected(std::string(kWriteFailedRemote));
  }
}

namespace {

// The probe; `missing` is the answer without a journal.
std::expected<std::optional<muse_permission::Committed>, std::string> rm_journal_probe(
    const BoxShell& shell, std::string_view session_id,
    const std::expected<std::optional<muse_permission::Committed>, std::string>& missing) {
  const auto candidates = muse_journal::session_journal_candidates(session_id);
  // An id that names no journal, such as "../../etc", is answered without running the shell.
  if (!candidates) return missing;
  std::vector<std::string> relative;
  // Gives "/" separators whatever this computer uses, as the host's shell needs them.
  for (const auto& path : *candidates) relative.push_back(path.generic_string());
  auto out = shell.run(journal_script(relative), kJournalDeadline);
  if (!out) return std::unexpected(std::string(kJournalUnreadable));
  const JournalAnswer answer = read_journal_answer(*out);
  switch (answer.kind) {
    case JournalAnswer::Kind::no_journal:
      return missing;
    case JournalAnswer::Kind::unreadable:
      return std::unexpected(std::string(kJournalUnreadable));
    case JournalAnswer::Kind::journal:
      break;
  }
  std::optional<muse_permission::Committed> best;
  for (const std::string_view line : answer.lines) {
    std::optional<muse_permission::Committed> commit = muse_permission::last_commit_of_line(line);
    // ">=" lets the later line win a tie: epochs 9, 9, 7 give the second 9. Lines without a commit
    // are skipped.
    if (commit && (!best || commit->epoch >= best->epoch)) best = std::move(commit);
  }
  // None here means a journal without commits, for the strict caller too; `missing` covers only an
  // absent one.
  return best;
}

}  // namespace

// A missing journal and one without commits both answer none.
std::expected<std::optional<muse_permission::Committed>, std::string> muse_journal_probe_remote(
    const BoxShell& shell, std::string_view session_id) {
  return rm_journal_probe(shell, session_id, std::optional<muse_permission::Committed>());
}

// Reports a missing journal as an error, so the caller can tell it from one without commits.
std::expected<std::optional<muse_permission::Committed>, std::string> muse_journal_probe_remote_strict(
    const BoxShell& shell, std::string_view session_id) {
  return rm_journal_probe(shell, session_id, std::unexpected(std::string(kNoJournalCode)));
}

}  // namespace muse_box
