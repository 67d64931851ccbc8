/*
 * Turns the text that scripts print on a host into values, mostly by walking it line by line and
 * looking for fixed marker words. A batch's output is first cut into named step sections, whose
 * text the claim, trust and session readers can then take on their own. Malformed input comes back
 * as an empty, unknown or unparsed result, so a caller has to look at the result to tell. The
 * readers share no state and copy what they keep, so the parsed results outlive the text. The
 * remaining functions pick an install command from file names and word the log lines.
 */
#include "agents-plugin/clones/sides/remote_seed/readers.hpp"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <system_error>
#include <utility>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/clones/sides/remote_seed/clone_side.hpp"
#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"

namespace remote_seed {

namespace {

std::string_view trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  const std::size_t b = s.find_first_not_of(ws);
  // A line of blanks alone ends here, since the length computed below needs a first and a last
  // kept character.
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

// Calls fn with each line, without its newline, and the offset where the next line starts, until
// fn returns false. For "a\nb" the calls are ("a", 2) and ("b", 3): an unfinished last line
// reports the text's size. A final newline adds no empty line after it, and empty text makes no
// call.
template <class Fn>
void for_each_line(std::string_view text, Fn fn) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    const bool last = nl == std::string_view::npos;
    if (last) nl = text.size();
    if (!fn(text.substr(start, nl - start), last ? text.size() : nl + 1)) return;
    start = nl + 1;
  }
}

