#include "agents-plugin/hosts_and_terminals/command_run/routines.hpp"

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
// Columns are characters, so overwriting never splits a multi-byte sequence;
// where the piece holds no byte of a multi-byte character (`single_bytes`),
// a column is a byte.
void rt_render(std::string_view piece, bool single_bytes, std::string& out) {
  out.clear();
  std::size_t cursor = 0;  // a byte offset at a character boundary of `out`
  const char* p = piece.data();
  const char* const end = p + piece.size();
  while (p < end) {
    const char* const stop = rt_next_control(p, end);
    if (stop > p) {
      const std::string_view run(p, static_cast<std::size_t>(stop - p));
      if (single_bytes) {
        if (cursor + run.size() > out.size()) out.resize(cursor + run.size());
        std::memcpy(out.data() + cursor, run.data(), run.size());
      } else if (cursor == out.size()) {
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
      while (!single_bytes && cursor > 0 && rt_continuation(out[cursor])) --cursor;
    }
    p = stop + 1;
  }
}

// The stretches of a piece (between carriage returns) that stay visible when
// each is drawn from column 0 over the ones before it: kept with their
// lengths falling from the first to the last, since a stretch hides every
// earlier one that is no longer than it.
using RtStretch = std::pair<std::size_t, std::size_t>;  // start, length
void rt_push(std::vector<RtStretch>& shown, std::size_t start, std::size_t end) {
  const std::size_t len = end - start;
  while (!shown.empty() && shown.back().second <= len) shown.pop_back();
  shown.push_back({start, len});
}

// What one forward pass finds of the piece at the front of `text`: where its
// line feed is (or the text's end), whether it holds a carriage return, a
// backspace or a byte of a multi-byte character, and (into `shown`) its
// visible stretches.
struct RtScan {
  std::size_t end = 0;
  bool returns = false;
  bool backspace = false;
  bool high = false;
  std::size_t stretch = 0;  // where the stretch being read began
};

// One block's masks (a bit per byte from `at`); true when it holds the line feed.
bool rt_block(std::uint64_t m_lf, std::uint64_t m_cr, std::uint64_t m_bs, std::uint64_t m_hi, std::size_t at,
              RtScan& out, std::vector<RtStretch>& shown) {
  std::uint64_t keep = ~std::uint64_t{0};
  if (m_lf != 0) keep = (std::uint64_t{1} << __builtin_ctzll(m_lf)) - 1;
  out.backspace = out.backspace || (m_bs & keep) != 0;
  out.high = out.high || (m_hi & keep) != 0;
  for (std::uint64_t m = m_cr & keep; m != 0; m &= m - 1) {
    const std::size_t cr = at + static_cast<std::size_t>(__builtin_ctzll(m));
    rt_push(shown, out.stretch, cr);
    out.stretch = cr + 1;
    out.returns = true;
  }
  if (m_lf == 0) return false;
  out.end = at + static_cast<std::size_t>(__builtin_ctzll(m_lf));
  return true;
}

// The bytes from `i` on, one at a time.
RtScan rt_scan_tail(std::string_view text, std::size_t i, RtScan out, std::vector<RtStretch>& shown) {
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\n') break;
    if (c == '\r') {
      rt_push(shown, out.stretch, i);
      out.stretch = i + 1;
      out.returns = true;
    }
    out.backspace = out.backspace || c == '\b';
    out.high = out.high || (static_cast<unsigned char>(c) & 0x80) != 0;
  }
  out.end = i;
  return out;
}

#if defined(__x86_64__)
// Bytes below 0x0E (line feed, carriage return, backspace among them) and
// bytes with the high bit set are both "less than 0x0E" as signed bytes, so
// one compare clears a block of ordinary text.
RtScan rt_scan_sse2(std::string_view text, std::vector<RtStretch>& shown) {
  RtScan out;
  const char* const base = text.data();
  const std::size_t n = text.size();
  const __m128i below = _mm_set1_epi8(0x0E);
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(base + i));
    if (_mm_movemask_epi8(_mm_cmplt_epi8(v, below)) == 0) continue;
    const auto mask = [&](char c) {
      return static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(c)))));
    };
    const auto hi = static_cast<std::uint64_t>(static_cast<unsigned>(_mm_movemask_epi8(v)));
    if (rt_block(mask('\n'), mask('\r'), mask('\b'), hi, i, out, shown)) return out;
  }
  return rt_scan_tail(text, i, out, shown);
}

