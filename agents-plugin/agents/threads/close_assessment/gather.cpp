#include "agents-plugin/agents/threads/close_assessment/gather.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "agents-plugin/agents/threads/close_assessment/trim.hpp"
#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/remote_seed/scripts.hpp"

namespace close_assessment {

namespace {

bool is_dotenv_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return (slash == path.npos ? path : path.substr(slash + 1)).starts_with(".env");
}

std::string_view top_dir(std::string_view path) {
  const auto slash = path.find('/');
  return slash == path.npos ? std::string_view{} : path.substr(0, slash);
}

std::optional<std::uint64_t> parse_size(std::string_view text) {
  text = trim_blank(text);
  if (text.starts_with('+')) text.remove_prefix(1);
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Drops the largest top-level folders until the listing fits.
void thin_listing(std::vector<std::string>& paths, std::vector<std::pair<std::string, std::uint64_t>>& skipped) {
  if (paths.size() <= kGatherFileLimit) return;
  std::map<std::string, std::uint64_t, std::less<>> counts;
  for (const std::string& p : paths) {
    const std::string_view top = top_dir(p);
    if (!top.empty() && !is_dotenv_name(p)) ++counts[std::string(top)];
  }
  std::uint64_t total = paths.size();
  std::set<std::string, std::less<>> dropped;
  while (total > kGatherFileLimit && !counts.empty()) {
    auto largest = counts.begin();  // the first name wins a tie
    for (auto it = counts.begin(); it != counts.end(); ++it) {
      if (it->second > largest->second) largest = it;
    }
    skipped.emplace_back(largest->first, largest->second);
    dropped.insert(largest->first);
    total -= largest->second;
    counts.erase(largest);
  }
  std::erase_if(paths, [&](const std::string& p) {
    return !is_dotenv_name(p) && dropped.contains(top_dir(p));
  });
  std::string dirs;
  for (const auto& [dir, n] : skipped) dirs += (dirs.empty() ? "" : ",") + dir + ":" + std::to_string(n);
  applog::warn("remote_clone_side:", fmt::format("oversized dirs skipped dirs={} limit_files={}", dirs,
                                                 kGatherFileLimit));
}

}  // namespace

std::string gather_digest_script(std::string_view clone) {
  std::string s = "export LC_ALL=C\ncd " + transport::shell_quote(clone) + " 2>/dev/null || exit 0\n";
  s += R"SH(vy_keys() {
  vy_q=
  while IFS= read -r vy_l || [ -n "$vy_l" ]; do
    if [ -n "$vy_q" ]; then
      case "$vy_l" in *"$vy_q"*) vy_q= ;; esac
      continue
    fi
    vy_l=${vy_l#"${vy_l%%[![:space:]]*}"}
    vy_l=${vy_l%"${vy_l##*[![:space:]]}"}
    case "$vy_l" in ''|'#'*) continue ;; *=*) ;; *) continue ;; esac
    vy_k=${vy_l%%=*}
    vy_k=${vy_k#"${vy_k%%[![:space:]]*}"}
    vy_k=${vy_k%"${vy_k##*[![:space:]]}"}
    case "$vy_k" in 'export '*) vy_k=${vy_k#export }; vy_k=${vy_k#"${vy_k%%[![:space:]]*}"} ;; esac
    case "$vy_k" in ''|[!A-Za-z_]*|*[!A-Za-z0-9_]*) continue ;; esac
    printf 'K %s\n' "$vy_k"
    vy_v=${vy_l#*=}
    vy_v=${vy_v#"${vy_v%%[![:space:]]*}"}
    case "$vy_v" in
      '"'*) case "${vy_v#?}" in *'"'*) ;; *) vy_q='"' ;; esac ;;
      "'"*) case "${vy_v#?}" in *"'"*) ;; *) vy_q="'" ;; esac ;;
    esac
  done < "$1"
}
while IFS= read -r -d '' vy_p; do
  printf 'F %s\n' "$vy_p"
  if [ -L "$vy_p" ] && [ ! -f "$vy_p" ]; then echo L; continue; fi
  vy_h=$(sha256sum < "$vy_p" 2>/dev/null || shasum -a 256 < "$vy_p" 2>/dev/null)
  vy_h=${vy_h:0:64}
  vy_s=$(wc -c < "$vy_p" 2>/dev/null)
  vy_s=${vy_s// /}
  printf 'H %s %s\n' "$vy_h" "$vy_s"
  case "${vy_p##*/}" in .env*) vy_keys "$vy_p" 2>/dev/null ;; esac
