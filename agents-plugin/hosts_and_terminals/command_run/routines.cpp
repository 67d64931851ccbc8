#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#if defined(__x86_64__)
#include <immintrin.h>
#endif
#include <utility>

#include "agents-plugin/hosts_and_terminals/command_run/start_deadline.hpp"

namespace command_run {

namespace {

std::string rt_step_error(std::string_view step, const std::atomic<bool>& cancelled,
                          std::chrono::steady_clock::time_point deadline, std::string step_error,
                          std::chrono::steady_clock::time_point now) {
  if (auto checked = start_deadline_check(cancelled, deadline, step, now); !checked) return std::move(checked.error());
  return step_error;
}

bool rt_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The index of the lowest set bit of `m`, which is not 0.
std::size_t rt_first(std::uint64_t m) { return static_cast<unsigned>(__builtin_ctzll(m)); }

bool rt_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Characters in `bytes` (UTF-8: every byte that does not continue a sequence).
std::size_t rt_chars(std::string_view bytes) {
  std::size_t n = 0;
  for (char c : bytes) n += rt_continuation(c) ? 0 : 1;
  return n;
}

// The first carriage return or backspace in [p, end), or `end`.
const char* rt_next_control(const char* p, const char* const end) {
#if defined(__x86_64__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i bs = _mm_set1_epi8('\b');
  for (; end - p >= 16; p += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const int m = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, bs)));
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
  }
#endif
  while (p < end && *p != '\r' && *p != '\b') ++p;
  return p;
}

// Draws `piece` into `out` one run (between control bytes) at a time.
// Columns are characters, so overwriting never splits a multi-byte sequence.
void rt_render(std::string_view piece, std::string& out) {
  out.clear();
  std::size_t cursor = 0;  // a byte offset at a character boundary of `out`
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    const char* const stop = rt_next_control(p, end);
    if (stop > p) {
      const std::string_view run(p, static_cast<std::size_t>(stop - p));
      if (cursor == out.size()) {
        out.append(run);
      } else {
        // The run covers as many characters of `out` as it holds.
        std::size_t covered = cursor;
        for (std::size_t left = rt_chars(run); left > 0 && covered < out.size(); --left) {
          ++covered;
          while (covered < out.size() && rt_continuation(out[covered])) ++covered;
        }
        out.replace(cursor, covered - cursor, run);
      }
      cursor += run.size();
    }
    if (stop == end) break;
    if (*stop == '\r') {
      cursor = 0;
    } else if (cursor > 0) {
      --cursor;
      while (cursor > 0 && rt_continuation(out[cursor])) --cursor;
    }
    p = stop + 1;
  }
}

// The carriage returns and backspaces among the first `n` bytes at `p` (at
// most 64), a bit per byte; `readable` bytes from `p` on may be read.
std::uint64_t rt_controls(const char* p, std::size_t n, std::size_t readable) {
  std::uint64_t m = 0;
#if defined(__x86_64__)
  if (readable >= 64) {
    const __m128i cr = _mm_set1_epi8('\r');
    const __m128i bs = _mm_set1_epi8('\b');
    for (int k = 0; k < 4; ++k) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
      const auto bits =
          static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(v, cr), _mm_cmpeq_epi8(v, bs))));
      m |= static_cast<std::uint64_t>(bits) << (16 * k);
    }
    return n >= 64 ? m : m & ((std::uint64_t{1} << n) - 1);
  }
#endif
  for (std::size_t k = 0; k < std::min<std::size_t>(n, 64); ++k)
    m |= static_cast<std::uint64_t>(p[k] == '\r' || p[k] == '\b') << k;
  return m;
}

