#include "engine/child/muse/journal_tail.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "kit/posix_file.hpp"

namespace child {

namespace {

// Reads up to `count` bytes at `at` into `out`, stopping early at the end of
// the file; false on a read error.
bool journal_tail_pread(int fd, std::uint64_t at, std::size_t count, std::string& out) {
  out.resize(count);
  std::size_t got = 0;
  while (got < count) {
    const ssize_t n = ::pread(fd, out.data() + got, count - got, static_cast<off_t>(at + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  return true;
}

}  // namespace

JournalTail journal_tail_open(const std::filesystem::path& data_root, const std::string& session_id) {
  JournalTail tail{.data_root = data_root, .session_id = session_id};
  tail.path = muse_journal::session_journal(data_root, session_id);
  if (tail.path) {
    struct stat st {};
    if (::stat(tail.path->c_str(), &st) == 0) tail.offset = static_cast<std::uint64_t>(st.st_size);
  }
  return tail;
}

std::string journal_tail_read(JournalTail& tail) {
  if (!tail.path) {
    tail.path = muse_journal::session_journal(tail.data_root, tail.session_id);
    if (!tail.path) return {};
  }
  // Most passes find nothing new: one status read answers them.
  {
    struct stat st {};
    if (::stat(tail.path->c_str(), &st) == 0 && static_cast<std::uint64_t>(st.st_size) == tail.offset) return {};
  }
  const int raw = ::open(tail.path->c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return {};
  kit::Fd fd(raw);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    tail.offset = 0;
    return {};
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size <= tail.offset) {
    tail.offset = size;  // truncated or replaced: go on from the new end
    return {};
  }
  const std::uint64_t want = std::min(size - tail.offset, kJournalTailReadCap);
  // The byte before the offset tells whether the read starts inside a line
  // (after a skipped overlong line, or a line half written when the tail was
  // opened or the journal truncated): that line's rest is never returned.
  const bool has_before = tail.offset > 0;
  std::string bytes;
  if (!journal_tail_pread(fd.get(), tail.offset - (has_before ? 1 : 0), static_cast<std::size_t>(want) + has_before,
                          bytes)) {
    return {};
  }
  bool mid_line = false;
  if (has_before) {
    if (bytes.empty()) return {};
    mid_line = bytes.front() != '\n';
    bytes.erase(0, 1);
  }
  const std::size_t last = bytes.rfind('\n');
  if (last == std::string::npos) {
    // A capped read without a line end: skip the stretch, never buffer it.
    if (want == kJournalTailReadCap && bytes.size() == want) tail.offset += kJournalTailReadCap;
    return {};
  }
  tail.offset += last + 1;
  bytes.resize(last + 1);
  if (mid_line) bytes.erase(0, bytes.find('\n') + 1);
  return bytes;
}

std::vector<muse_journal::Commentary> journal_tail_commentary(JournalTail& tail) {
  std::vector<muse_journal::Commentary> out;
  const std::string bytes = journal_tail_read(tail);
  std::string_view rest(bytes);
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    if (auto commentary = muse_journal::commentary_of_line(rest.substr(0, end))) out.push_back(std::move(*commentary));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return out;
}

}  // namespace child
