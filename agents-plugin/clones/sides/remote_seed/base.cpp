/*
 * Brings a base directory on a remote host up to date, from which an add's clones start, and adds
 * the config files git does not carry. probe_base comes first: with an origin one script does the
 * work, without one the project's tree is copied up. Its BaseProbe carries the stored manifest,
 * the tracked paths and the start time into seed_base_config, which copies only files whose size
 * or second differs and returns the next manifest's text to the caller. foresee_base runs that
 * same comparison with no host, to learn whether nothing would need copying.
 */
#include "agents-plugin/clones/sides/remote_seed/base.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/paths/clone_git/git_runner.hpp"
#include "agents-plugin/clones/sides/remote_seed/origin_url.hpp"
#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"
#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"
#include "kit/utf8.hpp"

namespace remote_seed {

namespace {

constexpr std::string_view kNotUtf8 = "remote path is not valid UTF-8";

std::string shown(std::string_view path) { return transport::log_path(std::filesystem::path(std::string(path))); }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

// The answer must fill a line of its own, so other shell output around it does no harm: " 1" with
// a trailing carriage return is a yes, "11" is not.
bool has_line_one(std::string_view out) {
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    if (trimmed(out.substr(start, nl - start)) == "1") return true;
    start = nl + 1;
  }
  return false;
}

// The last known marker wins: "skipped" followed by "fetched" gives Fetched. An unknown word
// leaves the outcome as it was, and output with no marker gives None.
FreshenOutcome read_freshen(std::string_view out) {
  FreshenOutcome f = FreshenOutcome::None;
  std::size_t start = 0;
  while (start < out.size()) {
    std::size_t nl = out.find('\n', start);
    if (nl == std::string_view::npos) nl = out.size();
    std::string_view line = out.substr(start, nl - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    start = nl + 1;
    // From here on the output is manifest data, in which a file's line must not be taken for a
    // marker.
    if (line == "VANTORY_MANIFEST_BEGIN" || line == "VANTORY_MANIFEST_ABSENT") break;
    if (!line.starts_with("VANTORY_FRESHEN=")) continue;
    // 16 is the length of "VANTORY_FRESHEN=".
    line.remove_prefix(16);
    if (line == "skipped") f = FreshenOutcome::Skipped;
    else if (line == "fetched") f = FreshenOutcome::Fetched;
    else if (line == "timeout") f = FreshenOutcome::Timeout;
    else if (line == "failed") f = FreshenOutcome::Failed;
  }
  return f;
}

void read_manifest_and_tracked(std::string_view out, BaseProbe& probe) {
  // The order follows the output: the tracked list is looked for only behind the part the manifest
  // parser consumed, so manifest lines cannot end up as tracked paths.
  ManifestParse m = parse_manifest_block(out);
  probe.manifest = std::move(m.read);
  probe.tracked = parse_tracked_list(out.substr(m.consumed));
}

// The current whole second of the clock that dates file changes. The coarse
// clock never runs ahead of a file's time, so a change made after this
// reading is dated this second or later.
std::int64_t file_clock_second() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now.tv_sec;
}

std::optional<ManifestEntry> local_entry(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return std::nullopt;
  return ManifestEntry{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec < 0 ? 0 : st.st_mtim.tv_sec};
}

// A value as git's config files write it: quoted, with its backslashes,
// quotes and line breaks escaped.
std::string config_value(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The character itself still follows below: a"b becomes "a\"b". Only a line break is replaced
    // as a whole, since a raw one would end the value.
    if (c == '\\' || c == '"') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out + "\"";
}

// A subsection name as git's config files write it: quoted, with its
// backslashes and quotes escaped.
std::string config_subsection(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

bool config_true(std::string_view value) {
  std::string lower(value);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true" || lower == "yes" || lower == "on" || lower == "1";
}

// The config a no-origin base gets in place of the project's own: only the
// repository's format (its version and extensions, without which git cannot
// read a sha256 or reftable repository), none of its remotes, http headers,
// url rewrites or credential helpers; but for a partial clone's promisor
// remotes (the one extensions.partialClone names, and those marked promisor),
// from which the objects it lacks are fetched on demand. Such a remote is
// kept with its address in the form a host uses (no credential of this
// computer), its promisor flag and its filter; one without such an address
// is dropped, and the extension with it when it names that remote.
std::string base_git_config(const std::filesystem::path& project) {
  std::error_code ec;
  // A linked worktree or a submodule can have a file there, not a directory; it gives an empty
  // text, as does a project with no repository.
  if (!std::filesystem::is_directory(project / ".git", ec)) return {};
  // git lists just this one file, not the user's or the system's settings. It prints section and
  // variable names in lower case, so the pattern and the comparisons below are in lower case,
  // while a remote's name keeps its own. With --null an entry ends in a zero byte and its key in a
  // line break, so values may hold line breaks.
  const std::optional<std::string> listed = agents::clone::git_stdout_raw(
      project,
      {"config", "--file", (project / ".git" / "config").string(), "--null", "--get-regexp",
       R"(^(core\.repositoryformatversion|extensions\.[a-z0-9-]+|remote\..+\.(url|promisor|partialclonefilter))$)"});
  // key, value in file order; a key written without a value is a true one
  std::vector<std::pair<std::string, std::string>> entries;
  std::size_t from = 0;
  const std::string_view text = listed ? std::string_view(*listed) : std::string_view();
  while (from < text.size()) {
    std::size_t end = text.find('\0', from);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view entry = text.substr(from, end - from);
    from = end + 1;
    const std::size_t nl = entry.find('\n');
    if (nl == std::string_view::npos) {
      entries.emplace_back(std::string(entry), "true");
    } else {
      entries.emplace_back(std::string(entry.substr(0, nl)), std::string(entry.substr(nl + 1)));
    }
  }
  constexpr std::string_view kRemote = "remote.";
  constexpr std::string_view kPromisor = ".promisor";
  std::optional<std::string> named;  // the remote extensions.partialClone names
  std::vector<std::string> promisors;
  const auto add_promisor = [&](std::string name) {
    if (std::ranges::find(promisors, name) == promisors.end()) promisors.push_back(std::move(name));
  };
  for (const auto& [key, value] : entries) {
    if (key == "extensions.partialclone") {
      named = value;
      add_promisor(value);
    } else if (key.starts_with(kRemote) && key.ends_with(kPromisor) && key.size() > kRemote.size() + kPromisor.size() &&
               config_true(value)) {
      // The size test above keeps this length from going below zero: "remote.o.promisor" has 17
      // characters and gives 17 - 7 - 9 = 1, while in "remote.promisor" the two parts share a dot.
      add_promisor(key.substr(kRemote.size(), key.size() - kRemote.size() - kPromisor.size()));
    }
  }
  std::string remotes;
  bool named_kept = false;
  for (const std::string& name : promisors) {
    const std::string prefix = std::string(kRemote) + name + ".";
    std::optional<std::string> url;
    std::string rest;
    for (const auto& [key, value] : entries) {
      if (!key.starts_with(prefix)) continue;
      // For the name "a" the key "remote.a.b.url" passes too, but its field is then "b.url" and
      // matches nothing below.
      const std::string_view field = std::string_view(key).substr(prefix.size());
      if (field == "url") {
        // Later addresses count only while none has been accepted; one that cannot be put in a
        // host's form leaves url empty.
        if (!url) url = normalize_origin_url(value);
      } else if (field == "promisor" || field == "partialclonefilter") {
        rest += "\t" + std::string(field) + " = " + config_value(value) + "\n";
      }
    }
    if (!url) continue;
    remotes += "[remote " + config_subsection(name) + "]\n\turl = " + config_value(*url) + "\n" + rest;
    if (named && name == *named) named_kept = true;
  }
  std::string core;
  std::string extensions;
  // This pass has to follow the remotes: only then is it known whether the one
  // extensions.partialClone names was kept. An extension left without its remote would point git
  // at a section that does not exist.
  for (const auto& [key, value] : entries) {
    const std::string line = "\t" + key.substr(key.find('.') + 1) + " = " + config_value(value) + "\n";
    if (key.starts_with("core.")) {
      core += line;
    } else if (key.starts_with("extensions.") && (key != "extensions.partialclone" || named_kept)) {
      extensions += line;
    }
  }
  std::string out;
  if (!core.empty()) out += "[core]\n" + core;
  if (!extensions.empty()) out += "[extensions]\n" + extensions;
  return out + remotes;
}

}  // namespace

std::string_view freshen_name(FreshenOutcome outcome) {
  switch (outcome) {
    case FreshenOutcome::None: return "-";
    case FreshenOutcome::Skipped: return "skipped";
    case FreshenOutcome::Fetched: return "fetched";
    case FreshenOutcome::Timeout: return "timeout";
    case FreshenOutcome::Failed: return "failed";
  }
  return "-";
}

std::expected<BaseProbe, std::string> read_origin_probe(const host::RemoteShellResult& ran, std::string_view base,
                                                        std::chrono::steady_clock::time_point started) {
  if (!ran.exited_normally() || *ran.exit_code != 0) {
    applog::error("remote_seed.base git clone failed",
                  fmt::format("base={} code={} stderr={}", shown(base),
                              ran.exit_code ? fmt::format("Some({})", *ran.exit_code) : std::string("None"),
                              ran.stderr_detail));
    return std::unexpected(std::string("remote base git clone failed"));
  }
  BaseProbe probe;
  probe.started = started;
  probe.freshen = read_freshen_outcome(ran.out, base);
  read_manifest_and_tracked(ran.out, probe);
  probe.round_trips = 1;
  return probe;
}

FreshenOutcome read_freshen_outcome(std::string_view out, std::string_view base) {
  const FreshenOutcome freshen = read_freshen(out);
  // Neither outcome ends the add: they are warned of and returned as a value, since the base still
  // holds its previous ref.
  if (freshen == FreshenOutcome::Timeout || freshen == FreshenOutcome::Failed)
    applog::warn("remote_seed.freshen",
                 fmt::format("base={} outcome={} — origin was not re-fetched; this add's clones start on the "
                             "base's previous ref",
                             shown(base), freshen_name(freshen)));
  return freshen;
}

std::expected<BaseProbe, std::string> probe_base(const CloneHost& host, std::string_view base, std::string_view spare,
                                                 const std::optional<std::string>& origin,
                                                 const std::filesystem::path& project, bool probe_tracked) {
  if (!kit::valid_utf8(base)) return std::unexpected(std::string(kNotUtf8));
  BaseProbe probe;
  probe.started = std::chrono::steady_clock::now();

  if (origin) {
    auto ran = host.run_status(probe_base_script(base, spare, *origin, probe_tracked));
    if (!ran) return std::unexpected(std::move(ran.error()));
    return read_origin_probe(*ran, base, probe.started);
  }

  // Without an origin the tree is copied up on every call, seeded or not; the check decides only
  // how a failed copy is treated and which script follows. Round trips: check, copy and script
  // make 3, a failed refresh stops at 2, and the tracked probe adds 1.
  auto checked = host.run_script(seeded_check_script(base));
  if (!checked) return std::unexpected(std::move(checked.error()));
  const bool seeded = has_line_one(checked->out);
  auto copied = host.copy_tree_up(project, base);
  // The copy left the project's .git/config here; the base gets one without
  // credentials, replacing whatever an earlier copy left.
  const std::string config = copied ? base_git_config_script(base, base_git_config(project)) : std::string();
  if (seeded) {
    if (copied) {
      auto dropped = host.run_script(config + "rm -rf " + transport::shell_quote(spare) + "\n");
      if (!dropped) return std::unexpected(std::move(dropped.error()));
      probe.round_trips = 3;
    } else {
      applog::warn("remote_seed.base no-origin refresh rsync failed",
                   fmt::format("base={} err={} — base may be partly refreshed; the next add re-sends the whole tree",
                               shown(base), copied.error()));
      probe.round_trips = 2;
    }
  } else {
    // A base never seeded has no earlier content to fall back on, so here a failed copy ends the
    // probe, where a seeded base only logs it.
    if (!copied) return std::unexpected(std::move(copied.error()));
    auto tested = host.run_script(config + content_test_script(base, spare));
    if (!tested) return std::unexpected(std::move(tested.error()));
    if (!has_line_one(tested->out))
      applog::info("remote_seed.base no-origin seed shipped no content yet",
                   fmt::format("base={} — left unmarked to re-seed on next add", shown(base)));
    probe.round_trips = 3;
  }
  if (probe_tracked) {
    auto tracked = host.run_script(tracked_probe_script(base));
    if (tracked) {
      read_manifest_and_tracked(tracked->out, probe);
    } else {
      applog::warn("remote_seed.base tracked probe failed",
                   fmt::format("base={} err={} — transferring every planned rel", shown(base), tracked.error()));
    }
    // Counted even when the probe failed, since the call was made; tracked then stays empty and no
    // file is left to git.
    probe.round_trips += 1;
  }
  return probe;
}

namespace {

// The transfer of seed_base_config without its log lines; with no host, a
// source with files to copy ends it with none.
std::optional<BaseSeedResult> transfer_config(const CloneHost* host, std::string_view base, const BaseProbe& probe,
                                              const std::vector<ConfigSource>& sources) {
  BaseSeedResult out;
  out.round_trips = probe.round_trips;
  out.freshen = probe.freshen;
  // An absent or unparsed manifest makes every file compared below count as changed.
  const bool present = probe.manifest.kind == ManifestRead::Kind::Present;
  const Manifest& stored = probe.manifest.entries;
  Manifest fresh;
  std::set<std::string, std::less<>> seen;
  // The manifest keeps whole seconds: an edit later in the second a file
  // was looked at keeps its entry (same size, same second). Such a file is
  // copied and left out of the new manifest, so the next seeding copies it
  // again.
  const std::int64_t look = file_clock_second();
  std::set<std::string, std::less<>> unsettled;

  for (const ConfigSource& source : sources) {
    std::vector<std::string> rels;
    for (const std::string& rel : source.rels) {
      if (probe.tracked.contains(rel)) {
        ++out.left_to_git;
        continue;
      }
      rels.push_back(rel);
    }
    rels = filter_copy_relpaths(rels);
    Manifest entries;
    std::vector<std::string> copy;
    for (const std::string& rel : rels) {
      auto entry = local_entry(source.root / rel);
      // A listed file that is not there is not planned; if the old manifest has it, it counts as
      // removed.
      if (!entry) continue;
      entries[rel] = *entry;
      out.planned.push_back(rel);
      ++out.planned_count;
      seen.insert(rel);
      // With look at 100, a file dated 100 or later is unsettled and copied even if its entry
      // matches; one dated 99 is compared as usual. look is read before the files, so an edit made
      // after a file was looked at cannot date before it.
      if (entry->mtime >= look) unsettled.insert(rel);
      auto it = stored.find(rel);
      if (present && it != stored.end() && it->second == *entry && !unsettled.contains(rel)) {
        ++out.unchanged;
      } else {
        ++out.changed;
        copy.push_back(rel);
      }
    }
    bool copy_ok = true;
    if (!copy.empty()) {
      // foresee_base gets its empty result from here: one file to copy is enough.
      if (host == nullptr) return std::nullopt;
      out.round_trips += 1;
      auto copied = host->copy_up(source.root, copy, base);
      if (copied) {
        out.config_files += copy.size();
        out.config_sources += 1;
      } else {
        copy_ok = false;
        applog::warn("remote_seed.base config transfer failed",
                     fmt::format("base={} files={} err={}", shown(base), copy.size(), copied.error()));
      }
    }
    // After a failed copy the old entry stays: stored 5 bytes at 90 and local 7 bytes at 95 still
    // differ next time. A file with no old entry is left out, which has the same effect.
    for (const auto& [rel, entry] : entries) {
      if (copy_ok) {
        if (!unsettled.contains(rel)) fresh[rel] = entry;
      } else if (auto it = stored.find(rel); it != stored.end() && !unsettled.contains(rel)) {
        // The next launch sees these as changed again.
        fresh[rel] = it->second;
      }
    }
  }
  // Removal is only counted, and the paths are missing from the new manifest; nothing is deleted
  // on the host here.
  if (present)
    for (const auto& [rel, entry] : stored)
      if (!seen.contains(rel)) ++out.removed;
  out.manifest_text = manifest_text(fresh);
  out.manifest_unchanged = present && fresh == stored;
  return out;
}

}  // namespace

void log_base_config(std::string_view base, const BaseProbe& probe, const BaseSeedResult& out) {
  // An unparsed manifest works as an absent one, hence box=absent, but is logged as a warning to
  // stand apart.
  if (probe.manifest.kind == ManifestRead::Kind::Unparsed) {
    applog::warn("remote_seed.manifest",
                 fmt::format("project_base={} planned={} changed={} unchanged={} removed={} box=absent outcome=unparsed",
                             shown(base), out.planned_count, out.changed, out.unchanged, out.removed));
  } else {
    applog::info("remote_seed.manifest",
                 fmt::format("project_base={} planned={} changed={} unchanged={} removed={} box={}", shown(base),
                             out.planned_count, out.changed, out.unchanged, out.removed,
                             probe.manifest.kind == ManifestRead::Kind::Present ? "present" : "absent"));
  }
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - probe.started);
  applog::info("remote_seed.base",
               fmt::format("project_base={} config_files={} config_sources={} left_to_git={} round_trips={} "
                           "freshen={} dur_ms={}",
                           shown(base), out.config_files, out.config_sources, out.left_to_git, out.round_trips,
                           freshen_name(out.freshen), std::max<std::int64_t>(0, ms.count())));
}