// Draws a piece of single-byte characters into `out` (at least as long as
// the piece), a column a byte, and gives the drawn line's length: each run
// between control bytes is copied at the cursor in one go. `readable` bytes
// from the piece's start on may be read.
std::size_t rt_render_bytes(std::string_view piece, std::size_t readable, char* out) {
  std::size_t cursor = 0;
  std::size_t drawn = 0;
  std::size_t run = 0;  // where the run being read began
  for (std::size_t at = 0; at < piece.size(); at += 64) {
    const std::uint64_t controls = rt_controls(piece.data() + at, piece.size() - at, readable - at);
    for (std::uint64_t m = controls; m != 0; m &= m - 1) {
      const std::size_t stop = at + rt_first(m);
      std::memcpy(out + cursor, piece.data() + run, stop - run);
      cursor += stop - run;
      drawn = std::max(drawn, cursor);
      if (piece[stop] == '\r')
        cursor = 0;
      else if (cursor > 0)
        --cursor;
      run = stop + 1;
    }
  }
  std::memcpy(out + cursor, piece.data() + run, piece.size() - run);
  return std::max(drawn, cursor + piece.size() - run);
}

// What one forward pass finds of the piece at the front of `text`: where its
// line feed is (or the text's end) and whether it holds a carriage return, a
// backspace or a byte of a multi-byte character. Small enough to come back
// in registers.
struct RtPiece {
  std::size_t end;
  std::uint32_t kinds;  // kRtReturn, kRtBackspace and kRtHigh bits
};
constexpr std::uint32_t kRtReturn = 1;
constexpr std::uint32_t kRtBackspace = 2;
constexpr std::uint32_t kRtHigh = 4;

// The pass's state while it reads the piece.
//
// The stretches of a piece (between carriage returns) that stay visible when
// each is drawn from column 0 over the ones before it are kept with their
// lengths falling from the first to the last, since a stretch hides every
// earlier one that is no longer than it. The last of them is held apart
// (`top`), so that a return in a line redrawn at the same length or longer,
// the usual progress line, only replaces it; the earlier ones go to a list.
using RtStretch = std::pair<std::size_t, std::size_t>;  // start, length
struct RtScan {
  std::size_t stretch = 0;  // where the stretch being read began
  std::size_t top_start = 0;
  std::size_t top_length = 0;
  // The length of the list's last stretch (longer than `top`'s), or the
  // largest size when the list is empty.
  std::size_t below_length = SIZE_MAX;
  std::uint32_t kinds = 0;  // of the bytes read so far (kRt...)
};

// The kinds of bytes a block's masks mark, beyond its returns.
inline std::uint32_t rt_kinds(std::uint64_t m_bs, std::uint64_t m_hi) {
  return (m_bs != 0 ? kRtBackspace : 0) | (m_hi != 0 ? kRtHigh : 0);
}

// The stretch being read ends at `end` (a return's place or the piece's).
void rt_end_stretch(RtScan& out, std::vector<RtStretch>& below, std::size_t end) {
  const std::size_t length = end - out.stretch;
  if (length < out.top_length) {
    below.push_back({out.top_start, out.top_length});
    out.below_length = out.top_length;
  } else if (length >= out.below_length) {
    while (!below.empty() && below.back().second <= length) below.pop_back();
    out.below_length = below.empty() ? SIZE_MAX : below.back().second;
  }
  out.top_start = out.stretch;
  out.top_length = length;
  out.stretch = end + 1;
  out.kinds |= kRtReturn;
}

// The returns marked in `m` (a bit per byte from `at`), in order.
void rt_returns(std::uint64_t m, std::size_t at, RtScan& out, std::vector<RtStretch>& below) {
  for (; m != 0; m &= m - 1) rt_end_stretch(out, below, at + rt_first(m));
}

// The block holding the piece's line feed (masks a bit per byte from `at`);
// gives the piece's end.
inline std::size_t rt_last_block(std::uint64_t m_lf, std::uint64_t m_cr, std::uint64_t m_bs, std::uint64_t m_hi,
                                 std::size_t at, RtScan& out, std::vector<RtStretch>& below) {
  const std::uint64_t keep = (m_lf & (0 - m_lf)) - 1;
  out.kinds |= rt_kinds(m_bs & keep, m_hi & keep);
  if ((m_cr & keep) != 0) rt_returns(m_cr & keep, at, out, below);
  return at + rt_first(m_lf);
}

