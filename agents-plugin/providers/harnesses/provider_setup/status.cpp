/*
 * Answers whether a provider's program is here, which version it is and whether the user is signed
 * in, and writes that answer as JSON. read_status looks at the environment afresh on each call and
 * gathers the facts differently for each kind: Claude through its own reader, Codex and Muse by
 * finding the file and running it with --version. Those runs go through ps_run, which turns every
 * unsuccessful end into an empty result, so a program that hangs or fails gives a status without a
 * version rather than an error. Reading a status can therefore block until the deadlines of the
 * programs it starts.
 */
#include "agents-plugin/providers/harnesses/provider_setup/status.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <variant>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_login/status.hpp"
#include "agents-plugin/providers/harnesses/harness/harness.hpp"
#include "agents-plugin/providers/muse/muse_login/credential.hpp"
#include "agents-plugin/providers/shared/provider_cli/presence.hpp"
#include "json/writer.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace provider_setup {

namespace {

namespace fs = std::filesystem;

// The error_code overload reports a missing or unreadable path as false, where the other overload
// could throw.
bool ps_regular_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::string ps_env(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string_view ps_trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto first = text.find_first_not_of(kSpace);
  // All-blank text has to leave here, since the length computed below needs a real first position.
  // The result is a view into the argument.
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kSpace) - first + 1);
}

// Accepts 1 to 64 characters starting with a digit: "1.4.0" and "0.30.0-beta.1" pass, "v1.4.0"
// does not. This keeps arbitrary program output from being shown as a version.
bool ps_version_word(std::string_view word) {
  if (word.empty() || word.size() > 64 || word.front() < '0' || word.front() > '9') return false;
  for (const char c : word) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The version of a program's first non-empty line of `--version`.
std::optional<std::string> ps_version_of_line(Kind kind, std::string_view line) {
  // "codex-cli 0.30.0" leaves " 0.30.0" after the prefix and gives "0.30.0"; "Muse Code 1.4.0 (x)"
  // gives "1.4.0", as the word ends at the next space. A line with the prefix alone gives none.
  const std::string_view prefix = kind == Kind::codex ? "codex-cli" : "Muse Code";
  if (!line.starts_with(prefix)) return std::nullopt;
  std::string_view rest = line.substr(prefix.size());
  constexpr std::string_view kSpace = " \t";
  const auto start = rest.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return std::nullopt;
  rest = rest.substr(start);
  const std::string_view word = rest.substr(0, rest.find_first_of(kSpace));
  if (!ps_version_word(word)) return std::nullopt;
  return std::string(word);
}

// A run of `command` within `deadline` (a second's grace, 8 MiB of each
// stream kept) that exited 0; none for any other end.
std::optional<subprocess::Captured> ps_run(spawn_gate::Command& command, std::chrono::milliseconds deadline) {
  subprocess::CaptureBudget budget;
  budget.timeout = deadline;
  budget.grace = std::chrono::seconds(1);
  budget.stdout_cap = 8u << 20;
  budget.stderr_cap = 8u << 20;
  auto captured = subprocess::capture_until(command, std::nullopt, budget);
  if (!captured || !captured->status.success()) return std::nullopt;
  return std::move(*captured);
}

// Whether `codex login status` says an API key is configured: Codex then
// counts as signed in with a key, whatever auth.json holds.
bool ps_codex_api_key(const fs::path& codex) {
  auto command = spawn_gate::command(codex.string());
  command.args({"login", "status"});
  auto captured = ps_run(command, std::chrono::seconds(20));
  if (!captured) return false;
  // The message is accepted from either stream. If standard output is empty, trimming removes the
  // joining newline and the text starts with standard error; any other text on standard output
  // comes first and prevents a match.
  const std::string text = captured->stdout_bytes + "\n" + captured->stderr_bytes;
  return ps_trim(text).starts_with("API key configured");
}

}  // namespace

std::string_view name_of(Kind kind) {
  switch (kind) {
    case Kind::claude:
      return "claude";
    case Kind::muse:
      return "muse";
    case Kind::codex:
      return "codex";
  }
  return "claude";
}

// Compares with name_of, so both directions agree on the spelling. A new kind must also be added
// to this list, or its name will not be recognised.
std::optional<Kind> kind_named(std::string_view name) {
  for (const Kind kind : {Kind::claude, Kind::muse, Kind::codex}) {
    if (name == name_of(kind)) return kind;
  }
  return std::nullopt;
}

