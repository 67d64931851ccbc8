// SipHash, whole or over bytes handed over in pieces (a file read in chunks).
// The content fingerprint of the workspace file and the clone code's file
// fingerprint are SipHash-1-3 with both keys zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace workspace_lock {

// SipHash with `c` compression and `d` finalisation rounds and the key
// (k0, k1), fed in any number of pieces: `finish` gives what siphash() gives
// over their concatenation, and may be asked at any point.
class SipHasher {
 public:
  SipHasher(int c, int d, std::uint64_t k0, std::uint64_t k1);

  void update(const void* data, std::size_t size);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }

  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;      // the bytes after the last whole word, little-endian
  std::size_t tail_size_ = 0;   // 0 to 7
  std::uint64_t length_ = 0;    // every byte so far
  int c_;
  int d_;
};

// SipHash with `c` compression and `d` finalisation rounds over `bytes` with
// the key (k0, k1); fingerprint is siphash(1, 3, 0, 0, le64(len) || bytes).
std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes);

}  // namespace workspace_lock
