// The content fingerprint of a file on this computer, and dotenv files read
// into keys and values, so that a changed dotenv file can be shown by the
// names of the keys that changed, never by their values. The fingerprint
// reads the file: it blocks its thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/clones/paths/clone_steps/error.hpp"

// Nested: glibc declares a global function clone(), which a namespace cannot share.
namespace agents::clone {

// The read size of a fingerprint: one buffer of it per call.
inline constexpr std::size_t kFingerprintChunk = 65536;

// A look into a fingerprint's read: `after_chunk` runs after each chunk is
// hashed, with the bytes read so far (a test changes the file there).
struct FingerprintHooks {
  std::function<void(std::uint64_t bytes_read)> after_chunk;
};

// SipHash-1-3 with both keys zero over the file's size (as 8 little-endian
// bytes) followed by its content; only equality of two fingerprints means
// anything. Links are followed. Fails with the open, status or read error;
// with EISDIR or EINVAL for a folder or any other file that is not a regular
// file (opened without blocking, so a FIFO never stalls the caller and a
// device never feeds it without end); and with "file changed while
// fingerprinting" when the bytes read differ from the size the file had when
// it was opened.
// The fingerprint that file_fingerprint gives a file holding `bytes`.
std::uint64_t bytes_fingerprint(std::string_view bytes);
Result<std::uint64_t> file_fingerprint(const std::filesystem::path& path);
Result<std::uint64_t> file_fingerprint(const std::filesystem::path& path, const FingerprintHooks& hooks);

// Key to value, ordered by key.
using DotenvMap = std::map<std::string, std::string>;

// The assignments of a dotenv text: lines split at '\n' (a '\r' before it
// dropped) and trimmed; empty lines, '#' comments and lines without '=' are
// skipped; the key is the trimmed text before the first '=' ("export " in
// front of a key dropped), the value the trimmed text after it, quotes and
// all. A line without a key is skipped; a later line of a key wins.
DotenvMap parse_dotenv(std::string_view text);

// The keys, sorted bytewise and each once, whose values differ between the
// two dotenv texts or that only one of them has.
std::vector<std::string> dotenv_key_diff(std::string_view a, std::string_view b);

}  // namespace agents::clone
