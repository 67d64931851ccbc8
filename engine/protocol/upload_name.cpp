/*
 * Reduces a requested upload name to its last path component and checks that component before
 * copying it out. The decoder advances its caller's index past each well-formed sequence, so one
 * loop validates the UTF-8 and inspects the code points. The first refusal ends the scan.
 */
#include "engine/protocol/upload_name.hpp"

#include <cstdint>

namespace protocol {

namespace {

// Decodes the UTF-8 sequence at `i`; none when it is malformed.
std::optional<char32_t> decode_at(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  // Checked before the continuation bytes are read; a sequence ending exactly at the end of the
  // text passes.
  if (i + len > s.size()) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  // Refuses overlong forms, values above U+10FFFF and surrogates. For example C0 AF decodes to
  // 0x2F, below the two-byte minimum 0x80, so it cannot pass as "/".
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

}  // namespace

std::optional<std::string> safe_upload_name(std::string_view requested) {
  while (!requested.empty() && requested.back() == '/') requested.remove_suffix(1);
  const std::size_t slash = requested.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? requested : requested.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  // The limit counts bytes, not characters: 64 two-byte letters fill it exactly.
  if (name.size() > kUploadNameMax || name.front() == '.') return std::nullopt;
  for (std::size_t i = 0; i < name.size();) {
    const std::optional<char32_t> cp = decode_at(name, i);
    if (!cp) return std::nullopt;
    if (*cp < 0x20 || (*cp >= 0x7F && *cp <= 0x9F) || *cp == U'\\') return std::nullopt;
  }
  return std::string(name);
}

}  // namespace protocol
