/*
 * Runs one git child in a folder and reduces its result to a trimmed, non-empty string or nothing.
 * The short overload of git_stdout only supplies the default budget; the long one builds the
 * command, captures the run, decodes the bytes and trims them last.
 */
#include "agents-plugin/clones/paths/clone_git/git.hpp"

#include <array>
#include <chrono>
#include <utility>

#include "kit/spawn_gate.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {
namespace {

// Length of the white-space character `s` starts with (`at_end` false) or
// ends with (`at_end` true), 0 when there is none.
std::size_t git_space_length(std::string_view s, bool at_end) {
  if (s.empty()) return 0;
  const unsigned char edge = static_cast<unsigned char>(at_end ? s.back() : s.front());
  if (edge == ' ' || (edge >= 0x09 && edge <= 0x0d)) return 1;
  // U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82", "\xe2\x80\x83",
      "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a",
      "\xe2\x80\xa8", "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Whole encodings are compared, so a trailing byte that merely looks like white space stays: "à"
  // ends in 0xa0 but its pair is 0xc3 0xa0, which no entry matches.
  for (const std::string_view w : kWide) {
    if (at_end ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

subprocess::CaptureBudget default_git_budget() {
  subprocess::CaptureBudget budget;
  budget.timeout = std::chrono::seconds(120);
  budget.grace = std::chrono::milliseconds(500);
  budget.stdout_cap = std::size_t{8} << 20;
  budget.stderr_cap = 16384;
  // git_stdout answers nothing once output passes the cap, so the rest of such a run has no use.
  budget.end_on_stdout_overflow = true;
  return budget;
}

std::string_view trim_white_space(std::string_view text) {
  while (const std::size_t n = git_space_length(text, false)) text.remove_prefix(n);
  while (const std::size_t n = git_space_length(text, true)) text.remove_suffix(n);
  return text;
}

std::optional<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args) {
  return git_stdout(folder, args, default_git_budget());
}

std::optional<std::string> git_stdout(const std::filesystem::path& folder, const std::vector<std::string>& args,
                                      const subprocess::CaptureBudget& budget) {
  spawn_gate::Command command = spawn_gate::command("git");
  command.arg("-C").arg(folder.native()).args(args);
  auto run = subprocess::capture_until(command, std::nullopt, budget);
  // A failing git may have printed something already, so the status is checked before the text is
  // used.
  if (!run || run->stdout_truncated || !run->status.success()) return std::nullopt;
  std::string text = kit::lossy_utf8(run->stdout_bytes);
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  // `trimmed` is a view into the local `text`, so the answer must be a copy.
  return std::string(trimmed);
}

}  // namespace agents::clone
