#include "agents-plugin/hosts_and_terminals/host/login_url.hpp"

#include <optional>
#include <utility>

#include "kit/io_error.hpp"
#include "kit/utf8.hpp"

namespace host {

namespace {

// The length of the white space or control character at `at`, or 0 when
// the character there is neither.
std::size_t lu_stop_at(std::string_view s, std::size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b <= 0x20 || b == 0x7f) return 1;
  const auto next = [&](std::size_t k) -> unsigned {
    return at + k < s.size() ? static_cast<unsigned char>(s[at + k]) : 0u;
  };
  if (b == 0xc2 && next(1) >= 0x80 && next(1) <= 0xa0) return 2;  // C1 controls, U+0085, U+00A0
  if (b == 0xe1 && next(1) == 0x9a && next(2) == 0x80) return 3;  // U+1680
  if (b == 0xe2 && next(1) == 0x80) {
    const unsigned c = next(2);
    if (c <= 0x8a || c == 0xa8 || c == 0xa9 || c == 0xaf) return 3;  // U+2000..U+200A, U+2028, U+2029, U+202F
  }
  if (b == 0xe2 && next(1) == 0x81 && next(2) == 0x9f) return 3;  // U+205F
  if (b == 0xe3 && next(1) == 0x80 && next(2) == 0x80) return 3;  // U+3000
  return 0;
}

}  // namespace

std::optional<FoundUrl> find_login_url(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  const std::size_t start = text.find(kScheme);
  if (start == std::string_view::npos) return std::nullopt;
  std::size_t end = start + kScheme.size();
  while (end < text.size() && lu_stop_at(text, end) == 0) ++end;
  if (end - start <= kScheme.size()) return std::nullopt;
  return FoundUrl{std::string(text.substr(start, end - start)), end < text.size()};
}

std::expected<LoginUrl, std::string> parse_login_url(kit::pty::Reader reader, std::size_t limit) {
  std::string bytes;
  char chunk[kLoginReadChunk];
  for (;;) {
    auto n = reader.read(chunk, sizeof chunk);
    if (!n) return std::unexpected("reading login PTY: " + kit::describe(n.error()));
    if (*n == 0) break;
    bytes.append(chunk, *n);
    // An address that runs to the end of what was read may go on in the
    // next read: it counts once something follows it.
    auto found = find_login_url(kit::lossy_utf8(bytes));
    if (found && found->ended) return LoginUrl{std::move(found->url), std::move(bytes), std::move(reader)};
    if (bytes.size() > limit) break;
  }
  // The output ended (or grew too long) right after an address: take it.
  if (auto found = find_login_url(kit::lossy_utf8(bytes))) {
    return LoginUrl{std::move(found->url), std::move(bytes), std::move(reader)};
  }
  return std::unexpected(std::string("no sign-in URL from the host's Claude"));
}

bool parse_claude_ready(std::string_view output) {
  while (!output.empty()) {
    const std::size_t eol = output.find('\n');
    const std::string_view line = output.substr(0, eol);
    if (kit::trim_white_space(line) == "VANTORY_CLAUDE_READY=1") return true;
    if (eol == std::string_view::npos) break;
    output.remove_prefix(eol + 1);
  }
  return false;
}

}  // namespace host
