#include "agents-plugin/base/siphash/siphash.hpp"

#include <bit>
#include <cstring>

namespace workspace_lock {

namespace {

std::uint64_t sip_rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct SipState {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1;
    v1 = sip_rotl(v1, 13);
    v1 ^= v0;
    v0 = sip_rotl(v0, 32);
    v2 += v3;
    v3 = sip_rotl(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = sip_rotl(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = sip_rotl(v1, 17);
    v1 ^= v2;
    v2 = sip_rotl(v2, 32);
  }
};

// The first `n` (at most 8) bytes at `p` as a little-endian integer.
std::uint64_t sip_load_le(const unsigned char* p, std::size_t n) {
  if (n == 8) {
    std::uint64_t x;
    std::memcpy(&x, p, 8);
    if constexpr (std::endian::native == std::endian::big) x = __builtin_bswap64(x);
    return x;
  }
  std::uint64_t x = 0;
  for (std::size_t i = 0; i < n; ++i) x |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return x;
}

// One message word: `c` compression rounds.
void sip_absorb(SipState& s, std::uint64_t m, int c) {
  s.v3 ^= m;
  for (int r = 0; r < c; ++r) s.round();
  s.v0 ^= m;
}

// `words` whole words at `p`, with the round count fixed so that the loop
// keeps the state in registers.
template <int C>
void sip_absorb_words(SipState& s, const unsigned char* p, std::size_t words) {
  SipState t = s;
  for (std::size_t i = 0; i < words; ++i) {
    const std::uint64_t m = sip_load_le(p + 8 * i, 8);
    t.v3 ^= m;
    for (int r = 0; r < C; ++r) t.round();
    t.v0 ^= m;
  }
  s = t;
}

}  // namespace

SipHasher::SipHasher(int c, int d, std::uint64_t k0, std::uint64_t k1)
    : v_{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
         k1 ^ 0x7465646279746573ULL},
      c_(c),
      d_(d) {}

void SipHasher::update(const void* data, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(data);
  length_ += size;
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  if (tail_size_ != 0) {
    while (tail_size_ < 8 && size != 0) {
      tail_ |= static_cast<std::uint64_t>(*p++) << (8 * tail_size_++);
      --size;
    }
    if (tail_size_ < 8) return;
    sip_absorb(s, tail_, c_);
    tail_ = 0;
    tail_size_ = 0;
  }
  const std::size_t words = size / 8;
  switch (c_) {
    case 1: sip_absorb_words<1>(s, p, words); break;
    case 2: sip_absorb_words<2>(s, p, words); break;
    default:
      for (std::size_t i = 0; i < words; ++i) sip_absorb(s, sip_load_le(p + 8 * i, 8), c_);
  }
  p += 8 * words;
  tail_size_ = size - 8 * words;
  tail_ = sip_load_le(p, tail_size_);
  v_[0] = s.v0;
  v_[1] = s.v1;
  v_[2] = s.v2;
  v_[3] = s.v3;
}

std::uint64_t SipHasher::finish() const {
  SipState s{v_[0], v_[1], v_[2], v_[3]};
  sip_absorb(s, tail_ | ((length_ & 0xff) << 56), c_);
  s.v2 ^= 0xff;
  for (int r = 0; r < d_; ++r) s.round();
  return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

std::uint64_t siphash(int c, int d, std::uint64_t k0, std::uint64_t k1, std::string_view bytes) {
  SipHasher hasher(c, d, k0, k1);
  hasher.update(bytes);
  return hasher.finish();
}

}  // namespace workspace_lock