std::uint64_t rt_join(int low, int high) {
  return static_cast<std::uint64_t>(static_cast<std::uint32_t>(low)) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(high)) << 32);
}

__attribute__((target("avx2"))) RtScan rt_scan_avx2(std::string_view text, std::vector<RtStretch>& shown) {
  RtScan out;
  const char* const base = text.data();
  const std::size_t n = text.size();
  const __m256i below = _mm256_set1_epi8(0x0E);
  const __m256i lf = _mm256_set1_epi8('\n');
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i bs = _mm256_set1_epi8('\b');
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i));
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + i + 32));
    const __m256i low_a = _mm256_cmpgt_epi8(below, a);
    const __m256i low_b = _mm256_cmpgt_epi8(below, b);
    const __m256i low = _mm256_or_si256(low_a, low_b);
    if (_mm256_testz_si256(low, low)) continue;
    const std::uint64_t m_lf = rt_join(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, lf)),
                                       _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, lf)));
    const std::uint64_t m_cr = rt_join(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, cr)),
                                       _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, cr)));
    // backspaces and high bytes are among the low ones: a block of line feeds
    // and carriage returns only (a redrawn progress line) needs no more masks
    std::uint64_t m_bs = 0;
    std::uint64_t m_hi = 0;
    const std::uint64_t m_low = rt_join(_mm256_movemask_epi8(low_a), _mm256_movemask_epi8(low_b));
    if ((m_low & ~(m_lf | m_cr)) != 0) {
      m_bs = rt_join(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, bs)), _mm256_movemask_epi8(_mm256_cmpeq_epi8(b, bs)));
      m_hi = rt_join(_mm256_movemask_epi8(a), _mm256_movemask_epi8(b));
    }
    if (rt_block(m_lf, m_cr, m_bs, m_hi, i, out, shown)) return out;
  }
  return rt_scan_tail(text, i, out, shown);
}
#endif

// One forward pass over the piece at the front of `text`.
RtScan rt_scan(std::string_view text, std::vector<RtStretch>& shown, RenderedLines::Scan scan) {
  shown.clear();
  RtScan out;
  switch (scan) {
#if defined(__x86_64__)
    case RenderedLines::Scan::avx2: out = rt_scan_avx2(text, shown); break;
    case RenderedLines::Scan::sse2: out = rt_scan_sse2(text, shown); break;
#endif
    default: out = rt_scan_tail(text, 0, RtScan{}, shown); break;
  }
  rt_push(shown, out.stretch, out.end);
  return out;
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
    case Scan::avx2: return __builtin_cpu_supports("avx2");
#else
    default: return false;
#endif
  }
  return false;
}

RenderedLines::RenderedLines(std::string_view text, Scan scan) : rest_(text), scan_(scan) {
  if (scan_ != Scan::widest && supported(scan_)) return;
  static const Scan widest = supported(Scan::avx2) ? Scan::avx2 : supported(Scan::sse2) ? Scan::sse2 : Scan::bytes;
  scan_ = widest;
}

std::optional<std::string_view> RenderedLines::next_view() {
  if (done_) return std::nullopt;
  const RtScan scan = rt_scan(rest_, stretches_, scan_);
  const std::string_view piece = rest_.substr(0, scan.end);
  if (scan.end == rest_.size()) {
    rest_ = {};
    done_ = true;
  } else {
    rest_.remove_prefix(scan.end + 1);
  }
  std::string_view line;
  if (!scan.backspace && !scan.returns) {
    line = piece;
  } else if (!scan.backspace && !scan.high) {
    rt_overlay(piece, stretches_, drawn_);
    line = drawn_;
  } else {
    rt_render(piece, !scan.high, drawn_);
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
