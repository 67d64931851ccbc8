// What a sign-in reads of a provider's terminal: the login address in the
// output, the readiness line, and Claude Code's answers to a code, fed in
// the chunks the input's first byte chooses. An address found is a run that
// starts with "https://" and holds no white space or control character; the
// words of an unknown answer stay within their bound.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/host/login_url.hpp"
#include "agents-plugin/providers/claude/claude_login/watch.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t chunk = 1 + data[0] % 64;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);

  if (auto found = host::find_login_url(text)) {
    if (!found->url.starts_with("https://") || found->url.size() <= 8) fault("a login address without its scheme", found->url);
    for (unsigned char c : found->url)
      if (c <= 0x20 || c == 0x7f) fault("a login address with white space or a control character", found->url);
  }
  (void)host::parse_claude_ready(text);

  claude_login::OutputScan scan;
  claude_login::AnswerWait wait(std::chrono::milliseconds(5));
  const auto start = claude_login::AnswerWait::Clock::now();
  std::uint64_t codes = 0;
  for (std::size_t at = 0; at < text.size(); at += chunk) {
    const std::string_view part = text.substr(at, chunk);
    const auto found = scan.feed(part);
    if (found.cli_error && found.cli_error->size() > 4096) fault("a sign-in failure's reason past its bound", *found.cli_error);
    if (part.find('\r') != std::string_view::npos) ++codes;
    const auto now = start + std::chrono::milliseconds(at);
    wait.output(part, codes, found.code_rejected || found.cli_error.has_value(), now);
    if (auto words = wait.due(now + std::chrono::milliseconds(10)); words && words->size() > 300 * 4)
      fault("an unknown answer's words past their bound", *words);
  }
  return 0;
}
