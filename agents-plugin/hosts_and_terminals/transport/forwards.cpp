/*
 * Asks a host's running ssh master to add or cancel port and socket forwards, and builds the texts
 * with which rsync shares that master. Both forward calls take the same path: fw_control chooses
 * the program and the operation, the caller adds its -L options, fw_finish puts the control path
 * and the destination last, and fw_run captures the result within fixed limits. Off SSH they
 * succeed without running anything. The rsync helpers open no connection and only turn paths into
 * text, with one UTF-8 decoder behind both the quoting and the length check.
 */
#include "agents-plugin/hosts_and_terminals/transport/forwards.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "agents-plugin/hosts_and_terminals/transport/run.hpp"
#include "agents-plugin/hosts_and_terminals/transport/transport.hpp"
#include "kit/utf8.hpp"

namespace transport {

namespace {

constexpr std::chrono::seconds kForwardBudget{15};
constexpr std::size_t kForwardCap = 64 * 1024;
constexpr unsigned kPortBlock = 100;

std::string_view fw_op_name(Transport::ForwardOp op) {
  return op == Transport::ForwardOp::Forward ? "forward" : "cancel";
}

// The destination goes after the options here: one that ssh would read as an
// option is refused, as Transport's own forms refuse it.
spawn_gate::Command fw_control(const Transport::Ssh& ssh, Transport::ForwardOp op) {
  // The explicit length of 23 keeps what follows the NUL, where a plain C string would end after
  // "ssh". No program can be started under a name with a NUL in it, so a refused destination comes
  // back as an ordinary start failure.
  static constexpr std::string_view kRefused{"ssh\0refused-destination", 23};
  const bool refused = ssh.alias.empty() || ssh.alias.front() == '-';
  spawn_gate::Command command = spawn_gate::command(refused ? kRefused : std::string_view("ssh"));
  command.args({"-O", std::string(fw_op_name(op))});
  return command;
}

// The ControlPath option as every other call of the host writes it, then the
// target: the call talks to the running master only.
void fw_finish(spawn_gate::Command& command, const Transport::Ssh& ssh) {
  command.args({"-o", control_path_option(ssh.control_path), ssh.alias});
}

// An error means the command gave no result; a non-zero exit is still a value, so callers must
// check the status themselves.
std::expected<subprocess::Captured, std::string> fw_run(spawn_gate::Command& command, std::string_view label) {
  subprocess::CaptureBudget budget = remote_budget(kForwardBudget);
  budget.stdout_cap = kForwardCap;
  budget.stderr_cap = kForwardCap;
  return run_with_budget(command, std::nullopt, budget, label);
}

// Only `text` is lowered, so `needle` must already be in lower case.
bool fw_contains_lower(std::string_view text, std::string_view needle) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower.find(needle) != std::string::npos;
}

// The next code point of valid UTF-8 at `i` (advancing `i`); an invalid byte
// reads as itself and is never white space.
char32_t fw_next_code_point(std::string_view s, std::size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xE3 starts three bytes. Zero marks a byte that can't start a
  // character, such as a stray continuation byte.
  std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFFFFFF;
  }
  // The lead byte's own bits, then six from each byte after it: E3 80 80 goes 0x3, 0xC0, 0x3000.
  char32_t cp = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xC0) != 0x80) {
      // Steps over the lead byte only, so the byte that broke the sequence is read again as a
      // possible start.
      ++i;
      return 0xFFFFFFFF;
    }
    cp = (cp << 6) | (c & 0x3F);
  }
  i += len;
  return cp;
}

// Unicode's white space. It may hold more than rsync splits at, which does no harm: quoting a word
// needlessly doesn't change what rsync reads.
bool fw_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string fw_rsync_word(std::string_view word) {
  if (word.empty()) return "''";
  bool plain = true;
  for (std::size_t i = 0; i < word.size() && plain;) {
    const char32_t c = fw_next_code_point(word, i);
    plain = !fw_unicode_space(c) && c != U'\'' && c != U'"';
  }
  if (plain) return std::string(word);
  // Each run is wrapped in the quote it doesn't contain, and rsync joins adjoining pieces: it's
  // becomes 'it'"'"'s'.
  std::string out;
  std::size_t i = 0;
  while (i < word.size()) {
    const bool quotes = word[i] == '\'';
    std::size_t end = i;
    while (end < word.size() && (word[end] == '\'') == quotes) ++end;
    const char mark = quotes ? '"' : '\'';
    out.push_back(mark);
    out.append(word.substr(i, end - i));
    out.push_back(mark);
    i = end;
  }
  return out;
}

