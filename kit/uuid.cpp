/*
 * Checks UUID texts and makes random ones. random_uuid_simple only strips the hyphens from
 * random_uuid_v4's result, so its digits carry the same version and variant bits.
 */
#include "kit/uuid.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstddef>

namespace kit {

bool is_lowercase_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

std::expected<std::string, int> random_uuid_v4() {
  std::array<unsigned char, 16> b{};
  std::size_t got = 0;
  while (got < b.size()) {
    const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
    if (n < 0) {
      // A signal may interrupt the call before any byte arrives; the loop then asks again for what
      // is still wanted.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  // The high half of byte 6 becomes the version digit: c7 turns into 47.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits become 10, so this byte's first digit is 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

std::expected<std::string, int> random_uuid_simple() {
  auto uuid = random_uuid_v4();
  if (!uuid) return uuid;
  std::erase(*uuid, '-');
  return uuid;
}

}  // namespace kit
