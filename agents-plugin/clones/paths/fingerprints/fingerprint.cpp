/*
 * Hashes a file or a byte string to a 64-bit number, and lists the keys on which two dotenv texts
 * differ. Both hashing paths begin with fp_hasher, which takes the size before any content, so the
 * size must be known up front and still hold at the end. The dotenv comparison parses each text
 * into a sorted map and walks the two maps together.
 */
#include "agents-plugin/clones/paths/fingerprints/fingerprint.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "agents-plugin/base/siphash/siphash.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace agents::clone {

namespace {

// The hasher of a fingerprint, its size prefix taken.
workspace_lock::SipHasher fp_hasher(std::uint64_t size) {
  // Shifting gives the low byte first on any machine: a size of 258 becomes 2, 1 and six zeros.
  unsigned char prefix[8];
  for (int i = 0; i < 8; ++i) prefix[i] = static_cast<unsigned char>(size >> (8 * i));
  workspace_lock::SipHasher hasher(1, 3, 0, 0);
  hasher.update(prefix, sizeof prefix);
  return hasher;
}

}  // namespace

std::uint64_t bytes_fingerprint(std::string_view bytes) {
  workspace_lock::SipHasher hasher = fp_hasher(bytes.size());
  hasher.update(bytes);
  return hasher.finish();
}

Result<std::uint64_t> file_fingerprint(const std::filesystem::path& path) { return file_fingerprint(path, {}); }

Result<std::uint64_t> file_fingerprint(const std::filesystem::path& path, const FingerprintHooks& hooks) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang here, before the file type
  // check below could refuse it.
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(io_failure("open " + path.string(), kit::last_error()));
  struct stat st {};
  // Asking the open descriptor, not the path, ties the type and size to the very file that is
  // read, even if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(io_failure("stat " + path.string(), kit::last_error()));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(io_failure("fingerprint " + path.string() + " (not a regular file)",
                                      kit::from_errno(S_ISDIR(st.st_mode) ? EISDIR : EINVAL)));
  ::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_SEQUENTIAL);  // a hint: its failure changes nothing

  const auto size = static_cast<std::uint64_t>(st.st_size);
  workspace_lock::SipHasher hasher = fp_hasher(size);

  alignas(64) unsigned char buf[kFingerprintChunk];
  std::uint64_t count = 0;
  for (bool end = false; !end;) {
    std::size_t filled = 0;
    // A read may return fewer bytes than asked for, so the buffer is filled up first. Every chunk
    // but the last is then full size.
    while (filled < sizeof buf) {
      const ssize_t n = ::read(fd.get(), buf + filled, sizeof buf - filled);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(io_failure("read " + path.string(), kit::last_error()));
      }
      if (n == 0) {
        end = true;
        break;
      }
      filled += static_cast<std::size_t>(n);
    }
    hasher.update(buf, filled);
    count += filled;
    // When the content ends exactly at a chunk boundary, one more pass is needed to see the end.
    // It reads nothing, and the hook is not called for it.
    if (hooks.after_chunk && filled != 0) hooks.after_chunk(count);
  }
  // The hash already includes the size taken at the start, so a file that grew or shrank since
  // then gets an error instead of a number.
  if (count != size) return std::unexpected(Error{"file changed while fingerprinting", ""});
  return hasher.finish();
}

DotenvMap parse_dotenv(std::string_view text) {
  DotenvMap map;
  for (std::size_t from = 0; from < text.size();) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    from = end + 1;
    if (line.ends_with('\r') && end < text.size()) line.remove_suffix(1);
    line = kit::trim_white_space(line);
    if (line.empty() || line.starts_with('#')) continue;
    const std::size_t eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    std::string_view key = kit::trim_white_space(line.substr(0, eq));
    // The key is already trimmed, so a bare "export" has no space after it and stays a key, while
    // "export A" becomes "A".
    if (key.size() > 6 && key.starts_with("export ")) key = kit::trim_white_space(key.substr(7));
    if (key.empty()) continue;
    // The last line for a key wins. Only the first "=" splits, so "A=b=c" gives "b=c", and quotes
    // stay part of the value.
    map.insert_or_assign(std::string(key), std::string(kit::trim_white_space(line.substr(eq + 1))));
  }
  return map;
}

std::vector<std::string> dotenv_key_diff(std::string_view a, std::string_view b) {
  const DotenvMap left = parse_dotenv(a);
  const DotenvMap right = parse_dotenv(b);
  // Both maps are sorted: one merge gives the keys in order, each once.
  std::vector<std::string> keys;
  auto l = left.begin();
  auto r = right.begin();
  while (l != left.end() || r != right.end()) {
    // The end checks come before the iterators are read. For "A=1, B=2" against "B=3, C=4", one
    // entry per line, A is taken from the left, B is listed because its values differ, and C comes
    // from the right.
    if (r == right.end() || (l != left.end() && l->first < r->first)) {
      keys.push_back(l++->first);
    } else if (l == left.end() || r->first < l->first) {
      keys.push_back(r++->first);
    } else {
      if (l->second != r->second) keys.push_back(l->first);
      ++l;
      ++r;
    }
  }
  return keys;
}

}  // namespace agents::clone