bool fw_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool fw_slash(char c) { return c == '/' || c == '\\'; }

bool fw_ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::size_t fw_code_points(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size();) {
    (void)fw_next_code_point(s, i);
    ++n;
  }
  return n;
}

}  // namespace

std::expected<void, std::string> Transport::port_forward_control(ForwardOp op, std::uint16_t first_port) const {
  const auto* ssh = std::get_if<Ssh>(&where);
  if (!ssh) return {};
  spawn_gate::Command command = fw_control(*ssh, op);
  // `p` is wider than a port number so that it can pass 65535 and end the loop; 16 bits would wrap
  // to 0. A first port of 65500 gives 36 forwards instead of 100.
  for (unsigned p = first_port; p < first_port + kPortBlock && p <= 65535; ++p) {
    command.args({"-L", fmt::format("{}:{}:localhost:{}", "127.0.0.1", p, p)});
  }
  fw_finish(command, *ssh);
  auto ran = fw_run(command, "ssh port forward control");
  if (!ran) return std::unexpected(fmt::format("ssh -O {} (port forward) invocation: {}", fw_op_name(op), ran.error()));
  if (ran->status.success()) return {};
  return std::unexpected(
      fmt::format("ssh -O {} (port forward) exited with status {}", fw_op_name(op), ran->status.describe()));
}

std::expected<void, std::string> Transport::socket_forward_control(ForwardOp op, const std::filesystem::path& local,
                                                                   std::string_view remote) const {
  const auto* ssh = std::get_if<Ssh>(&where);
  if (!ssh) return {};
  spawn_gate::Command command = fw_control(*ssh, op);
  command.args({"-L", local.string() + ":" + std::string(remote)});
  fw_finish(command, *ssh);
  auto ran = fw_run(command, "ssh socket forward control");
  if (!ran) {
    return std::unexpected(fmt::format("ssh -O {} (socket forward) invocation: {}", fw_op_name(op), ran.error()));
  }
  if (ran->status.success()) return {};
  // This answer to a forward is taken to mean that the master already holds it, so asking twice
  // succeeds. Whether the local end really listens is for socket_answers to tell. A cancel with
  // the same answer stays an error.
  if (op == ForwardOp::Forward && fw_contains_lower(ran->stderr_bytes, "port forwarding failed")) return {};
  return std::unexpected(
      fmt::format("ssh -O {} (socket forward) exited with status {}", fw_op_name(op), ran->status.describe()));
}

std::expected<void, std::string> Transport::cancel_socket_forward(const std::filesystem::path& local,
                                                                  std::string_view remote) const {
  if (!is_ssh()) return {};
  auto cancelled = socket_forward_control(ForwardOp::Cancel, local, remote);
  std::error_code ec;
  // symlink_status looks at the entry itself, so a link whose target is gone is found and removed
  // too. This happens even when the cancel failed.
  if (std::filesystem::exists(std::filesystem::symlink_status(local, ec))) {
    std::filesystem::remove(local, ec);
  } else {
    // Looking up a missing file can leave a not-found code in `ec`, which would otherwise be
    // reported below as a failed removal.
    ec.clear();
  }
  if (!cancelled) return cancelled;
  if (ec) return std::unexpected(fmt::format("remove corrald socket {}: {}", local.string(), ec.message()));
  return {};
}

bool socket_answers(const std::filesystem::path& path) {
  sockaddr_un addr{};
  const std::string& text = path.native();
  // The path needs room for a closing NUL, which the zeroed `addr` supplies; a longer one is
  // refused, not cut short.
  if (text.empty() || text.size() >= sizeof(addr.sun_path)) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  const bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return ok;
}