template <class Int>
std::optional<Int> parse_int(std::string_view s, bool allow_minus) {
  // from_chars takes no leading plus, so it is cut off here, while a minus stays for from_chars to
  // read. A sign on its own is no number.
  if (!s.empty() && (s.front() == '+' || (allow_minus && s.front() == '-'))) {
    if (s.size() == 1) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  Int value{};
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The whole text must be used up: "12x" stops early and gives none, and so does a value too
  // large for Int.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

BatchOutput read_batch_output(std::string_view text) {
  BatchOutput out;
  std::size_t section_start = 0;
  std::size_t line_start = 0;
  for_each_line(text, [&](std::string_view raw, std::size_t next) {
    // line_start holds the offset of the line in hand. It must be saved before it moves on,
    // because a section ends where its marker line begins.
    const std::size_t this_start = line_start;
    line_start = next;
    std::string_view line = trim(raw);
    if (!line.starts_with("##VANTORY step=")) return true;
    const std::size_t rc_at = line.find(" rc=");
    if (rc_at == std::string_view::npos) return true;
    auto rc = parse_int<std::int32_t>(trim(line.substr(rc_at + 4)), true);
    // A marker with an unreadable status is treated as ordinary output, so the line stays inside
    // the section of the next good marker.
    if (!rc) return true;
    const std::size_t name_from = std::string_view("##VANTORY step=").size();
    std::string name(rc_at >= name_from ? line.substr(name_from, rc_at - name_from) : std::string_view());
    // The section is cut from the untrimmed text, so carriage returns and blanks in a step's
    // output survive. The marker line itself belongs to no section.
    out.steps[name] = StepSection{std::string(text.substr(section_start, this_start - section_start)), *rc};
    section_start = next;
    // What follows this marker is raw data kept byte for byte, NULs included. Stopping here keeps
    // a line in it that looks like a marker from overwriting a step.
    if (name == "baseline") {
      out.baseline = std::string(text.substr(next));
      return false;
    }
    return true;
  });
  return out;
}

FoldRead read_fold(std::string_view text) {
  FoldRead read;
  for_each_line(text, [&](std::string_view raw, std::size_t next) {
    const std::string_view line = trim(raw);
    if (line == "VANTORY_FOLD=1") read.batch_start = next;
    // The first of the two fold lines settles it, so a VANTORY_FOLD=1 after a VANTORY_FOLD=0 is
    // not taken for the batch's start.
    return !read.batch_start && line != "VANTORY_FOLD=0";
  });
  return read;
}

std::string_view claim_name(std::optional<Claim> claim) {
  if (!claim) return "unknown";
  switch (*claim) {
    case Claim::Spare: return "spare";
    case Claim::None: return "none";
    case Claim::Reused: return "reused";
  }
  return "unknown";
}

std::optional<Claim> parse_claim(std::string_view text) {
  std::optional<Claim> out;
  for_each_line(text, [&](std::string_view raw, std::size_t) {
    std::string_view line = trim(raw);
    if (!line.starts_with("VANTORY_CLAIM=")) return true;
    line.remove_prefix(std::string_view("VANTORY_CLAIM=").size());
    if (line == "spare") out = Claim::Spare;
    else if (line == "none") out = Claim::None;
    else if (line == "reused") out = Claim::Reused;
    // Stops even when the word was not recognised, so a later claim line cannot stand in for a bad
    // first one.
    return false;
  });
  return out;
}

std::string parse_trust(std::string_view text) {
  std::string out = "?";
  for_each_line(text, [&](std::string_view raw, std::size_t) {
    std::string_view line = trim(raw);
    if (!line.starts_with("VANTORY_TRUST=")) return true;
    out = std::string(line.substr(std::string_view("VANTORY_TRUST=").size()));
    return false;
  });
  return out;
}

std::optional<bool> parse_alive(std::string_view text) {
  auto n = parse_int<std::int64_t>(trim(text), true);
  if (!n) return std::nullopt;
  return *n == 0;
}

// Looks for a block while outside it and reads entries once inside. Lines are compared untrimmed,
// unlike in the other marker readers, because a path may begin or end with blanks. Output before
// the block is skipped.
ManifestParse parse_manifest_block(std::string_view text) {
  ManifestParse out;
  bool inside = false;
  bool invalid = false;
  bool done = false;
  for_each_line(text, [&](std::string_view line, std::size_t next) {
    if (!inside) {
      if (line == "VANTORY_MANIFEST_ABSENT") {
        out.read.kind = ManifestRead::Kind::Absent;
        out.consumed = next;
        done = true;
        return false;
      }
      if (line == "VANTORY_MANIFEST_BEGIN") inside = true;
      return true;
    }
    if (line.empty()) return true;
    if (line == "VANTORY_MANIFEST_END") {
      out.read.kind = invalid ? ManifestRead::Kind::Unparsed : ManifestRead::Kind::Present;
      // One bad line discards all entries, so a caller never gets part of a manifest. The reading
      // still runs to the end marker so that consumed covers the entire block.
      if (invalid) out.read.entries.clear();
      out.consumed = next;
      done = true;
      return false;
    }
    const std::size_t t1 = line.find('\t');
    // Only the first two tabs separate fields. In "3\t-5\ta\tb" the path is "a\tb".
    const std::size_t t2 = t1 == std::string_view::npos ? t1 : line.find('\t', t1 + 1);
    if (t2 == std::string_view::npos || t2 + 1 >= line.size()) {
      invalid = true;
      return true;
    }
    auto size = parse_int<std::uint64_t>(line.substr(0, t1), false);
    auto mtime = parse_int<std::int64_t>(line.substr(t1 + 1, t2 - t1 - 1), true);
    if (!size || !mtime) {
      invalid = true;
      return true;
    }
    // A path listed twice keeps its later entry.
    out.read.entries[std::string(line.substr(t2 + 1))] = ManifestEntry{*size, *mtime};
    return true;
  });
  // The text ran out with no closing line: a block that was begun is unparsed, and one never begun
  // counts as absent.
  if (!done) {
    out.consumed = 0;
    out.read.entries.clear();
    out.read.kind = inside ? ManifestRead::Kind::Unparsed : ManifestRead::Kind::Absent;
  }
  return out;
}

std::string manifest_text(const Manifest& manifest) {
  std::string out;
  for (const auto& [path, e] : manifest) out += fmt::format("{}\t{}\t{}\n", e.size, e.mtime, path);
  return out;
}

std::set<std::string, std::less<>> parse_tracked_list(std::string_view text) {
  std::set<std::string, std::less<>> out;
  constexpr std::string_view kBegin = "VANTORY_TRACKED_BEGIN\n";
  constexpr std::string_view kEnd = "VANTORY_TRACKED_END\n";
  const std::size_t b = text.find(kBegin);
  if (b == std::string_view::npos) return out;
  std::string_view rest = text.substr(b + kBegin.size());
  // Searches from the back, so a path that contains the end marker's text does not cut the list
  // short.
  const std::size_t e = rest.rfind(kEnd);
  if (e == std::string_view::npos) return out;
  for (std::string& p : split_nul(rest.substr(0, e))) out.insert(std::move(p));
  return out;
}

std::map<std::string, std::uint64_t, std::less<>> parse_hash_lines(std::string_view text) {
  std::map<std::string, std::uint64_t, std::less<>> out;
  for_each_line(text, [&](std::string_view line, std::size_t) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // sha256sum puts a backslash before the digest when it has escaped the file name, so only such
    // lines are unescaped below.
    const bool escaped = line.starts_with('\\');
    if (escaped) line.remove_prefix(1);
    // The name starts at offset 66, after 64 digest characters and two separator characters. This
    // check keeps the indexing below in range; a line of exactly 66 passes it and is dropped later
    // for its empty name.
    if (line.size() <= 65) return true;
    for (std::size_t i = 0; i < 66; ++i)
      if (static_cast<unsigned char>(line[i]) > 0x7f) return true;
    std::string_view raw_name = line.substr(66);
    std::string name;
    if (escaped) {
      for (std::size_t i = 0; i < raw_name.size(); ++i) {
        if (raw_name[i] == '\\' && i + 1 < raw_name.size()) {
          const char c = raw_name[i + 1];
          if (c == 'n') { name += '\n'; ++i; continue; }
          if (c == 'r') { name += '\r'; ++i; continue; }
          if (c == '\\') { name += '\\'; ++i; continue; }
        }
        // An unknown escape or a lone final backslash is kept as it stands.
        name += raw_name[i];
      }
    } else {
      name = std::string(raw_name);
    }
    if (name.empty()) return true;
    auto fp = parse_hex16_prefix(line.substr(0, 64));
    if (!fp) return true;
    out[name] = *fp;
    return true;
  });
  return out;
}

std::vector<std::string> uncovered_relpaths(const std::vector<std::string>& listing,
                                            const std::map<std::string, std::uint64_t, std::less<>>& fingerprints) {
  std::vector<std::string> out;
  for (const std::string& rel : listing)
    if (!fingerprints.contains(rel)) out.push_back(rel);
  return out;
}

std::optional<std::vector<std::string>> deps_install_command(const std::filesystem::path& project) {
  // Order decides: the lock files of a package manager stand before package.json, so a project
  // with both package-lock.json and package.json gets "npm ci" and not "npm install".
  static const std::array<std::pair<std::string_view, std::vector<std::string>>, 9> kRules = {{
      {"pnpm-lock.yaml", {"pnpm", "install", "--frozen-lockfile"}},
      {"yarn.lock", {"yarn", "install", "--frozen-lockfile"}},
      {"bun.lockb", {"bun", "install"}},
      {"bun.lock", {"bun", "install"}},
      {"package-lock.json", {"npm", "ci"}},
      {"package.json", {"npm", "install"}},
      {"Cargo.toml", {"cargo", "fetch"}},
      {"go.mod", {"go", "mod", "download"}},
      {"requirements.txt", {"pip", "install", "-r", "requirements.txt"}},
  }};
  std::set<std::string, std::less<>> names;
  std::error_code ec;
  // The error code overloads keep a missing or unreadable folder from throwing. It then has no
  // names, and no rule matches.
  for (std::filesystem::directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec))
    names.insert(it->path().filename().string());
  for (const auto& [file, command] : kRules)
    if (names.contains(file)) return command;
  return std::nullopt;
}

void warn_best_effort_step(const BatchOutput& out, std::string_view name, std::string_view clone) {
  const std::string shown = transport::log_path(std::filesystem::path(std::string(clone)));
  auto it = out.steps.find(name);
  // A missing marker means the step's status is unknown, which is logged apart from a step that
  // ran and failed.
  if (it == out.steps.end()) {
    applog::warn("remote_seed.batch",
                 fmt::format("step={} sentinel missing (best-effort; continuing) clone={}", name, shown));
  } else if (it->second.rc != 0) {
    applog::warn("remote_seed.batch",
                 fmt::format("step={} rc={} (best-effort; continuing) clone={}", name, it->second.rc, shown));
  }
}

std::string batch_log_line(std::string_view clone, std::string_view claim, std::string_view trust,
                           std::optional<bool> alive, std::string_view tail, std::string_view baseline,
                           std::uint64_t ms) {
  return fmt::format("remote_seed.batch clone={} claim={} trust={} alive={} tail={} baseline={} round_trips=1 dur_ms={}",
                     transport::log_path(std::filesystem::path(std::string(clone))), claim, trust,
                     alive ? (*alive ? "1" : "0") : "?", tail, baseline, ms);
}

}  // namespace remote_seed
