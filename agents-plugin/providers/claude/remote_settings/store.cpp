#include "agents-plugin/providers/claude/remote_settings/store.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "agents-plugin/providers/claude/remote_settings/write_script.hpp"
#include "kit/utf8.hpp"

namespace remote_settings {
namespace {

// The path as a cache key: repeated separators, "." components (but a
// leading one) and a trailing separator make no difference.
std::string remote_path_key(std::string_view path) {
  std::string key;
  if (path.starts_with('/')) key = "/";
  bool first = true;
  std::size_t i = 0;
  while (i <= path.size()) {
    const std::size_t end = std::min(path.find('/', i), path.size());
    const std::string_view part = path.substr(i, end - i);
    if (!part.empty() && (part != "." || (first && !path.starts_with('/')))) {
      if (!key.empty() && key.back() != '/') key += '/';
      key += part;
    }
    if (!part.empty()) first = false;
    i = end + 1;
  }
  return key;
}

// One path's part of the script. The file is measured on the host first, so
// a large one is never copied; then a private copy is made, measured again
// and sent, so the announced size and the bytes sent are of one state of the
// file even while it changes. The copy is removed at once.
std::string remote_script_line(std::string_view path) {
  // A path with a NUL byte names no file and cannot be put into a script.
  if (path.find('\0') != std::string_view::npos) return "echo BIG\n";
  const std::string q = shell_quote(path);
  const std::uint64_t max = kMaxRemoteFile;
  return fmt::format(
      "if [ -f {0} ] && [ -r {0} ]; then "
      "n=$(wc -c < {0} | tr -d ' '); "
      "if [ \"$n\" -gt {1} ]; then echo BIG; "
      "elif t=$(mktemp 2>/dev/null) && {{ cp -- {0} \"$t\" 2>/dev/null || {{ rm -f \"$t\"; false; }}; }}; then "
      "n=$(wc -c < \"$t\" | tr -d ' '); "
      "if [ \"$n\" -gt {1} ]; then echo BIG; else echo \"FILE $n\"; cat \"$t\"; fi; rm -f \"$t\"; "
      "else echo BIG; fi; "
      "elif [ -e {0} ]; then echo BIG; else echo MISSING; fi\n",
      q, max);
}

// The line a script prints before its answer: a login shell that prints a
// banner (a .bashrc read for ssh commands) puts it in front.
constexpr std::string_view kAnswerMark = "VY_SETTINGS_ANSWER";

// What follows the first answer mark line of `out`; all of `out` when it has
// none (a runner that prints only the answer).
std::string_view remote_answer(std::string_view out) {
  const std::string line = std::string(kAnswerMark) + "\n";
  if (out.starts_with(line)) return out.substr(line.size());
  const std::size_t at = out.find("\n" + line);
  if (at == std::string_view::npos) return out;
  return out.substr(at + 1 + line.size());
}

std::string remote_prefetch_script(const std::vector<std::string>& paths) {
  std::string script = "set -u\necho " + std::string(kAnswerMark) + "\n";
  for (const std::string& p : paths) script += remote_script_line(p);
  return script;
}

// The size of a "FILE <n>" line: decimal, an optional leading plus sign,
// fitting in 64 bits.
std::optional<std::uint64_t> remote_file_size(std::string_view digits) {
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return n;
}

// One entry per path, in order, read from the front of `out`.
std::vector<FileRead> remote_parse_answer(std::string_view out, std::size_t count) {
  std::vector<FileRead> entries;
  entries.reserve(count);
  while (entries.size() < count) {
    const std::size_t eol = out.find('\n');
    if (eol == std::string_view::npos) break;
    const std::string_view line = out.substr(0, eol);
    if (!kit::valid_utf8(line)) break;
    out.remove_prefix(eol + 1);
    if (line == "MISSING") {
      entries.push_back(FileRead::missing());
    } else if (line == "BIG") {
      entries.push_back(FileRead::unreadable());
    } else if (line.starts_with("FILE ")) {
      const auto n = remote_file_size(line.substr(5));
      if (!n || *n > out.size()) break;
      entries.push_back(FileRead::content(std::string(out.substr(0, *n))));
      out.remove_prefix(*n);
    } else {
      break;
    }
  }
  // Once the answer stops making sense, nothing after it can be trusted.
  while (entries.size() < count) entries.push_back(FileRead::unreadable());
  return entries;
}

}  // namespace

std::string shell_quote(std::string_view text) { return transport::shell_quote(text); }

std::string heredoc_delimiter(std::string_view base, std::string_view content) {
  std::string delimiter(base);
  while (content.find(delimiter) != std::string_view::npos) delimiter += '_';
  return delimiter;
}

RemoteStore::RemoteStore(std::string home, HostRunner runner)
    : home_(std::move(home)), runner_(std::move(runner)) {}

RemoteStore::~RemoteStore() = default;

std::expected<std::unique_ptr<RemoteStore>, std::string> RemoteStore::connect(const SshHost& host) {
  return connect_through(ssh_runner(host));
}

std::expected<std::unique_ptr<RemoteStore>, std::string> RemoteStore::connect(const transport::HostConn& host) {
  return connect(SshHost{host.alias, host.control_path});
}

std::expected<std::unique_ptr<RemoteStore>, std::string> RemoteStore::connect_through(HostRunner runner) {
  auto answer = runner("printf '" + std::string(kAnswerMark) + "\\n%s' \"$HOME\"\n");
  if (!answer) return std::unexpected(std::move(answer).error());
  const std::string_view home = kit::trim_white_space(remote_answer(answer->out));
  if (home.empty() || !home.starts_with('/')) return std::unexpected(std::string("remoteHomeUnknown"));
  return std::make_unique<RemoteStore>(std::string(home), std::move(runner));
}

std::expected<void, std::string> RemoteStore::prefetch(const std::vector<std::string>& paths) {
  auto answer = runner_(remote_prefetch_script(paths));
  if (!answer) return std::unexpected(std::move(answer).error());
  std::vector<FileRead> entries = remote_parse_answer(remote_answer(answer->out), paths.size());

  std::map<std::string, FileRead, std::less<>> fresh;
  for (std::size_t i = 0; i < paths.size(); ++i) fresh.insert_or_assign(remote_path_key(paths[i]), std::move(entries[i]));
  std::lock_guard lock(mutex_);
  for (auto& [key, entry] : fresh) cache_.insert_or_assign(key, std::move(entry));
  return {};
}

FileRead RemoteStore::read(std::string_view path) const {
  const std::string key = remote_path_key(path);
  std::lock_guard lock(mutex_);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;
  return FileRead::unreadable();
}

std::expected<void, std::string> RemoteStore::write(std::string_view path, std::string_view text) {
  const FileRead old = read(path);
  if (old.kind == FileRead::Kind::Unreadable) return std::unexpected("configUnreadable:" + std::string(path));
  auto script = remote_write_script(path, old, text);
  if (!script) return std::unexpected(std::move(script).error());
  auto answer = runner_(*script);
  if (!answer) return std::unexpected(std::move(answer).error());
  if (auto judged = remote_write_outcome(*answer); !judged) return judged;
  std::lock_guard lock(mutex_);
  cache_.insert_or_assign(remote_path_key(path), FileRead::content(std::string(text)));
  return {};
}

std::expected<claude_config::SettingsLock, std::string> RemoteStore::lock(std::string_view) {
  return claude_config::SettingsLock{};
}

std::string RemoteStore::join(std::string_view base, const std::vector<std::string>& segments) const {
  std::string out(base);
  for (const std::string& segment : segments) {
    if (out.empty() || out.back() != '/') out += '/';
    out += segment;
  }
  return out;
}

}  // namespace remote_settings
