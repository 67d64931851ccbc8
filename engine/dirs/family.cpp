/*
 * Turns flavour words and directory names into an engine family, and a family back into its
 * directory name. Both readers first cut their input down, one by trimming white space, the other
 * by taking the last path component, and then compare exactly, with letter case kept.
 */
#include "engine/dirs/family.hpp"

#include <charconv>

#include "names/names.hpp"

namespace engine {

namespace {

// The White_Space property of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Decodes the character starting at `i`; its length goes to `len`. Bytes that
// start no well-formed sequence decode as one non-space unit.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t& len) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; 0 marks a byte that cannot start a sequence.
  std::size_t need = b0 < 0x80 ? 1 : (b0 & 0xE0) == 0xC0 ? 2 : (b0 & 0xF0) == 0xE0 ? 3 : (b0 & 0xF8) == 0xF0 ? 4 : 0;
  if (need <= 1 || i + need > s.size()) {
    len = 1;
    return need == 1 ? b0 : 0xFFFD;
  }
  // Keeps the lead byte's payload bits. For E3 80 80, need is 3 and the mask 0x0F, so c goes 0x3,
  // 0xC0, 0x3000, a space.
  char32_t c = b0 & (0x7F >> need);
  for (std::size_t k = 1; k < need; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  len = need;
  return c;
}

// Scans forward and notes the first and last non-space characters. With none, begin stays at the
// size and end at 0, which gives an empty view.
std::string_view trim_unicode(std::string_view s) {
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0, len = 0; i < s.size(); i += len) {
    if (!is_unicode_space(decode_at(s, i, len))) {
      if (begin == s.size()) begin = i;
      end = i + len;
    }
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace

std::optional<EngineFamily> EngineFamily::from_flavor(std::string_view flavor, std::uint16_t dev_port) {
  const std::string_view word = trim_unicode(flavor);
  if (word == "stable" || word == "nightly" || word == "channels") return channels();
  if (word == "dev" || word == "devpeer") return dev(dev_port);
  return std::nullopt;
}

std::optional<std::string> last_plain_name(const std::filesystem::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string& s = part.native();
    // A trailing separator shows up as an empty component when a path is iterated.
    if (s.empty() || s == ".") continue;
    last = s;
  }
  if (!last || *last == ".." || *last == path.root_name().native() || *last == path.root_directory().native())
    return std::nullopt;
  return last;
}

std::optional<EngineFamily> EngineFamily::from_dir_name(const std::filesystem::path& dir) {
  const auto name = last_plain_name(dir);
  if (!name || !vantory_names::is_valid_utf8(*name)) return std::nullopt;
  if (*name == "channels") return channels();

  constexpr std::string_view kDev = "dev-";
  if (!std::string_view(*name).starts_with(kDev)) return std::nullopt;
  std::string_view digits = std::string_view(*name).substr(kDev.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  // After one "+" is dropped only digits may remain, so "dev--1" and "dev-++1" give none.
  for (const char c : digits)
    if (c < '0' || c > '9') return std::nullopt;
  std::uint16_t port = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  // 65536 does not fit the 16-bit port and is refused here, not wrapped to 0.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Leading zeros are lost: "dev-0008080" gives port 8080, whose dir_name is "dev-8080".
  return dev(port);
}

std::string EngineFamily::dir_name() const {
  if (kind_ == Kind::channels) return "channels";
  return "dev-" + std::to_string(port_);
}

}  // namespace engine
