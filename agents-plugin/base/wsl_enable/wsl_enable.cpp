#include "agents-plugin/base/wsl_enable/wsl_enable.hpp"

#include <algorithm>

namespace wsl_enable {

std::string safe_text(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == ':' || c == '_';
    if (plain) {
      out += static_cast<char>(c);
      continue;
    }
    out += '-';
    // The continuation bytes of a UTF-8 character belong to the one "-".
    if (c >= 0xC0) {
      while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
  }
  return out;
}

namespace {

std::string decimal(unsigned __int128 n) {
  std::string digits;
  do {
    digits += static_cast<char>('0' + static_cast<int>(n % 10));
    n /= 10;
  } while (n != 0);
  std::reverse(digits.begin(), digits.end());
  return digits;
}

}  // namespace

std::string firstrun_step_line(std::string_view step, std::string_view outcome, unsigned __int128 dur_ms) {
  return "[vantory] INFO firstrun.step step=" + safe_text(step) + " outcome=" + safe_text(outcome) +
         " dur_ms=" + decimal(dur_ms);
}

}  // namespace wsl_enable