done
true
)SH";
  return s;
}

std::expected<remote_seed::RemoteCloneSide, std::string> remote_clone_side(const remote_seed::CloneHost& host,
                                                                          std::string_view clone) {
  auto listed = host.run_script(remote_seed::untracked_listing_commands(clone));
  if (!listed) return std::unexpected(std::move(listed.error()));
  remote_seed::RemoteCloneSide side;
  std::vector<std::string> paths = remote_seed::clean_listing(remote_seed::split_nul(listed->out));
  thin_listing(paths, side.skipped_dirs);

  std::uint64_t line_breaks = 0;
  std::vector<std::string> sent;
  for (std::string& p : paths) {
    if (p.find_first_of("\n\r") != std::string::npos) {
      ++line_breaks;
    } else {
      sent.push_back(std::move(p));
    }
  }
  if (line_breaks != 0) {
    applog::warn("remote_clone_side:", fmt::format("relpaths with a line break skipped n={}", line_breaks));
  }
  side.unexamined = line_breaks;
  side.meaningful_paths = sent;
  if (sent.empty()) return side;

  std::string input;
  for (const std::string& p : sent) {
    input += p;
    input += '\0';
  }
  auto digested = host.run_with_stdin(gather_digest_script(clone), input);
  if (!digested) return std::unexpected(std::move(digested.error()));

  std::set<std::string, std::less<>> links;
  std::map<std::string, std::set<std::string>, std::less<>> keys;
  std::optional<std::string> current;
  std::string_view out = *digested;
  while (!out.empty()) {
    const auto nl = out.find('\n');
    std::string_view line = out.substr(0, nl);
    out = nl == out.npos ? std::string_view{} : out.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with("F ")) {
      current = std::string(line.substr(2));
      continue;
    }
    if (!current) continue;
    if (line == "L") {
      links.insert(*current);
    } else if (line.starts_with("H ")) {
      const std::string_view rest = line.substr(2);
      const auto sp = rest.find(' ');
      const std::string_view hash = rest.substr(0, sp);
      if (auto fp = remote_seed::parse_hex16_prefix(hash.starts_with('+') ? hash.substr(1) : hash)) {
        side.digests[*current] = *fp;
      }
      if (sp != rest.npos) {
        if (auto size = parse_size(rest.substr(sp + 1))) side.sizes[*current] = *size;
      }
    } else if (line.starts_with("K ")) {
      std::string_view key = trim_blank(line.substr(2));
      if (key.starts_with("export ")) key = trim_blank(key.substr(7));
      if (!key.empty()) keys[*current].insert(std::string(key));
    }
  }
  for (auto& [path, set] : keys) side.dotenv_keys.emplace(path, std::move(set));

  std::uint64_t no_digest = 0;
  for (const std::string& p : sent) {
    if (!p.ends_with('/') && !links.contains(p) && !side.digests.contains(p)) ++no_digest;
  }
  if (no_digest != 0) applog::warn("remote_clone_side:", fmt::format("files with no digest n={}", no_digest));
  side.unexamined += no_digest;
  return side;
}

std::expected<RemoteLocalFiles, std::string> remote_close_local_files_over(
    const remote_seed::CloneHost& host, std::string_view host_id, std::string_view clone,
    const std::filesystem::path& project, const agents::clone::Fingerprints* baseline,
    std::span<const std::string> promote_ignore) {
  auto side = remote_clone_side(host, clone);
  if (!side) {
    applog::warn("agent_close_assessment:",
                 fmt::format("remote clone-side gather failed host_id={} err={}", host_id, side.error()));
    return std::unexpected(std::move(side.error()));
  }
  RemoteLocalFiles result;
  result.skipped_dirs = side->skipped_dirs;
  agents::clone::PromoteAssessment assessed = agents::clone::assess_promote(*side, project, baseline, promote_ignore);
  result.local_files = agents::clone::to_wire(std::move(assessed.candidates));
  // A project file that could not be read leaves the answer unchecked too.
  result.incomplete = side->unexamined != 0 || assessed.incomplete;
  return result;
}

std::expected<RemoteLocalFiles, std::string> remote_close_local_files(
    const transport::HostConn& host, std::string_view clone, const std::filesystem::path& project,
    const agents::clone::Fingerprints* baseline, std::span<const std::string> promote_ignore) {
  const remote_seed::SshCloneHost over(transport::Transport::ssh(host.alias, host.control_path));
  return remote_close_local_files_over(over, host.id, clone, project, baseline, promote_ignore);
}

}  // namespace close_assessment
