/*
 * Two outside programs are run under one set of limits and their printed text is turned into
 * values. The status path picks a program, captures its output through rd_run and hands the text
 * back unread; parse_status then reads it against a clock given by the caller. The alias path runs
 * ssh and passes its output to a plain line scan. Nothing is kept between calls, so the program is
 * looked for afresh on each status read.
 */
#include "agents-plugin/hosts_and_terminals/tailnet/reading.hpp"

#include <sys/stat.h>

#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/capture.hpp"
#include "kit/login_path.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace tailnet {

namespace {

constexpr std::string_view kMacProgram = "/Applications/Tailscale.app/Contents/MacOS/tailscale";
constexpr std::int64_t kDayMs = 86'400'000;

// stat follows links, so a link is judged by what it leads to. Folders usually carry execute bits
// too, hence the regular-file test. One bit of the three is enough, so a file that passes may
// still fail to start.
bool rd_executable_file(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

subprocess::CaptureBudget rd_budget(const RunLimits& limits) {
  subprocess::CaptureBudget budget;
  budget.timeout = limits.budget;
  budget.grace = limits.grace;
  budget.stdout_cap = limits.stdout_cap;
  budget.stderr_cap = limits.stderr_cap;
  budget.keep_stderr_tail = true;
  budget.end_on_stdout_overflow = true;
  return budget;
}

// One bounded run: its standard output, or the failure word.
std::expected<std::string, std::string> rd_run(spawn_gate::Command& command, const RunLimits& limits) {
  auto ran = subprocess::capture_until(command, std::nullopt, rd_budget(limits));
  if (!ran) {
    switch (ran.error().kind) {
      case subprocess::CaptureError::Kind::TimedOut: return std::unexpected(std::string("timeout"));
      case subprocess::CaptureError::Kind::Spawn: return std::unexpected(std::string("spawnFailed"));
      case subprocess::CaptureError::Kind::Io: return std::unexpected(std::string("exit"));
    }
  }
  // A zero exit is not enough: cut output also counts as a failed run, so no caller parses half a
  // text.
  if (!ran->status.success() || ran->stdout_truncated) return std::unexpected(std::string("exit"));
  return kit::lossy_utf8(ran->stdout_bytes);
}

SelfState rd_state(std::string_view word) {
  if (word == "Running") return SelfState::running;
  if (word == "Stopped") return SelfState::stopped;
  if (word == "NeedsLogin" || word == "NeedsMachineAuth") return SelfState::needs_login;
  if (word == "Starting" || word == "NoState") return SelfState::starting;
  return SelfState::unknown;
}

// parse_status fetches members by their position here (0, 1, 2), so a new order must be made in
// both places.
constexpr json::Field kStatusFields[] = {
    {"BackendState", json::Presence::required},
    {"Self", json::Presence::optional},
    {"Peer", json::Presence::optional},
};

}  // namespace

std::optional<std::string> tailscale_program() {
  if (auto set = vantory_names::env::var("TAILSCALE_BIN"); set && !set->empty()) {
    if (rd_executable_file(*set)) return *set;
    return std::nullopt;
  }
  if (path_env::resolves_on_path("tailscale")) return std::string("tailscale");
  if (rd_executable_file(std::string(kMacProgram))) return std::string(kMacProgram);
  return std::nullopt;
}

ReadOutcome read_status_from_cli(const RunLimits& limits) {
  const auto program = tailscale_program();
  if (!program) return NotInstalled{};
  spawn_gate::Command command = spawn_gate::command(*program);
  command.args({"status", "--json"});
  auto out = rd_run(command, limits);
  if (!out) return ReadFailed{std::move(out.error())};
  return StatusText{std::move(*out)};
}

// Peers are read whatever the state, so one malformed peer makes the whole text "unparsed" even
// when the state would drop the list.
std::expected<ParsedStatus, std::string> parse_status(std::string_view text, std::int64_t now_ms) {
  const auto unparsed = std::unexpected(std::string("unparsed"));
  json::Arena arena;
  auto doc = json::read_document(text, arena);
  if (!doc) return unparsed;
  auto fields = json::Fields::match(*doc, "struct RawStatus", kStatusFields);
  if (!fields) return unparsed;
  auto state = fields->required(0, json::to_string);
  if (!state) return unparsed;
  std::optional<RawNode> self;
  if (const json::Buffered* v = fields->get(1)) {
    auto read = read_optional_raw_node(*v);
    if (!read) return unparsed;
    self = std::move(*read);
  }
  RawNodes peers;
  if (const json::Buffered* v = fields->get(2)) {
    auto read = read_raw_nodes(*v);
    if (!read) return unparsed;
    peers = std::move(*read);
  }
  ParsedStatus out;
  out.self.state = rd_state(*state);
  if (self) {
    // The flag decides before any date: a key marked expired reports 0 days even when its
    // KeyExpiry lies ahead.
    if (self->expired) {
      out.self.key_expires_in_days = 0;
      out.self.key_expired = true;
    } else if (const auto expiry = self->key_expiry ? parse_rfc3339_ms(*self->key_expiry) : std::nullopt) {
      if (*expiry <= now_ms) {
        out.self.key_expires_in_days = 0;
        out.self.key_expired = true;
      } else {
        // Whole days, rounded down: 172,799,000 ms ahead gives 1, and 1 ms ahead gives 0 with the
        // key not yet expired. The clamp keeps far dates within the 32-bit field.
        const std::int64_t days = (*expiry - now_ms) / kDayMs;
        out.self.key_expires_in_days = static_cast<std::uint32_t>(days > 0x7fffffff ? 0x7fffffff : days);
      }
    }
  }
  // Running without peers gives an empty list; any other state leaves nodes unset.
  if (out.self.state == SelfState::running) {
    std::vector<Peer> nodes;
    nodes.reserve(peers.size());
    for (const auto& [key, node] : peers) nodes.push_back(convert_peer(node));
    out.nodes = std::move(nodes);
  }
  return out;
}

std::optional<std::string> hostname_from_ssh_config(std::string_view printed) {
  while (!printed.empty()) {
    const std::size_t end = printed.find('\n');
    std::string_view line = printed.substr(0, end);
    printed = end == std::string_view::npos ? std::string_view{} : printed.substr(end + 1);
    const std::size_t space = line.find(' ');
    const std::string_view word = line.substr(0, space);
    // Drops words such as "hostnames" and keeps the index into the literal below in range.
    if (word.size() != 8) continue;
    bool is_hostname = true;
    for (std::size_t i = 0; i < 8; ++i) {
      const char c = word[i];
      const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
      if (lower != "hostname"[i]) is_hostname = false;
    }
    // Without the npos test, space + 1 would wrap to 0 and a bare "hostname" line would be taken
    // as its own value.
    if (!is_hostname || space == std::string_view::npos) continue;
    const std::string_view value = kit::trim_white_space(line.substr(space + 1));
    if (!value.empty()) return std::string(value);
  }
  return std::nullopt;
}

std::optional<std::string> resolve_hostname_via_ssh(std::string_view alias, const RunLimits& limits) {
  spawn_gate::Command command = spawn_gate::command("ssh");
  // -G makes ssh print its settled configuration without connecting; "--" ends the options, so an
  // alias starting with a dash is still read as a host.
  command.args({"-G", "--", alias});
  auto out = rd_run(command, limits);
  if (!out) return std::nullopt;
  return hostname_from_ssh_config(*out);
}

bool is_tailnet_address(std::string_view text) {
  std::string_view t = kit::trim_white_space(text);
  if (t.starts_with('[')) t.remove_prefix(1);
  if (t.ends_with(']')) t.remove_suffix(1);
  if (const auto ip = parse_ip(t)) {
    // A /10 fixes the top two bits of the second byte: 64 to 127 masked with 0xc0 give 64, while
    // 63 gives 0 and 128 gives 128.
    if (!ip->v6) return ip->bytes[0] == 100 && (ip->bytes[1] & 0xc0) == 64;
    static constexpr std::uint8_t kPrefix[] = {0xfd, 0x7a, 0x11, 0x5c, 0xa1, 0xe0};
    for (std::size_t i = 0; i < sizeof kPrefix; ++i)
      if (ip->bytes[i] != kPrefix[i]) return false;
    return true;
  }
  const auto name = normalise_name(t);
  if (!name) return false;
  // The dot before the suffix is required, or "notts.net" would pass: its suffix starts at index 3
  // and index 2 holds a 't'.
  return *name == kMagicDnsDomain ||
         (name->size() > kMagicDnsDomain.size() && name->ends_with(kMagicDnsDomain) &&
          (*name)[name->size() - kMagicDnsDomain.size() - 1] == '.');
}

}  // namespace tailnet
