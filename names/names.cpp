/*
 * Looks up prefixed environment variables and checks UTF-8 by decoding each code point. var is
 * var_os plus that check, so a malformed value looks the same to its callers as an unset one.
 */
#include "names/names.hpp"

#include <cstdlib>

namespace vantory_names {

bool is_valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int n;
    char32_t cp;
    if ((c & 0xE0) == 0xC0) {
      n = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // n counts the bytes after the lead, so a lone C3 has 1 byte left against n = 1 and is refused
    // before p[1] is read.
    if (end - p <= n) return false;
    for (int i = 1; i <= n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    // Smallest code point that needs n following bytes: C0 AF decodes to 2F, below 80, and is
    // refused as overlong.
    static constexpr char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    p += n + 1;
  }
  return true;
}

namespace env {

std::mutex& environment_lock() {
  static std::mutex m;
  return m;
}

std::optional<std::string> var_os(std::string_view name) {
  std::string full;
  full.reserve(kPrefix.size() + name.size());
  full.append(kPrefix).append(name);
  std::lock_guard lock(environment_lock());
  const char* v = std::getenv(full.c_str());
  if (v == nullptr) return std::nullopt;
  // Copied while the lock is held, because a later setenv may overwrite or free what getenv points
  // to.
  return std::string(v);
}

std::optional<std::string> var(std::string_view name) {
  auto raw = var_os(name);
  if (raw && !is_valid_utf8(*raw)) return std::nullopt;
  return raw;
}

}  // namespace env
}  // namespace vantory_names
