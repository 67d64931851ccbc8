/*
 * Turns a refused launch's code into the text for the page and, for codex, asks the program itself
 * how its sign-in stands. login_status_words looks the program up with program_path, runs it under
 * a deadline and passes what it printed through cut. The result has the form spawn_refusal_text
 * takes as `words`; that function only formats, so the slow part stays in login_status_words.
 */
#include "agents-plugin/page_commands/dispatch/gui/refusal_words.hpp"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "agents-plugin/providers/shared/provider_cli/presence.hpp"
#include "kit/capture.hpp"
#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace gui {

namespace {

// A refusal's words stay a line or two on the page, whatever the program printed.
constexpr std::size_t kWordsCap = 300;
constexpr std::chrono::seconds kLoginStatusDeadline{10};

// PATH directories are tried in their order and the first hit wins; ~/.local/bin is asked only
// after all of them failed.
std::optional<std::filesystem::path> program_path(std::string_view binary) {
  std::optional<std::string> path;
  std::optional<std::string> home;
  {
    // A pointer from getenv can be invalidated by a later setenv, so both values are copied while
    // the lock is held. The file checks below then run without it.
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* v = std::getenv("PATH")) path = v;
    if (const char* v = std::getenv("HOME")) home = v;
  }
  if (path) {
    std::string_view rest = *path;
    while (true) {
      const auto colon = rest.find(':');
      // For "/a::/b" the entries are "/a", "" and "/b"; the empty one is skipped, not read as the
      // current directory.
      const std::string_view dir = rest.substr(0, colon);
      if (!dir.empty()) {
        const std::filesystem::path candidate = std::filesystem::path(std::string(dir)) / std::string(binary);
        if (provider_cli::binary_present(binary, std::string_view(dir), {})) return candidate;
      }
      // This must come before the remove_prefix: npos + 1 wraps to 0, so the last entry would be
      // tried again without end.
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  if (home && !home->empty()) {
    const std::filesystem::path candidate = std::filesystem::path(*home) / ".local" / "bin" / std::string(binary);
    if (provider_cli::binary_present(binary, std::nullopt, *home)) return candidate;
  }
  return std::nullopt;
}

// The program's lines less its warnings (Codex warns about its helper
// aliases before it answers), joined by spaces and cut to kWordsCap.
std::string cut(std::string_view output) {
  std::string kept;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    const std::string_view line = kit::trim_white_space(output.substr(0, nl));
    output = nl == std::string_view::npos ? std::string_view{} : output.substr(nl + 1);
    if (line.empty() || line.starts_with("WARNING:") || line.starts_with("warning:")) continue;
    if (!kept.empty()) kept += ' ';
    kept += line;
  }
  std::string_view text = kept;
  if (text.size() <= kWordsCap) return std::string(text);
  // text[end] is the first byte to be dropped. If a three-byte character fills bytes 299 to 301,
  // byte 300 is a continuation byte, so end steps back to 299 and the whole character goes. The
  // ellipsis is added on top of the cap.
  std::size_t end = kWordsCap;
  // never half a character
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "…";
}

}  // namespace

std::string spawn_refusal_text(std::string_view code, std::string_view display_name, std::string_view binary,
                               const std::optional<std::string>& words) {
  if (code == "harnessNotInstalled") {
    return fmt::format("{} is not installed here: no `{}` was found on the login shell's PATH or in ~/.local/bin. "
                       "({})",
                       display_name, binary, code);
  }
  if (code == "harnessLoginRequired") {
    if (words && !words->empty()) {
      return fmt::format("{} is not signed in. `{} login status` says: {} ({})", display_name, binary, *words, code);
    }
    if (binary == "codex") {
      return fmt::format("{} is not signed in: sign in with `codex login` and open the agent again. ({})",
                         display_name, code);
    }
    return fmt::format("{} is not signed in on this computer. ({})", display_name, code);
  }
  return std::string(code);
}

std::optional<std::string> login_status_words(std::string_view binary) {
  if (binary != "codex") return std::nullopt;
  const std::optional<std::filesystem::path> path = program_path(binary);
  if (!path) return std::nullopt;
  spawn_gate::Command command = spawn_gate::command(path->string());
  command.args({"login", "status"});
  subprocess::CaptureBudget budget;
  budget.timeout = kLoginStatusDeadline;
  auto ran = subprocess::capture_until(command, std::nullopt, budget);
  if (!ran) return std::nullopt;
  // Standard error is read only when standard output is not UTF-8 or has nothing left after cut.
  // The UTF-8 check comes first because cut finds character borders by their lead bytes.
  for (const std::string* out : {&ran->stdout_bytes, &ran->stderr_bytes}) {
    if (!kit::valid_utf8(*out)) continue;
    std::string words = cut(*out);
    if (!words.empty()) return words;
  }
  return std::nullopt;
}

}  // namespace gui