std::string provider_status_to_json(const ProviderStatus& status) {
  std::string out;
  out.reserve(128);
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("provider");
  w.string(name_of(status.provider));
  w.key("installed");
  w.boolean(status.installed);
  w.key("version");
  // The key is written even without a version, with null as its value, so a reader finds the same
  // fields in each status.
  if (status.version) {
    w.string(*status.version);
  } else {
    w.null();
  }
  w.key("signedIn");
  w.boolean(status.signed_in);
  w.key("viaApiKey");
  w.boolean(status.via_api_key);
  w.end_object();
  return out;
}

std::optional<fs::path> find_binary(const fs::path& home, std::string_view path_env, std::string_view name) {
  // The home's .local/bin, where the install scripts' programs are expected, wins over every PATH
  // entry.
  if (!home.empty()) {
    fs::path local = home / ".local/bin" / std::string(name);
    if (ps_regular_file(local)) return local;
  }
  std::size_t at = 0;
  // Trace for "/a::/b", size 6: `at` goes 0, 3, 4 and yields "/a", an empty entry and "/b"; the
  // last find returns npos, which min turns into 6, so `at` becomes 7 and the loop ends. The empty
  // entry, which a shell would take as the current directory, is skipped.
  while (at <= path_env.size()) {
    const std::size_t end = std::min(path_env.find(':', at), path_env.size());
    const std::string_view entry = path_env.substr(at, end - at);
    if (!entry.empty()) {
      fs::path candidate = fs::path(std::string(entry)) / std::string(name);
      if (ps_regular_file(candidate)) return candidate;
    }
    at = end + 1;
  }
  return std::nullopt;
}

std::optional<std::string> binary_version(Kind kind, const fs::path& path, std::chrono::milliseconds deadline) {
  // Claude's version comes from claude_cli::read_local in read_status, so nothing is started for
  // it here.
  if (kind == Kind::claude) return std::nullopt;
  auto command = spawn_gate::command(path.string());
  command.arg("--version");
  auto captured = ps_run(command, deadline);
  if (!captured) return std::nullopt;
  // `rest` and `line` are views into this string, so it needs a name that lives through the loop.
  const std::string text = kit::lossy_utf8(captured->stdout_bytes);
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = ps_trim(rest.substr(0, end));
    // The first non-empty line decides: if it does not match, a later line that would is not
    // tried.
    if (!line.empty()) return ps_version_of_line(kind, line);
    // Without a newline `end` equals the size, and substr(end + 1) would throw; the empty view
    // ends the loop instead.
    rest = end < rest.size() ? rest.substr(end + 1) : std::string_view();
  }
  return std::nullopt;
}

ProviderStatus read_status(Kind kind) {
  ProviderStatus status;
  status.provider = kind;
  const std::string home = ps_env("HOME");
  const std::string path = ps_env("PATH");
  const fs::path home_path(home);
  const std::string_view name = name_of(kind);
  switch (kind) {
    case Kind::claude: {
      const claude_cli::Reading reading = claude_cli::read_local();
      if (const auto* version = std::get_if<claude_cli::CliVersion>(&reading)) status.version = version->text();
      // Either sign is enough, so a program that is present but gives no readable version still
      // counts as installed, with the version left empty.
      status.installed = status.version.has_value() || provider_cli::binary_present(name, path, home_path);
      if (status.installed) {
        status.signed_in = claude_login::is_logged_in(claude_login::LoginTarget{claude_login::LoginTarget::Local{}});
      }
      break;
    }
    case Kind::codex: {
      status.installed = provider_cli::binary_present(name, path, home_path);
      std::optional<fs::path> found;
      // Presence and location come from two separate lookups, so `found` can be empty although
      // `installed` is true. The steps below test `found` for that reason.
      if (status.installed) found = find_binary(home_path, path, name);
      if (found) status.version = binary_version(kind, *found);
      // Starts codex a second time, after --version, and only when its path is known; this run
      // alone may take up to 20 seconds.
      status.via_api_key = found && ps_codex_api_key(*found);
      // A configured key settles the matter, and the stored credential is consulted only without
      // one.
      status.signed_in = status.via_api_key || harness::codex::instance().credential_present();
      break;
    }
    case Kind::muse: {
      const muse_login::EnvSnapshot env = muse_login::credential_env();
      status.installed = provider_cli::binary_present(name, path, home_path);
      if (status.installed) {
        if (auto found = find_binary(home_path, path, name)) status.version = binary_version(kind, *found);
      }
      // Sign-in is worked out whether or not the program is installed, unlike for Claude above.
      status.signed_in = muse_login::authed_in(env);
      const auto key = env.find("META_API_KEY");
      // A variable that is set but empty does not count as a key.
      status.via_api_key = key != env.end() && !key->second.empty();
      break;
    }
  }
  applog::info("provider.status",
               fmt::format("provider={} installed={} signed_in={}", name, status.installed, status.signed_in));
  return status;
}

}  // namespace provider_setup
