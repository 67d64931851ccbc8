/*
 * Trims Unicode white space from both ends of valid UTF-8 text and reads the last bytes of a file
 * into memory.
 */
#include "engine/hydrate/text.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "kit/posix_file.hpp"

namespace hydrate {

std::string_view trim_white_space(std::string_view text) {
  // Leading: step forward over whole sequences.
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = utf8_length(text, begin);
    if (!unicode_white_space(decode_utf8(text, begin, len))) break;
    begin += len;
  }
  // Trailing: step back to each sequence's first byte.
  std::size_t end = text.size();
  while (end > begin) {
    // A sequence's last byte can't be decoded alone, so this finds its first. For a trailing
    // U+00A0, bytes C2 A0, start moves from A0 to C2 and both go together.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!unicode_white_space(decode_utf8(text, start, end - start))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::optional<Tail> read_tail(const std::filesystem::path& path, std::uint64_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  kit::Fd owned(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  // The size is taken once: with 10,000 bytes and a limit of 8,192, reading starts at 1,808. Bytes
  // appended later are not read.
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::uint64_t from = size > limit ? size - limit : 0;
  Tail tail{.cut = size > limit};
  tail.bytes.resize(size - from);
  std::size_t got = 0;
  while (got < tail.bytes.size()) {
    const ssize_t n = ::pread(fd, tail.bytes.data() + got, tail.bytes.size() - got, static_cast<off_t>(from + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // The file shrank after its size was taken; the resize below drops the unfilled rest.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  tail.bytes.resize(got);
  return tail;
}

}  // namespace hydrate