// Doesn't test whether anything still listens; that is up to the caller. A directory with entries
// in it is an error.
std::expected<void, std::string> remove_stale_socket(const std::filesystem::path& path) {
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (!ec || ec == std::errc::no_such_file_or_directory) return {};
  return std::unexpected(fmt::format("remove stale corrald socket {}: {}", path.string(), ec.message()));
}

std::string rsync_ssh_command(const std::filesystem::path& control_path) {
  std::string out = "ssh";
  for (const std::string& arg : ssh_args(control_path)) {
    out.push_back(' ');
    out += fw_rsync_word(arg);
  }
  return out;
}

std::vector<std::string> rsync_master_args(const std::filesystem::path& control_path) {
  // What the host prints after its login shell's start-up, before rsync.
  constexpr std::string_view kStartMark = "vantory-rsync-start-3f6b";
  // bash's read takes a pipe one byte at a time, so rsync's first byte is
  // left for cat; a banner with no line break of its own ends on the mark's line.
  const std::string skip = fmt::format(
      "set -o pipefail; \"$@\" | {{ while IFS= read -r l; do case $l in *{}) exec cat;; esac; done; }}", kStartMark);
  // The word after the script becomes bash's $0, so "$@" is exactly the ssh command plus the host
  // and remote command that rsync appends. The script is quoted as one word because rsync splits
  // this text itself.
  std::string rsh = "bash -c " + fw_rsync_word(skip) + " vantory-rsh " + rsync_ssh_command(control_path);
  return {"-e", std::move(rsh), fmt::format("--rsync-path=echo {}; exec rsync", kStartMark)};
}

std::expected<std::string, std::string> rsync_local_path(const std::optional<std::string>& distro,
                                                         const std::filesystem::path& path) {
  const std::string text = kit::lossy_utf8(path.native());
  if (!distro) return text;
  const std::unexpected<std::string> unmappable(std::string("unmappablePath"));
  // Two characters must exist before text[0] and text[1] are read below. A lone drive letter ends
  // here.
  if (fw_code_points(text) < 2) return unmappable;
  if ((text[0] == '/' && text[1] == '/') || (text[0] == '\\' && text[1] == '\\')) {
    std::vector<std::string_view> parts;
    std::string_view rest = std::string_view(text).substr(2);
    std::size_t start = 0;
    for (std::size_t i = 0; i <= rest.size(); ++i) {
      // The end of the text closes the last part as a slash would. //WSL.localhost/D//home/u/
      // splits into WSL.localhost, D, an empty part, home, u and an empty part; the empty ones are
      // dropped below, leaving /home/u.
      if (i == rest.size() || fw_slash(rest[i])) {
        parts.push_back(rest.substr(start, i - start));
        start = i + 1;
      }
    }
    // The server name matches in any ASCII case, but the distribution must match exactly: d is not
    // D.
    if (parts.size() < 2 || !(fw_ascii_iequal(parts[0], "wsl$") || fw_ascii_iequal(parts[0], "wsl.localhost")) ||
        parts[1] != *distro)
      return unmappable;
    std::string out = "/";
    bool first = true;
    for (std::size_t i = 2; i < parts.size(); ++i) {
      if (parts[i].empty()) continue;
      if (!first) out.push_back('/');
      out.append(parts[i]);
      first = false;
    }
    return out;
  }
  if (fw_ascii_letter(text[0]) && text[1] == ':') {
    // E: and E:x are relative to the drive's current directory, which isn't known here, so only a
    // slash after the colon is accepted.
    if (text.size() < 3 || !fw_slash(text[2])) return unmappable;
    const char letter = static_cast<char>(text[0] >= 'A' && text[0] <= 'Z' ? text[0] - 'A' + 'a' : text[0]);
    if (text.size() == 3) return fmt::format("/mnt/{}/", letter);
    std::string rest = text.substr(3);
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    return fmt::format("/mnt/{}/{}", letter, rest);
  }
  // Reached by relative paths and also by /home/u: with a distribution given, a path must come in
  // one of the Windows forms above.
  return unmappable;
}

}  // namespace transport