// The last stretch of a piece with returns ends at `end`: the visible ones
// go to `shown`.
void rt_last_stretch(std::size_t end, RtScan& out, std::vector<RtStretch>& shown) {
  rt_end_stretch(out, shown, end);
  shown.push_back({out.top_start, out.top_length});
}

// The piece ending at `end`; when it holds a return, its visible stretches
// in `shown`.
inline RtPiece rt_found(std::size_t end, RtScan& out, std::vector<RtStretch>& shown) {
  if ((out.kinds & kRtReturn) != 0) rt_last_stretch(end, out, shown);
  return {end, out.kinds};
}

// The bytes from `i` on, one at a time.
RtPiece rt_scan_tail(std::string_view text, std::size_t i, RtScan& out, std::vector<RtStretch>& below) {
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') break;
    if (c == '\r') rt_end_stretch(out, below, i);
    out.kinds |= rt_kinds(c == '\b', static_cast<unsigned char>(c) & 0x80);
  }
  return rt_found(i, out, below);
}

#if defined(__x86_64__)
// Bytes below 0x0E (line feed, carriage return, backspace among them) and
// bytes with the high bit set are both "less than 0x0E" as signed bytes, so
// one compare clears a block of ordinary text.
RtPiece rt_scan_sse2(std::string_view text, std::vector<RtStretch>& below) {
  RtScan out;
  const char* const base = text.data();
  const std::size_t n = text.size();
  const __m128i low = _mm_set1_epi8(0x0E);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    if (_mm_movemask_epi8(_mm_cmplt_epi8(v, low)) == 0) continue;
    const auto mask = [&](char c) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)))));
    };
    const std::uint64_t m_lf = mask('\n');
    const auto m_hi = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    if (m_lf != 0) return rt_found(rt_last_block(m_lf, mask('\r'), mask('\b'), m_hi, i, out, below), out, below);
    out.kinds |= rt_kinds(mask('\b'), m_hi);
    if (const std::uint64_t m_cr = mask('\r'); m_cr != 0) rt_returns(m_cr, i, out, below);
  }
  return rt_scan_tail(text, i, out, below);
}

std::uint64_t rt_join(int low, int high) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(low)) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32);
}

// A 64-byte block's line feeds, returns, backspaces and high bytes, a bit per byte.
struct RtMasks {
  std::uint64_t lf, cr, bs, hi;
};

// A block's returns and its other low bytes (below 0x0D as signed bytes:
// a line feed, backspace or high byte among others).
struct RtReturns {
  std::uint64_t cr, other;
};

// Two blocks' returns, and whether either holds another low byte.
struct RtReturnPair {
  std::uint64_t cr_a, cr_b;
  bool other;
};

__attribute__((target("avx2,bmi,bmi2"))) inline std::uint64_t rt_equal_avx2(__m256i a, __m256i b, char c) {
  return rt_join(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, _mm256_set1_epi8(c))),
                 _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, _mm256_set1_epi8(c))));
}

