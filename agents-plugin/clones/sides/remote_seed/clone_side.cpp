/*
 * Answers questions about a remote clone from listings already held in memory, and reads the
 * project's files from disk to compare with them. Both sides express a file's content as the first
 * 64 bits of a SHA-256 digest, and dotenv files as sets of key names. Lookups that find no entry
 * give an empty result or zero instead of an error. The free functions turn raw listings, digest
 * text and dotenv text into those comparable forms.
 */
#include "agents-plugin/clones/sides/remote_seed/clone_side.hpp"
#include "agents-plugin/clones/sides/remote_seed/seed_paths.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <iterator>

#include "agents-plugin/clones/sides/baseline/baseline.hpp"
#include "agents-plugin/clones/paths/clone_checks/checks.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace remote_seed {
namespace {

bool rcs_key_byte(char c, bool first) {
  const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
  return letter || (!first && c >= '0' && c <= '9');
}

// Accepts ASCII letters, digits and underscores with no digit in front: "DB_URL2" passes, "2DB"
// and "my-key" do not. The empty test must come first because front() on an empty view is
// undefined.
bool rcs_valid_key(std::string_view key) {
  if (key.empty() || !rcs_key_byte(key.front(), true)) return false;
  return std::all_of(key.begin() + 1, key.end(), [](char c) { return rcs_key_byte(c, false); });
}

}  // namespace

std::vector<std::string> RemoteCloneSide::meaningful(std::span<const std::string> promote_ignore) const {
  std::vector<std::string> out;
  for (const std::string& path : meaningful_paths)
    if (!agents::clone::path_matches_any(path, promote_ignore)) out.push_back(path);
  return out;
}

std::optional<std::uint64_t> RemoteCloneSide::clone_hash(std::string_view rel) const {
  const auto it = digests.find(rel);
  if (it == digests.end()) return std::nullopt;
  return it->second;
}

// An unlisted path gives 0, the same as an empty file; clone_hash can tell a missing entry apart
// by its nullopt.
std::uint64_t RemoteCloneSide::clone_size(std::string_view rel) const {
  const auto it = sizes.find(rel);
  return it == sizes.end() ? 0 : it->second;
}

// Hashes the file in 64 KiB pieces, so its size does not affect memory use. The result equals what
// parse_hex16_prefix gives for the same digest written in hexadecimal. An empty file still has a
// hash, 0xe3b0c44298fc1c14, whereas nullopt means the file could not be opened or read, or is not
// a regular file.
std::optional<std::uint64_t> RemoteCloneSide::project_hash(const std::filesystem::path& project_file) const {
  // Without blocking: a FIFO at the path is refused rather than waited on.
  kit::Fd fd(::open(project_file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  crypto_hash_sha256_state state;
  crypto_hash_sha256_init(&state);
  unsigned char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A read interrupted by a signal is retried; other errors discard the state, so a partial
      // hash is not returned.
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    crypto_hash_sha256_update(&state, buf, static_cast<unsigned long long>(n));
  }
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256_final(&state, digest);
  // The first 16 hexadecimal digits of the digest are its first 8 bytes, big-endian.
  std::uint64_t value = 0;
  for (int i = 0; i < 8; ++i) value = (value << 8) | digest[i];
  return value;
}

// Lists, in sorted order, the names present on one side but not on both: remote {A, B} against
// local {B, C} gives A and C. Values are not compared, so a key whose value alone differs is
// absent. An unreadable project file counts as having no keys, which lists the remote names in
// full.
std::vector<std::string> RemoteCloneSide::dotenv_changed_keys(std::string_view rel,
                                                              const std::filesystem::path& project_file) const {
  static const std::set<std::string> kNone;
  const auto it = dotenv_keys.find(rel);
  const std::set<std::string>& remote = it == dotenv_keys.end() ? kNone : it->second;
  auto bytes = kit::read_regular_file(project_file);
  const std::set<std::string> local = dotenv_key_names(bytes ? kit::lossy_utf8(*bytes) : std::string());
  std::vector<std::string> out;
  std::set_symmetric_difference(remote.begin(), remote.end(), local.begin(), local.end(), std::back_inserter(out));
  return out;
}

std::vector<std::string> clean_listing(std::vector<std::string> listed) {
  std::vector<std::string> paths = seedable_paths(listed);
  // Sorting has to precede unique, which removes equal neighbours only.
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

std::optional<std::uint64_t> parse_hex16_prefix(std::string_view digest) {
  if (digest.size() < 16) return std::nullopt;
  const std::string_view head = digest.substr(0, 16);
  // The digits are checked first because from_chars stops at the first bad character and would
  // still report the number read so far, such as 0x12 for "12zz".
  if (!std::all_of(head.begin(), head.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
      }))
    return std::nullopt;
  std::uint64_t value = 0;
  std::from_chars(head.data(), head.data() + head.size(), value, 16);  // 16 digits always fit
  return value;
}

std::set<std::string> dotenv_key_names(std::string_view text) {
  std::set<std::string> keys;
  char open_quote = '\0';  // the quote of a value that continues on later lines
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    // Lines inside a multi-line value are skipped, so text there that looks like "B=2" does not
    // become a key. The line holding the closing quote is skipped as well.
    if (open_quote != '\0') {
      if (line.find(open_quote) != std::string_view::npos) open_quote = '\0';
      continue;
    }
    line = kit::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = kit::trim_white_space(line.substr(0, eq));
    // "export TOKEN=x" gives the key TOKEN; spaces after "export" are trimmed too.
    if (key.size() > 6 && key.starts_with("export ")) key = kit::trim_white_space(key.substr(7));
    if (!rcs_valid_key(key)) continue;
    keys.emplace(key);
    const std::string_view value = kit::trim_white_space(line.substr(eq + 1));
    // A value that opens with a quote and has no second one runs on: A="x" is complete, while A="x
    // alone sets open_quote until a later line contains the same quote character.
    if (!value.empty() && (value.front() == '"' || value.front() == '\'') &&
        value.substr(1).find(value.front()) == std::string_view::npos)
      open_quote = value.front();
  }
  return keys;
}

}  // namespace remote_seed
