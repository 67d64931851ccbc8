/*
 * Collects the literal Host names of an SSH client configuration by a depth-first walk over the
 * top file and the files it includes. discover_aliases sets up one Discovery and passes it by
 * reference through read_config_file, which parses line by line and hands Include arguments to
 * sc_include, which calls read_config_file again one level deeper. An include is followed where
 * its line stands, so its names land between those of the lines before and after it. The shared
 * counters and the visited set bound the work and end cycles. A failure ends only the file or
 * argument at hand.
 */
#include "agents-plugin/hosts_and_terminals/ssh_config/discovery.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace ssh_config {

namespace fs = std::filesystem;

namespace {

bool sc_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view sc_trim(std::string_view s) {
  while (!s.empty() && sc_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && sc_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Folds only `keyword` to lower case, so `want` must be given in lower case or it can never match.
bool sc_keyword_is(std::string_view keyword, std::string_view want) {
  if (keyword.size() != want.size()) return false;
  for (std::size_t i = 0; i < want.size(); ++i) {
    char c = keyword[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != want[i]) return false;
  }
  return true;
}

// The arguments after the keyword: blank-separated, double quotes toggling
// quoting (and dropped), a '#' starting an unquoted argument ends the line.
std::vector<std::string> sc_arguments(std::string_view rest) {
  std::vector<std::string> args;
  std::string current;
  bool quoted = false;
  bool started = false;  // `current` holds an argument begun (quotes count)
  for (std::size_t i = 0; i < rest.size(); ++i) {
    const char c = rest[i];
    if (c == '"') {
      quoted = !quoted;
      started = true;
      continue;
    }
    if (!quoted && sc_blank(c)) {
      // An argument that is only quotes ("") leaves `current` empty and is dropped. A quote left
      // open runs to the end of the line, and its text is kept.
      if (!current.empty()) args.push_back(std::move(current));
      current.clear();
      started = false;
      continue;
    }
    // A '#' inside a word is kept: "a#b" is one argument, while "alpha # office" yields only
    // "alpha".
    if (!quoted && c == '#' && !started && current.empty()) break;
    current += c;
    started = true;
  }
  if (!current.empty()) args.push_back(std::move(current));
  return args;
}

// The code points of valid UTF-8 text, each as its bytes.
std::vector<std::string_view> sc_chars(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto lead = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3, the first byte of "é", is below 0xE0, so 2. The clamp
    // below keeps a sequence cut off at the end inside the view.
    std::size_t n = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    n = std::min(n, s.size() - i);
    out.push_back(s.substr(i, n));
    i += n;
  }
  return out;
}

bool sc_has_wild(std::string_view s) { return s.find_first_of("*?") != std::string_view::npos; }

std::string sc_canonical(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  // A path that cannot be resolved, such as a missing file, is keyed as written; the read that
  // follows then fails and the file is passed over.
  if (ec) return path.string();
  return resolved.string();
}

void sc_include(Discovery& walk, const std::string& arg, std::size_t depth) {
  if (walk.files_read >= walk.limits.files || walk.bytes_read >= walk.limits.bytes) {
    walk.truncated = true;
    return;
  }
  fs::path path;
  if (arg.starts_with("~/")) {
    path = fs::path(walk.home) / arg.substr(2);
  } else if (arg.starts_with("/")) {
    path = fs::path(arg);
  } else {
    // Relative arguments resolve against ~/.ssh at every depth, not against the folder of the
    // including file.
    path = fs::path(walk.home) / ".ssh" / arg;
  }
  const fs::path last = path.filename();
  if (last.empty()) return;
  const std::string last_text = last.string();
  if (!sc_has_wild(last_text)) {
    // Only the last component decides whether a folder is listed, so a wildcard in an earlier one
    // is taken literally here.
    read_config_file(walk, path, depth + 1);
    return;
  }
  const fs::path folder = path.parent_path();
  if (sc_has_wild(folder.string())) return;
  std::error_code ec;
  fs::directory_iterator it(folder.empty() ? fs::path(".") : folder, ec);
  if (ec) return;
  std::vector<fs::path> matched;
  std::size_t entries = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Every entry counts, matching or not. Returning before any match is read drops the pattern
    // whole, rather than keeping a subset that depends on the folder's listing order.
    if (++entries > walk.limits.folder_entries) {
      walk.truncated = true;
      return;
    }
    const std::string name = it->path().filename().string();
    // glob_match splits text by UTF-8 lead bytes, so names that are not valid UTF-8 must be left
    // out first.
    if (!kit::valid_utf8(name) || !glob_match(last_text, name)) continue;
    std::error_code type_ec;
    if (!fs::is_regular_file(it->path(), type_ec)) continue;
    matched.push_back(folder / name);
  }
  // Directory iteration has no fixed order; sorting by bytes makes the order of the aliases
  // repeatable.
  std::sort(matched.begin(), matched.end(),
            [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
  for (const auto& file : matched) read_config_file(walk, file, depth + 1);
}

}  // namespace

std::expected<std::string, std::string> RealFileReader::read_at_most(const fs::path& path, std::size_t max_bytes) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(std::string(std::strerror(errno)));
  std::string out;
  char buf[65536];
  while (out.size() < max_bytes) {
    const std::size_t want = std::min(sizeof buf, max_bytes - out.size());
    const ssize_t got = ::read(fd, buf, want);
    if (got < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, so it is saved first.
      const int err = errno;
      ::close(fd);
      return std::unexpected(std::string(std::strerror(err)));
    }
    if (got == 0) break;
    out.append(buf, static_cast<std::size_t>(got));
  }
  ::close(fd);
  return out;
}

// Greedy match that backtracks to the latest '*' only. For "a*c" on "acbc" the star first takes
// nothing and 'c' matches at once; at 'b' the pattern is used up, so the star grows to "c", then
// "cb", and the final 'c' matches.
bool glob_match(std::string_view pattern, std::string_view name) {
  const auto p = sc_chars(pattern);
  const auto n = sc_chars(name);
  std::size_t pi = 0, ni = 0;
  std::optional<std::size_t> star;
  std::size_t star_n = 0;
  while (ni < n.size()) {
    if (pi < p.size() && p[pi] == "*") {
      star = pi++;
      star_n = ni;
    } else if (pi < p.size() && (p[pi] == "?" || p[pi] == n[ni])) {
      ++pi;
      ++ni;
    } else if (star) {
      pi = *star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == "*") ++pi;
  return pi == p.size();
}

void read_config_file(Discovery& walk, const fs::path& path, std::size_t depth) {
  if (depth > walk.limits.depth) {
    walk.truncated = true;
    return;
  }
  std::string canonical = sc_canonical(path);
  if (walk.visited.contains(canonical)) return;
  // Marked before parsing, so a file that includes itself, directly or through others, ends at the
  // check above instead of recursing.
  walk.visited.insert(std::move(canonical));
  if (walk.files_read >= walk.limits.files || walk.bytes_read >= walk.limits.bytes) {
    walk.truncated = true;
    return;
  }
  ++walk.files_read;
  const std::size_t allowance = walk.limits.bytes - walk.bytes_read;
  // The check above leaves `allowance` at 1 or more. The one extra byte tells a file that just
  // fits from one that is too long.
  auto read = walk.reader->read_at_most(path, allowance + 1);
  if (!read) return;
  std::string text = std::move(*read);
  if (text.size() > allowance) {
    walk.truncated = true;
    // Cuts back to the last newline within the allowance, so half a Host name is never taken. With
    // an allowance of 10 and that newline at index 6, 7 bytes stay; with no newline, none do.
    const std::size_t last_nl = std::string_view(text).substr(0, allowance).rfind('\n');
    text.resize(last_nl == std::string::npos ? 0 : last_nl + 1);
    // Charges the whole budget, though fewer bytes may be kept, so that later files are refused.
    walk.bytes_read = walk.limits.bytes;
  } else {
    walk.bytes_read += text.size();
  }
  if (!kit::valid_utf8(text)) return;

  std::size_t start = 0;
  const std::string_view all(text);
  while (start < all.size()) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    std::string_view line = all.substr(start, nl - start);
    start = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = sc_trim(line);
    if (line.empty() || line.starts_with('#')) continue;
    std::size_t k = 0;
    while (k < line.size() && !sc_blank(line[k]) && line[k] != '=') ++k;
    const std::string_view keyword = line.substr(0, k);
    while (k < line.size() && (sc_blank(line[k]) || line[k] == '=')) ++k;
    const std::vector<std::string> args = sc_arguments(line.substr(k));
    if (sc_keyword_is(keyword, "host")) {
      for (const auto& arg : args) {
        // Tested per argument: "Host web *.internal" still yields "web".
        if (arg.find_first_of("!*?") != std::string::npos) continue;
        if (walk.seen.insert(arg).second) walk.aliases.push_back(arg);
      }
    } else if (sc_keyword_is(keyword, "include")) {
      for (const auto& arg : args) sc_include(walk, arg, depth);
    }
  }
}

std::vector<std::string> discover_aliases(std::string home, FileReader& reader, Limits limits) {
  Discovery walk;
  walk.home = std::move(home);
  walk.limits = limits;
  walk.reader = &reader;
  read_config_file(walk, fs::path(walk.home) / ".ssh" / "config", 0);
  if (walk.truncated) {
    applog::warn("discovery.truncated", fmt::format("kind=ssh_config files={} bytes={} aliases={}", walk.files_read,
                                                    walk.bytes_read, walk.aliases.size()));
  }
  // A member of a local is not moved implicitly on return; without std::move the vector would be
  // copied.
  return std::move(walk.aliases);
}

std::vector<std::string> host_ssh_aliases_blocking() {
  std::string home;
  {
    // A later change to the environment can invalidate the pointer from getenv, so the value is
    // copied under the lock, which is released before the file reads.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* h = std::getenv("HOME")) home = h;
  }
  RealFileReader reader;
  return discover_aliases(std::move(home), reader);
}

}  // namespace ssh_config