// The 64-byte blocks of each instruction set: a block's low bytes, its low
// bytes and returns, two blocks' returns, and its masks; the loop over the
// blocks of a line redrawn in place (`rt_redrawn_blocks`) and the scan from
// a block on (`rt_scan_blocks`). Both sets come with BMI1 and BMI2, so that
// a mask's lowest bit is cleared or counted in one instruction, not two or
// three.
struct RtAvx2 {
  static std::size_t redrawn(const char* base, std::size_t i, std::size_t n, RtScan& out);
  static RtPiece from(std::string_view text, std::size_t i, std::vector<RtStretch>& below);
  __attribute__((target("avx2,bmi,bmi2"))) static std::uint64_t low(const char* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i below = _mm256_set1_epi8(0x0E);
    asm("" : "+x"(below));  // kept one signed compare, not a minimum and an equality
    return rt_join(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, a)),
                   _mm256_movemask_epi8(_mm256_cmpgt_epi8(below, b)));
  }
  __attribute__((target("avx2,bmi,bmi2"))) static RtReturns returns(const char* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    __m256i below = _mm256_set1_epi8(0x0D);
    asm("" : "+x"(below));  // kept one signed compare, not a minimum and an equality
    return {rt_equal_avx2(a, b, '\r'), rt_join(_mm256_movemask_epi8(_mm256_cmpgt_epi8(below, a)),
                                               _mm256_movemask_epi8(_mm256_cmpgt_epi8(below, b)))};
  }
  // The other low bytes of both blocks take one test, their masks unmoved.
  __attribute__((target("avx2,bmi,bmi2"))) static RtReturnPair return_pair(const char* p) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    const __m256i v2 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 64));
    const __m256i v3 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 96));
    __m256i below = _mm256_set1_epi8(0x0D);
    asm("" : "+x"(below));  // kept one signed compare, not a minimum and an equality
    const __m256i other = _mm256_or_si256(
        _mm256_or_si256(_mm256_cmpgt_epi8(below, v0), _mm256_cmpgt_epi8(below, v1)),
        _mm256_or_si256(_mm256_cmpgt_epi8(below, v2), _mm256_cmpgt_epi8(below, v3)));
    return {rt_equal_avx2(v0, v1, '\r'), rt_equal_avx2(v2, v3, '\r'), !_mm256_testz_si256(other, other)};
  }
  __attribute__((target("avx2,bmi,bmi2"))) static RtMasks masks(const char* p) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
    return {rt_equal_avx2(a, b, '\n'), rt_equal_avx2(a, b, '\r'), rt_equal_avx2(a, b, '\b'),
            rt_join(_mm256_movemask_epi8(a), _mm256_movemask_epi8(b))};
  }
};

struct RtAvx512 {
  static std::size_t redrawn(const char* base, std::size_t i, std::size_t n, RtScan& out);
  static RtPiece from(std::string_view text, std::size_t i, std::vector<RtStretch>& below);
  __attribute__((target("avx512f,avx512bw,bmi,bmi2"))) static std::uint64_t low(const char* p) {
    return _mm512_cmplt_epi8_mask(_mm512_loadu_si512(p), _mm512_set1_epi8(0x0E));
  }
  __attribute__((target("avx512f,avx512bw,bmi,bmi2"))) static RtReturns returns(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')), _mm512_cmplt_epi8_mask(v, _mm512_set1_epi8(0x0D))};
  }
  __attribute__((target("avx512f,avx512bw,bmi,bmi2"))) static RtReturnPair return_pair(const char* p) {
    const RtReturns a = returns(p);
    const RtReturns b = returns(p + 64);
    return {a.cr, b.cr, (a.other | b.other) != 0};
  }
  __attribute__((target("avx512f,avx512bw,bmi,bmi2"))) static RtMasks masks(const char* p) {
    const __m512i v = _mm512_loadu_si512(p);
    return {_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\n')), _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\r')),
            _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\b')), _mm512_movepi8_mask(v)};
  }
};

// A block's one return (`cr`, a bit per byte from `at`), if it has one,
// ends the stretch being read; true when that only replaces `top`, with
// `stretch` and `top_length` moved on, else false with nothing done.
inline bool rt_replace_top(std::uint64_t cr, std::size_t at, std::size_t& stretch, std::size_t& top_length,
                           std::size_t below_length) {
  if (cr == 0) return true;
  const std::size_t end = at + rt_first(cr);
  const std::size_t length = end - stretch;
  if (length - top_length >= below_length - top_length) return false;
  top_length = length;
  stretch = end + 1;
  return true;
}

