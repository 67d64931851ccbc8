/*
 * Builds JSON text in memory, and lays out doubles for both writer templates. The string functions
 * each put a sink over a local string, run the writing code on it and return the string. Doubles
 * take their shortest digits from std::to_chars, then get their point or exponent here.
 */
#include "json/writer.hpp"

#include <cmath>
#include <cstring>

namespace json {

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  StringSink sink(out);
  write_quoted(sink, text);
  return out;
}

std::string pretty(const Value& v) {
  std::string out;
  {
    // The sink's destructor must run before the return: until then `out` is longer than the bytes
    // written.
    StringBufferSink sink(out, 4096);
    PrettyWriter writer(sink);
    writer.value(v);
  }
  return out;
}

std::string compact(const Value& v) {
  std::string out;
  StringSink sink(out);
  Writer writer(sink);
  writer.value(v);
  return out;
}

NumberText format_double(double d) {
  NumberText t;
  if (!std::isfinite(d)) {
    std::memcpy(t.data, "null", 4);
    t.size = 4;
    return t;
  }

  // std::to_chars without a precision gives the shortest digits that read back
  // as d; only their layout differs from ours.
  char sci[32];
  const char* const sci_end = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific).ptr;
  const char* p = sci;
  char* out = t.data;
  if (*p == '-') *out++ = *p++;

  char digits[20];
  int n = 0;
  for (; p != sci_end && *p != 'e'; ++p) {
    if (*p != '.') digits[n++] = *p;
  }
  ++p;  // 'e'
  const bool negative_exp = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int exp = 0;
  for (; p != sci_end; ++p) exp = exp * 10 + (*p - '0');
  if (negative_exp) exp = -exp;

  // value = 0.d1..dn x 10^kk
  const int kk = exp + 1;
  // k >= 0 counts zeros to add before the point: 1234.5 has n = 5, kk = 4, k = -1.
  const int k = kk - n;
  auto append = [&out](const char* s, int len) {
    std::memcpy(out, s, static_cast<std::size_t>(len));
    out += len;
  };
  auto zeros = [&out](int count) {
    std::memset(out, '0', static_cast<std::size_t>(count));
    out += count;
  };

  // 1e15 (kk = 16) still gets its zeros; 1e16 (kk = 17) takes the exponent form.
  if (k >= 0 && kk <= 16) {
    append(digits, n);
    zeros(k);
    append(".0", 2);
  } else if (kk > 0 && kk <= 16) {
    append(digits, kk);
    *out++ = '.';
    append(digits + kk, n - kk);
  } else if (kk > -5 && kk <= 0) {
    // 0.001234 has kk = -2, so two zeros precede its digits.
    append("0.", 2);
    zeros(-kk);
    append(digits, n);
  } else {
    *out++ = digits[0];
    if (n > 1) {
      *out++ = '.';
      append(digits + 1, n - 1);
    }
    *out++ = 'e';
    // Drops the plus sign and zero padding: 1e-07 becomes 1e-7.
    out = std::to_chars(out, t.data + sizeof t.data, kk - 1).ptr;
  }
  t.size = static_cast<std::uint8_t>(out - t.data);
  return t;
}

}  // namespace json
