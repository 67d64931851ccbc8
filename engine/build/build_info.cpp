/*
 * Hashes an executable's bytes into a fixed-width hex id, reads the stamp text as a number, and
 * joins both in one JSON object. The running program's id comes from binary_build_id by way of
 * /proc/self/exe and stays in a function-local static, so later callers get a view of the stored
 * text.
 */
#include "engine/build/build_info.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <vector>

#include <fmt/format.h>

#ifndef VANTORY_BUILD_STAMP
#define VANTORY_BUILD_STAMP "1793084113"
#endif

namespace protocol {

namespace {

constexpr std::uint64_t kFnvOffset = 0xcbf29ce484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001b3ull;
constexpr std::size_t kChunk = 65536;

// Opening the /proc link itself reads the image the process was started from,
// even when its file has since been replaced or removed.
std::optional<std::string> self_executable_id() { return binary_build_id("/proc/self/exe"); }

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::optional<std::string> binary_build_id(const std::filesystem::path& path) {
  const std::string& native = path.native();
  // c_str() ends at the first NUL for open(), so "a\0b" would otherwise hash the file "a".
  if (native.find('\0') != std::string::npos) return std::nullopt;
  int fd = ::open(native.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::vector<unsigned char> buf(kChunk);
  std::uint64_t h = kFnvOffset;
  bool ok = true;
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      // FNV-1a mixes the byte in before multiplying; swapping the two steps gives a different
      // digest.
      h ^= buf[static_cast<std::size_t>(i)];
      h *= kFnvPrime;
    }
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return fmt::format("{:016x}", h);
}

std::optional<std::string_view> engine_build_id() {
  // A function-local static gives the once-only, wait-for-the-first-caller
  // initialisation the cell needs.
  static const std::optional<std::string> cell = self_executable_id();
  if (!cell) return std::nullopt;
  // The view points into the static string, so it stays valid after the return.
  return std::string_view(*cell);
}

std::uint64_t parse_build_number(std::string_view text) {
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
  // from_chars stops at the first non-digit without an error: "4x2" yields 4 with end at the "x".
  // Only the end check rejects it.
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::uint64_t daemon_build_number() {
  static const std::uint64_t number = parse_build_number(VANTORY_BUILD_STAMP);
  return number;
}

std::string build_stamp_json() {
  auto id = engine_build_id();
  if (id) return fmt::format(R"({{"buildNumber":{},"buildId":"{}"}})", daemon_build_number(), *id);
  return fmt::format(R"({{"buildNumber":{},"buildId":null}})", daemon_build_number());
}

}  // namespace protocol