// Reads the blocks from `i` on while their only low bytes are returns that
// replace `top`: none or one a block, no shorter than `top` and shorter
// than the list's last stretch (a line redrawn in place at the same length
// or longer). Gives where it stopped. The loop calls nothing, so its state
// stays in registers, and reads two blocks a turn; called after a return, so
// `top` ends just before `stretch`.
template <class Blocks>
[[gnu::always_inline]] inline std::size_t rt_redrawn_blocks(const char* base, std::size_t i, std::size_t n,
                                                            RtScan& out) {
  std::size_t stretch = out.stretch;
  std::size_t top_length = out.top_length;
  const std::size_t below_length = out.below_length;
  for (; i + 128 <= n; i += 128) {
    const RtReturnPair m = Blocks::return_pair(base + i);
    if (m.other || ((m.cr_a & (m.cr_a - 1)) | (m.cr_b & (m.cr_b - 1))) != 0) break;
    if (!rt_replace_top(m.cr_a, i, stretch, top_length, below_length)) break;
    if (!rt_replace_top(m.cr_b, i + 64, stretch, top_length, below_length)) {
      i += 64;
      break;
    }
  }
  for (; i + 64 <= n; i += 64) {
    const RtReturns m = Blocks::returns(base + i);
    if ((m.other | (m.cr & (m.cr - 1))) != 0 || !rt_replace_top(m.cr, i, stretch, top_length, below_length)) break;
  }
  out.stretch = stretch;
  out.top_length = top_length;
  out.top_start = stretch - 1 - top_length;
  return i;
}

// Each instruction set's loop is a function of its own, so that its state
// is not crowded out of registers by the rest of the scan.
[[gnu::noinline]] __attribute__((target("avx2,bmi,bmi2"))) std::size_t RtAvx2::redrawn(const char* base,
                                                                                        std::size_t i, std::size_t n,
                                                                                        RtScan& out) {
  return rt_redrawn_blocks<RtAvx2>(base, i, n, out);
}

[[gnu::noinline]] __attribute__((target("avx512f,avx512bw,bmi,bmi2"))) std::size_t RtAvx512::redrawn(
    const char* base, std::size_t i, std::size_t n, RtScan& out) {
  return rt_redrawn_blocks<RtAvx512>(base, i, n, out);
}

// The wide scans from block `i` on: blocks of ordinary text are passed over
// by one test each as long as the piece has shown no return; from its first
// return on, the blocks are read by `Blocks::redrawn`, those it stops at one
// at a time.
template <class Blocks>
[[gnu::always_inline]] inline RtPiece rt_scan_blocks(std::string_view text, std::size_t i,
                                                     std::vector<RtStretch>& below) {
  RtScan out;
  const char* const base = text.data();
  const std::size_t n = text.size();
  while (i + 64 <= n) {
    if ((out.kinds & kRtReturn) != 0) {
      i = Blocks::redrawn(base, i, n, out);
      if (i + 64 > n) break;
    } else if (!Blocks::low(base + i)) {
      i += 64;
      continue;
    }
    const RtMasks m = Blocks::masks(base + i);
    if (m.lf != 0) return rt_found(rt_last_block(m.lf, m.cr, m.bs, m.hi, i, out, below), out, below);
    out.kinds |= rt_kinds(m.bs, m.hi);
    if (m.cr != 0) rt_returns(m.cr, i, out, below);
    i += 64;
  }
  return rt_scan_tail(text, i, out, below);
}

[[gnu::noinline]] __attribute__((target("avx2,bmi,bmi2"))) RtPiece RtAvx2::from(std::string_view text,
                                                                                 std::size_t i,
                                                                                 std::vector<RtStretch>& below) {
  return rt_scan_blocks<RtAvx2>(text, i, below);
}

[[gnu::noinline]] __attribute__((target("avx512f,avx512bw,bmi,bmi2"))) RtPiece RtAvx512::from(
    std::string_view text, std::size_t i, std::vector<RtStretch>& below) {
  return rt_scan_blocks<RtAvx512>(text, i, below);
}

// Most pieces are ordinary text up to their line feed: when a piece's first
// low byte is its line feed, reading up to it is all it takes.
template <class Blocks>
[[gnu::always_inline]] inline RtPiece rt_scan_wide(std::string_view text, std::vector<RtStretch>& below) {
  const char* const base = text.data();
  std::size_t i = 0;
  for (; i + 64 <= text.size(); i += 64) {
    if (const std::uint64_t low = Blocks::low(base + i); low != 0) {
      const std::size_t first = i + rt_first(low);
      if (base[first] == '\n') return {first, 0};
      break;
    }
  }
  return Blocks::from(text, i, below);
}

__attribute__((target("avx2,bmi,bmi2"))) RtPiece rt_scan_avx2(std::string_view text, std::vector<RtStretch>& below) {
  return rt_scan_wide<RtAvx2>(text, below);
}

