/*
 * Sorts agents by whether their conversation can be resumed and writes the outcome as a JSON file.
 * `run_audit` drives it: `classify_threads` lists the remote hosts first, counts the recorded
 * sessions, then gathers `Facts` per agent from disk or from those listings and lets `ta_verdict`
 * turn them into a bucket and reason. `audit_document` renders the rows and `ta_write` replaces
 * the file. Failures to list become rows rather than errors, while failures to write end in a
 * warning. A stop request is looked at between hosts and once more before the document is built.
 */
#include "agents-plugin/agents/state/thread_audit/audit.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "agents-plugin/agents/state/agent_ownership/io_kind_name.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "engine/hydrate/transcripts.hpp"
#include "json/value.hpp"
#include "json/writer.hpp"
#include "names/names.hpp"

namespace thread_audit {

namespace fs = std::filesystem;
using hydrate::TranscriptEntry;

namespace {

// One host's listing, or why there is none.
using HostListing = std::expected<history_retention::TranscriptListing, std::string>;

// The result has an entry only for hosts that were tried. A host skipped here, or left over after
// a stop, has no key, and `ta_remote` reads that the same way as a failed listing.
std::map<std::string, HostListing, std::less<>> ta_list_hosts(const workspace::Workspace& ws,
                                                              const RemoteLister& list_remote,
                                                              const std::stop_token& stop) {
  std::map<std::string, HostListing, std::less<>> out;
  for (const auto& host : ws.hosts) {
    if (!host.remote_base_root) continue;
    std::vector<history_retention::AgentCwd> agents;
    // The folder is built from ids, not read from the agent's clone_path: base "/srv/vy", project
    // "p2" and agent "r-stash" give "/srv/vy/clones/p2/r-stash".
    for (const auto& p : ws.projects)
      for (const auto& a : p.agents)
        if (a.host_id == host.id)
          agents.push_back({a.id, transport::remote_path_join(transport::PathStyle::Posix, *host.remote_base_root,
                                                              {"clones", p.id, a.id})});
    if (agents.empty()) continue;
    // Checked before each connection only; a listing already under way runs to its end.
    if (stop.stop_requested()) break;
    auto conn = transport::host_conn(host);
    if (!conn) {
      out.emplace(host.id, std::unexpected(std::string("hostUnreachable")));
      continue;
    }
    out.emplace(host.id, list_remote(*conn, agents));
  }
  return out;
}

// The defaults mean "nothing found out", so an early return from `ta_local` or `ta_remote` leaves
// a state that `ta_verdict` can judge.
struct Facts {
  bool folder = false;  // the working folder is known
  bool listed = false;  // the transcripts could be listed
  bool remote = false;
  bool own = false;     // the recorded session's transcript is there
  std::vector<TranscriptEntry> transcripts;
};

// Session id -> how many agents of the snapshot record it.
using Recorded = std::map<std::string, std::size_t, std::less<>>;

// Whether an agent other than `a` records `session`.
bool ta_others_record(const Recorded& recorded, const workspace::Agent& a, std::string_view session) {
  // The count includes `a` itself when it records the session, so that one is taken off: a count
  // of 1 that is its own gives 1 > 1, false, while a count of 2 gives true.
  const auto it = recorded.find(session);
  if (it == recorded.end()) return false;
  const bool own = a.claude_session_id && *a.claude_session_id == session;
  return it->second > (own ? 1u : 0u);
}

// The order of the tests is the rule: a missing folder is judged before a failed listing, and the
// agent's own session before any other transcript.
std::pair<Bucket, std::string_view> ta_verdict(const workspace::Agent& a, const Facts& f, const Recorded& recorded) {
  if (!f.folder) return a.last_active_at ? std::pair{Bucket::at_risk, "noCloneButActive"} : std::pair{Bucket::never_used, "noClone"};
  if (!f.listed) return {Bucket::unknown, f.remote ? "hostUnreachable" : "unreadable"};
  if (f.own) return {Bucket::resumable, "stash"};
  // Without its own transcript an agent may adopt one that no other agent records and that was
  // modified no earlier than the agent's creation; the same second counts.
  for (const auto& t : f.transcripts)
    if (!ta_others_record(recorded, a, t.session_id) && t.mtime_sec >= a.created_at) return {Bucket::resumable, "transcript"};
  if (!f.transcripts.empty())
    return a.claude_session_id ? std::pair{Bucket::at_risk, "stashMissingOthersExist"}
                               : std::pair{Bucket::at_risk, "noneAdoptable"};
  return a.last_active_at ? std::pair{Bucket::at_risk, "activeButNoTranscript"} : std::pair{Bucket::never_used, "noTranscript"};
}

// An in-place agent uses the project's folder even when it also has a clone path.
Facts ta_local(const workspace::Project& p, const workspace::Agent& a, const AuditRoots& roots) {
  Facts f;
  std::optional<std::string> folder;
  if (a.in_place)
    folder = p.path;
  else if (a.clone_path)
    folder = *a.clone_path;
  f.folder = folder.has_value();
  const auto& root = a.bare ? roots.bare : roots.user;
  // A known folder without a root leaves `listed` false, which becomes "unreadable" and not
  // "noTranscript".
  if (!folder || !root) return f;
  f.listed = true;
  f.transcripts = hydrate::transcripts_for_cwd_in_root(*root, *folder);
  if (a.claude_session_id) f.own = hydrate::transcript_path_in_root(*root, *folder, *a.claude_session_id).has_value();
  return f;
}

// Needs `a.host_id` to be set, since it is dereferenced without a test; `classify_threads` calls
// this only for such agents.
Facts ta_remote(const workspace::Agent& a, const std::map<std::string, HostListing, std::less<>>& hosts) {
  Facts f;
  f.remote = true;
  f.folder = a.clone_path.has_value();
  const auto host = hosts.find(*a.host_id);
  if (host == hosts.end() || !host->second) return f;
  f.listed = true;
  // An agent absent from a successful listing keeps an empty list with `listed` true, so it counts
  // as having no transcripts, not as unknown.
  if (const auto it = host->second->find(a.id); it != host->second->end()) f.transcripts = it->second;
  for (const auto& t : f.transcripts)
    if (a.claude_session_id && t.session_id == *a.claude_session_id) f.own = true;
  return f;
}

std::optional<fs::path> ta_home_root() {
  // The pointer from getenv can be invalidated by a change to the environment, so the lock is held
  // until the path has been built from it.
  std::lock_guard lock(vantory_names::env::environment_lock());
  const char* home = ::getenv("HOME");
  if (!home) return std::nullopt;
  return hydrate::projects_root(home);
}

// Writes `text` to a temporary beside `file` and renames it over; the
// failed step's I/O error.
std::expected<void, kit::IoError> ta_write(const fs::path& file, std::string_view text) {
  // The temporary sits in the target's directory because rename cannot cross file systems; the
  // process id keeps two processes from sharing one.
  const fs::path tmp = file.parent_path() / fmt::format("{}.{}.tmp", file.filename().string(), ::getpid());
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(kit::last_error("create " + tmp.string()));
  std::expected<void, kit::IoError> result;
  std::size_t done = 0;
  // write may take fewer bytes than asked, so the loop resumes at `done`; an interrupted call is
  // simply repeated.
  while (result && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) result = std::unexpected(kit::last_error("write " + tmp.string()));
    else done += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so the final name is not given to data that has yet to reach the
  // disk.
  if (result && ::fsync(fd) != 0) result = std::unexpected(kit::last_error("sync " + tmp.string()));
  ::close(fd);
  // The rename swaps the file in one step, so a reader sees the old text or the new one, never a
  // part.
  if (result && ::rename(tmp.c_str(), file.c_str()) != 0)
    result = std::unexpected(kit::last_error("rename " + tmp.string()));
  if (!result) ::unlink(tmp.c_str());
  return result;
}

// The number of rows in each bucket, in the buckets' order.
std::array<std::int64_t, 4> ta_counts(const std::vector<ThreadAuditRow>& rows) {
  std::array<std::int64_t, 4> counts{};
  // The enumerator's value is the index, so Bucket's numbering, the array size of 4 and the
  // readers of counts[0] to counts[3] must change together.
  for (const auto& r : rows) ++counts[static_cast<std::size_t>(r.bucket)];
  return counts;
}

}  // namespace

std::string_view bucket_name(Bucket bucket) {
  switch (bucket) {
    case Bucket::resumable:
      return "resumable";
    case Bucket::never_used:
      return "neverUsed";
    case Bucket::at_risk:
      return "atRisk";
    case Bucket::unknown:
      break;
  }
  return "unknown";
}

std::vector<ThreadAuditRow> classify_threads(const workspace::Workspace& snapshot, const AuditRoots& roots,
                                             const RemoteLister& list_remote, std::stop_token stop) {
  const auto hosts = ta_list_hosts(snapshot, list_remote, stop);
  // One sorted count of the recorded sessions serves every agent's question
  // "does another agent record this one".
  Recorded recorded;
  // This must finish before any verdict: an agent late in the workspace can record a session found
  // in an earlier agent's folder.
  for (const auto& p : snapshot.projects)
    for (const auto& a : p.agents)
      if (a.claude_session_id) ++recorded[*a.claude_session_id];

  std::vector<ThreadAuditRow> rows;
  for (const auto& p : snapshot.projects) {
    for (const auto& a : p.agents) {
      const Facts facts = a.host_id ? ta_remote(a, hosts) : ta_local(p, a, roots);
      const auto [bucket, reason] = ta_verdict(a, facts, recorded);
      rows.push_back({a.id, p.name, a.label, a.host_id.has_value(), bucket, std::string(reason)});
    }
  }
  return rows;
}

std::string audit_document(const std::vector<ThreadAuditRow>& rows, std::int64_t generated_at,
                           std::string_view flavor) {
  const auto counts = ta_counts(rows);
  json::Array agents;
  for (const auto& r : rows) {
    json::Object row;
    row["agentId"] = r.agent_id;
    row["projectName"] = r.project_name;
    row["label"] = r.label;
    row["remote"] = r.remote;
    row["bucket"] = bucket_name(r.bucket);
    row["reason"] = r.reason;
    agents.emplace_back(std::move(row));
  }
  json::Object totals;
  totals["total"] = static_cast<std::int64_t>(rows.size());
  totals["resumable"] = counts[0];
  totals["neverUsed"] = counts[1];
  totals["atRisk"] = counts[2];
  totals["unknown"] = counts[3];
  json::Object doc;
  doc["generatedAt"] = generated_at;
  doc["flavor"] = flavor;
  doc["totals"] = std::move(totals);
  doc["agents"] = std::move(agents);
  return json::pretty(json::Value(std::move(doc)));
}

AuditEnv system_env(const kit::AppHandle& dirs) {
  AuditEnv env;
  env.roots.user = ta_home_root();
  // If the directory cannot be had, the bare root stays empty and bare agents with a folder come
  // out as "unreadable".
  if (auto dir = kit::app_private_dir_path(dirs, "agents")) env.roots.bare = *dir / "bare-claude" / "projects";
  env.list_remote = [](const transport::HostConn& host, const std::vector<history_retention::AgentCwd>& agents) {
    return history_retention::list_transcripts(transport::Transport::ssh(host.alias, host.control_path), agents);
  };
  // Captures its own copy of `dirs`, as the function is called after `system_env` has returned.
  env.log_dir = [dirs] { return kit::log_dir(dirs); };
  return env;
}

void run_audit(const workspace::Workspace& snapshot, const AuditEnv& env, std::stop_token stop) {
  // The steady clock measures the duration, so a change of the system time cannot distort it; the
  // system clock below only dates the document.
  const auto started = std::chrono::steady_clock::now();
  const auto rows = classify_threads(snapshot, env.roots, env.list_remote, stop);
  // A stopped run may hold rows marked unreachable for hosts it never tried, so they are dropped
  // without a file or log line. Past this point a stop is no longer noticed.
  if (stop.stop_requested()) return;
  const auto counts = ta_counts(rows);
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives 0 instead of a negative time.
  const std::int64_t generated_at = now.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now).count();
  const std::string text = audit_document(rows, generated_at, kit::kBuildFlavor);

  const auto dir = env.log_dir();
  if (!dir) {
    applog::warn("audit.threads_failed", "err=logDirUnavailable");
    return;
  }
  if (auto written = ta_write(*dir / "thread-audit.json", text); !written) {
    applog::warn("audit.threads_failed", fmt::format("err={}", agent_ownership::io_kind_name(written.error())));
    return;
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  applog::info("audit.threads", fmt::format("total={} resumable={} never_used={} at_risk={} unknown={} dur_ms={}",
                                            rows.size(), counts[0], counts[1], counts[2], counts[3], ms.count()));
}

}  // namespace thread_audit