std::expected<BaseSeedResult, std::string> seed_base_config(const CloneHost& host, std::string_view base,
                                                            const BaseProbe& probe,
                                                            const std::vector<ConfigSource>& sources) {
  if (!kit::valid_utf8(base)) return std::unexpected(std::string(kNotUtf8));
  std::optional<BaseSeedResult> out = transfer_config(&host, base, probe, sources);
  // out holds a value here, as transfer_config gives none only without a host. A failed copy is
  // logged and does not become an error.
  log_base_config(base, probe, *out);
  return std::move(*out);
}

// Pretends the host holds a manifest made from the local files as they are now, so each settled
// file compares equal and the seed comes out without a transfer. It gives none for a base that is
// not UTF-8 and as soon as a file needs copying, such as one changed in the current second.
std::optional<ForeseenBase> foresee_base(std::string_view base, const std::vector<ConfigSource>& sources) {
  if (!kit::valid_utf8(base)) return std::nullopt;
  ForeseenBase seen;
  seen.probe.started = std::chrono::steady_clock::now();
  // Without Present every file would count as changed, and one existing file would be enough for
  // an empty result.
  seen.probe.manifest.kind = ManifestRead::Kind::Present;
  for (const ConfigSource& source : sources) {
    seen.rels.insert(seen.rels.end(), source.rels.begin(), source.rels.end());
    // If two sources hold a path with differing size or time, the later entry stands, the earlier
    // file compares as changed and the result is none.
    for (const std::string& rel : filter_copy_relpaths(source.rels))
      if (auto entry = local_entry(source.root / rel)) seen.probe.manifest.entries[rel] = *entry;
  }
  std::optional<BaseSeedResult> seed = transfer_config(nullptr, base, seen.probe, sources);
  if (!seed) return std::nullopt;
  seen.seed = std::move(*seed);
  return seen;
}

}  // namespace remote_seed