__attribute__((target("avx512f,avx512bw,bmi,bmi2"))) RtPiece rt_scan_avx512(std::string_view text,
                                                                             std::vector<RtStretch>& below) {
  return rt_scan_wide<RtAvx512>(text, below);
}
#endif

// One forward pass over the piece at the front of `text`; when it holds a
// return, its visible stretches in `shown`.
RtPiece rt_scan(std::string_view text, std::vector<RtStretch>& shown, RenderedLines::Scan scan) {
  shown.clear();
  switch (scan) {
#if defined(__x86_64__)
    case RenderedLines::Scan::avx512: return rt_scan_avx512(text, shown);
    case RenderedLines::Scan::avx2: return rt_scan_avx2(text, shown);
    case RenderedLines::Scan::sse2: return rt_scan_sse2(text, shown);
#endif
    default: {
      RtScan out;
      return rt_scan_tail(text, 0, out, shown);
    }
  }
}

// A piece of single-byte characters whose only control is the carriage
// return, from its visible stretches: the last (shortest) one from column 0,
// each earlier one past the length of the one after it.
void rt_overlay(std::string_view piece, const std::vector<RtStretch>& shown, std::string& out) {
  out.resize(shown.front().second);
  std::size_t from = 0;
  for (auto it = shown.rbegin(); it != shown.rend(); ++it) {
    std::memcpy(out.data() + from, piece.data() + it->first + from, it->second - from);
    from = it->second;
  }
}

}  // namespace

std::string probe_step_error(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline,
                             std::string step_error, std::chrono::steady_clock::time_point now) {
  return rt_step_error("probe", cancelled, deadline, std::move(step_error), now);
}

std::string build_step_error(const std::atomic<bool>& cancelled, std::chrono::steady_clock::time_point deadline,
                             std::string step_error, std::chrono::steady_clock::time_point now) {
  return rt_step_error("build", cancelled, deadline, std::move(step_error), now);
}

bool RenderedLines::supported(Scan scan) {
  switch (scan) {
    case Scan::widest:
    case Scan::bytes: return true;
#if defined(__x86_64__)
    case Scan::sse2: return true;
    case Scan::avx512:
      return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
             __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    case Scan::avx2:
      return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
#else
    default: return false;
#endif
  }
  return false;
}

RenderedLines::RenderedLines(std::string_view text, Scan scan) : rest_(text), scan_(scan) {
  if (scan_ != Scan::widest && supported(scan_)) return;
  static const Scan widest = supported(Scan::avx512) ? Scan::avx512
                             : supported(Scan::avx2) ? Scan::avx2
                             : supported(Scan::sse2) ? Scan::sse2
                                                     : Scan::bytes;
  scan_ = widest;
}

std::optional<std::string_view> RenderedLines::next_view() {
  if (done_) return std::nullopt;
  const std::string_view rest = rest_;
  const RtPiece scan = rt_scan(rest, stretches_, scan_);
  const std::string_view piece(rest.data(), scan.end);
  if (scan.end == rest_.size()) {
    rest_ = {};
    done_ = true;
  } else {
    rest_.remove_prefix(scan.end + 1);
  }
  std::string_view line;
  if ((scan.kinds & (kRtBackspace | kRtReturn)) == 0) {
    line = piece;
  } else if ((scan.kinds & (kRtBackspace | kRtHigh)) == 0) {
    rt_overlay(piece, stretches_, drawn_);
    line = drawn_;
  } else if ((scan.kinds & kRtHigh) == 0) {
    if (drawn_.size() < piece.size()) drawn_.resize(piece.size());
    line = std::string_view(drawn_.data(), rt_render_bytes(piece, rest.size(), drawn_.data()));
  } else {
    rt_render(piece, drawn_);
    line = drawn_;
  }
  while (!line.empty() && rt_space(line.back())) line.remove_suffix(1);
  return line;
}

std::optional<std::string> RenderedLines::next() {
  if (auto line = next_view()) return std::string(*line);
  return std::nullopt;
}

}  // namespace command_run
