/*
 * Rewrites one line of program output so that secrets and hosts are replaced by markers, and
 * shortens paths for logs. redact_line drops known ssh chatter, splits the rest at white space and
 * walks the words once from left to right. What one word implies for the next, such as an open
 * quote or a key still waiting for its value, travels in a RedactState that lives for that line
 * only. redact_scan handles the key-value pairs inside a word, and its outcome tells the loop
 * whether to go on, while the shape tests decide about values and words without a telling key.
 */
#include "agents-plugin/hosts_and_terminals/transport/redact.hpp"

#include <array>

#include "kit/utf8.hpp"

namespace transport {

namespace {

// Matched with starts_with against the start of the line, so letter case and the trailing spaces
// count: "Connection to " does not match "Connection total".
constexpr std::array<std::string_view, 12> kRedactNoisePrefixes = {
    "ssh:", "Warning:", "Connection to ", "Connection closed by ", "Connection reset by ",
    "Received disconnect from ", "Disconnected from ", "Shared connection to ", "Timeout, ",
    "client_loop:", "kex_exchange_identification:", "packet_write_wait:"};

// Must be lower case, since they are searched for in a lowered key.
constexpr std::array<std::string_view, 11> kRedactSecretKeywords = {
    "token", "secret", "passw", "pwd", "auth", "cookie", "credential", "key", "signature", "bearer", "private"};

constexpr std::string_view kRedactPunct = "'\"`()[]{}<>,;:.";
constexpr std::string_view kRedactQuotes = "\"'`";
constexpr std::string_view kRedactValueEnd = "&;,\"'`)]}>";
// A "#" ends the value of an ordinary key, but for a secret key it is taken as part of the value,
// so that nothing after it is left visible.
constexpr std::string_view kRedactValueEndOrHash = "&;,\"'`)]}>#";
constexpr std::string_view kRedactSchemeSeps = ",;:";

// These tests are spelled out for ASCII, so they do not depend on the locale, and bytes above
// 0x7F, which may be negative as char, simply fail them.
bool redact_in(std::string_view set, char c) { return set.find(c) != std::string_view::npos; }
bool redact_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool redact_digit(char c) { return c >= '0' && c <= '9'; }
bool redact_alnum(char c) { return redact_letter(c) || redact_digit(c); }
bool redact_hex(char c) { return redact_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool redact_key_char(char c) { return redact_alnum(c) || c == '-' || c == '.' || c == '_'; }

std::string redact_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view redact_trim_punct(std::string_view s) {
  while (!s.empty() && redact_in(kRedactPunct, s.front())) s.remove_prefix(1);
  while (!s.empty() && redact_in(kRedactPunct, s.back())) s.remove_suffix(1);
  return s;
}

// Byte length of the Unicode white-space character at `i`, 0 when there is none.
std::size_t redact_space_at(std::string_view s, std::size_t i) {
  // Reading past the end gives 0, which matches none of the continuation bytes below, so a
  // sequence cut off at the end of the line is not taken for a space.
  const auto b = [&](std::size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u; };
  const unsigned c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && b(1) == 0x9A && b(2) == 0x80) return 3;
  if (c == 0xE2 && b(1) == 0x80 && (b(2) <= 0x8A || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF) && b(2) >= 0x80)
    return 3;
  if (c == 0xE2 && b(1) == 0x81 && b(2) == 0x9F) return 3;
  if (c == 0xE3 && b(1) == 0x80 && b(2) == 0x80) return 3;
  return 0;
}

// The words are views into `line` and are never empty, which redact_line relies on when it calls
// front() and back(). Runs of spaces yield no word between them.
std::vector<std::string_view> redact_words(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  std::size_t start = std::string_view::npos;
  while (i < line.size()) {
    const std::size_t space = redact_space_at(line, i);
    if (space != 0) {
      if (start != std::string_view::npos) words.push_back(line.substr(start, i - start));
      start = std::string_view::npos;
      i += space;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) words.push_back(line.substr(start));
  return words;
}

// A letter or digit of any script, as far as a log line needs to know: ASCII
// letters and digits, and every character above U+007F outside the Latin-1
// and general punctuation blocks and the CJK symbols.
bool redact_word_char_at(std::string_view s, std::size_t i, std::size_t& len) {
  std::size_t maximal = 1;
  len = kit::utf8_sequence(s.substr(i), maximal);
  if (len == 0) {
    // The length is set for an invalid sequence too, because the callers advance by it.
    len = maximal;
    return false;
  }
  if (len == 1) return redact_alnum(s[i]);
  const auto b0 = static_cast<unsigned char>(s[i]);
  const auto b1 = static_cast<unsigned char>(s[i + 1]);
  if (b0 == 0xC2) return false;                              // U+0080..U+00BF
  if (b0 == 0xC3 && (b1 == 0x97 || b1 == 0xB7)) return false;  // × ÷
  if (b0 == 0xE2 && (b1 >= 0x80 && b1 <= 0x81)) return false;  // U+2000..U+207F
  if (b0 == 0xE3 && b1 == 0x80) return false;                // U+3000..U+303F
  if (b0 == 0xEF && (b1 == 0xBB || b1 == 0xBF)) return false;  // BOM, specials
  return true;
}

bool redact_host_like(std::string_view word) {
  if (word.find("://") != std::string_view::npos) return true;
  // An "@" counts only with a letter or digit somewhere on both sides: "bob@box" is a host, while
  // "@@@" or "@decorator" is not.
  if (const std::size_t at = word.find('@'); at != std::string_view::npos) {
    bool before = false, after = false;
    std::size_t len = 1;
    for (std::size_t i = 0; i < at && !before; i += len) before = redact_word_char_at(word, i, len);
    for (std::size_t i = at + 1; i < word.size() && !after; i += len) after = redact_word_char_at(word, i, len);
    if (before && after) return true;
  }
  std::size_t i = 0;
  while (i < word.size() && !redact_digit(word[i])) ++i;
  if (i == word.size()) return false;
  std::size_t end = i;
  while (end < word.size() && (redact_digit(word[end]) || word[end] == '.')) ++end;
  const std::string_view run = word.substr(i, end - i);
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = run.find('.', start);
    const std::string_view part = run.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // The limit of three digits also keeps `value` below 1000, so the sum cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) value = value * 10 + (c - '0');
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// A substring match that prefers to hide too much: "X-Auth-Id" and "sshkey" count as secret, and
// so does "monkey".
bool redact_secret_key(std::string_view key) {
  const std::string lower = redact_lower(key);
  for (const std::string_view k : kRedactSecretKeywords) {
    if (lower.find(k) != std::string::npos) return true;
  }
  return false;
}

// The test a value of a key that is not secret must pass to be hidden.
bool redact_value_looks_secret(std::string_view value) {
  std::string_view v = redact_trim_punct(value);
  if (const std::size_t hash = v.find('#'); hash != std::string_view::npos) v = v.substr(0, hash);
  // Behind a key, 16 characters are enough and the base64 alphabet alone suffices, without the mix
  // of cases and digits. Sixteen lower-case letters are therefore hidden as a value, though they
  // would be kept as a word of their own.
  return looks_like_secret(v, 16) || base64_body(v, 16).has_value();
}

// The key-like form of a word: trimmed, without leading "-", when it is a key name.
std::optional<std::string> redact_key_form(std::string_view word) {
  std::string_view w = redact_trim_punct(word);
  while (!w.empty() && w.front() == '-') w.remove_prefix(1);
  if (!is_key_name(w)) return std::nullopt;
  return std::string(w);
}

enum class RedactExpect { None, AnyKey, SecretKey };
// What redact_line does after a scanned word. Ordinary: the scan reached the end, and the word may
// name the key for the next one. Ended: `st` already says how to treat the next word. RestOfLine:
// the remaining words are dropped, as a marker was already written. RestOfLineRedactNext: they are
// dropped too, but one marker stands for them.
enum class RedactOutcome { Ordinary, Ended, RestOfLine, RestOfLineRedactNext };

// Carried from word to word within a line. `open_quote` is the quote whose closing word is
// awaited, `expected` is set by a word ending in its separator, and `prev_key` lets "password
// =abc" find its key in the word before.
struct RedactState {
  bool redact_next = false;
  std::optional<char> open_quote;
  RedactExpect expected = RedactExpect::None;
  std::optional<std::string> prev_key;
};

// The key-value scan of one word, from left to right.
std::string redact_scan(std::string_view word, RedactState& st, RedactOutcome& outcome) {
  std::string out;
  std::size_t seg = 0;     // first byte not yet copied
  std::size_t search = 0;  // where the next separator is looked for
  for (;;) {
    const std::size_t p = word.find_first_of("=:", search);
    if (p == std::string_view::npos) {
      out += word.substr(seg);
      outcome = RedactOutcome::Ordinary;
      return out;
    }
    // Moved on before the checks, so each `continue` below goes to a later separator while `seg`
    // still marks text to copy.
    search = p + 1;
    std::string key;
    if (p == 0) {
      key = st.prev_key.value_or("");
    } else {
      // The key is read backwards from the separator, over closing quotes first: for "token" in
      // quotes before a colon, the quote is skipped and the run is token. Leading dashes go, so
      // --token=abc also has the key token.
      std::size_t k = p;
      while (k > 0 && redact_in(kRedactQuotes, word[k - 1])) --k;
      std::size_t start = k;
      while (start > 0 && redact_key_char(word[start - 1])) --start;
      std::string_view run = word.substr(start, k - start);
      while (!run.empty() && run.front() == '-') run.remove_prefix(1);
      key = std::string(run);
    }
    if (!is_key_name(key)) continue;
    if (word[p] == ':') {
      if (word.substr(p + 1).starts_with("//")) continue;
      const std::size_t scheme = word.substr(0, p).rfind("://");
      if (scheme != std::string_view::npos &&
          word.substr(scheme + 3, p - scheme - 3).find_first_of("/?#") == std::string_view::npos)
        continue;
    }
    const bool secret = redact_secret_key(key);
    if (p + 1 == word.size()) {
      out += word.substr(seg);
      // A secret header value may span several words, so a colon hides the whole rest: "Cookie:
      // a=1; b=2" becomes "Cookie:" and one marker. An equals sign claims only the next value.
      if (word[p] == ':' && secret) {
        outcome = RedactOutcome::RestOfLineRedactNext;
      } else {
        st.expected = secret ? RedactExpect::SecretKey : RedactExpect::AnyKey;
        outcome = RedactOutcome::Ended;
      }
      return out;
    }
    if (word[p] == ':' && secret) {
      out += word.substr(seg, p + 1 - seg);
      out += kRedacted;
      outcome = RedactOutcome::RestOfLine;
      return out;
    }
    // The value: from after an opening quote to its closing one, or to a terminator.
    const std::size_t v = p + 1;
    const bool quoted = redact_in(kRedactQuotes, word[v]);
    const std::size_t vs = quoted ? v + 1 : v;
    std::size_t ve;
    bool closed = false;
    if (quoted) {
      const std::size_t close = word.find(word[v], vs);
      closed = close != std::string_view::npos;
      ve = closed ? close : word.size();
    } else {
      ve = word.find_first_of(secret ? kRedactValueEnd : kRedactValueEndOrHash, vs);
      if (ve == std::string_view::npos) ve = word.size();
    }
    // An unclosed quote or a bare value hands over the rest of the word, so a separator after the
    // scheme name is still seen.
    const std::string_view scheme_text = quoted && closed ? word.substr(vs, ve - vs) : word.substr(vs);
    if (const auto [is_scheme, len] = auth_scheme_prefix(scheme_text); is_scheme) {
      // The word ends with the scheme name, so the credential is the next word. "h=Bearer abc"
      // keeps "h=Bearer" and hides abc; under a secret key the scheme name is hidden as well.
      if (vs + len >= word.size()) {
        out += word.substr(seg, (secret ? vs : vs + len) - seg);
        if (secret) out += kRedacted;
        st.redact_next = true;
        outcome = RedactOutcome::Ended;
        return out;
      }
      out += word.substr(seg, (secret ? vs : vs + len) - seg);
      out += kRedacted;
      // Scanning resumes behind the hidden credential: "x=Basic:abc&y=1" hides bytes 8 to 10,
      // continues at the "&" and still examines y.
      seg = search = value_end(word, vs + len);
      continue;
    }
    // In "user=bob&token=abc" the value bob is kept and `seg` stays 0. The second separator then
    // copies "user=bob&token=" in one piece and replaces abc by the marker.
    if (secret || redact_value_looks_secret(word.substr(vs, ve - vs))) {
      out += word.substr(seg, vs - seg);
      out += kRedacted;
      if (quoted && !closed) {
        // The value goes on in later words; redact_line drops them up to the one that ends with
        // this quote.
        st.open_quote = word[v];
        outcome = RedactOutcome::Ended;
        return out;
      }
      seg = search = ve;
    }
    // A kept value is copied with the next segment; its separators are scanned too.
  }
}

}  // namespace

bool looks_like_secret(std::string_view s, std::size_t min_len) {
  // A UUID counts whatever `min_len` is, as does the three-part token below.
  if (s.size() == 36) {
    bool uuid = true;
    for (std::size_t i = 0; i < s.size() && uuid; ++i) {
      uuid = (i == 8 || i == 13 || i == 18 || i == 23) ? s[i] == '-' : redact_hex(s[i]);
    }
    if (uuid) return true;
  }
  {
    std::size_t parts = 0;
    bool jwt = true;
    std::size_t start = 0;
    for (;;) {
      const std::size_t dot = s.find('.', start);
      const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
      ++parts;
      // Each of the three parts needs at least 8 characters, so version numbers and short dotted
      // names do not pass.
      if (part.size() < 8) jwt = false;
      for (const char c : part) {
        if (!redact_alnum(c) && c != '-' && c != '_') jwt = false;
      }
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    if (jwt && parts == 3) return true;
  }
  if (s.size() >= min_len) {
    bool hex = true;
    for (const char c : s) hex = hex && redact_hex(c);
    if (hex) return true;
  }
  // The mix is required because long plain words and identifiers also consist of base64
  // characters.
  if (auto body = base64_body(s, min_len); body && !body->empty() && body->front() != '/') {
    bool lower = false, upper = false, digit = false;
    for (const char c : *body) {
      lower = lower || (c >= 'a' && c <= 'z');
      upper = upper || (c >= 'A' && c <= 'Z');
      digit = digit || redact_digit(c);
    }
    if (lower && upper && digit) return true;
  }
  return false;
}

std::optional<std::string_view> base64_body(std::string_view s, std::size_t min_len) {
  std::size_t pad = 0;
  while (!s.empty() && s.back() == '=') {
    s.remove_suffix(1);
    ++pad;
  }
  if (pad > 2 || s.size() < min_len) return std::nullopt;
  for (const char c : s) {
    if (!redact_alnum(c) && c != '+' && c != '/' && c != '-' && c != '_') return std::nullopt;
  }
  // The result is a view into the caller's text and lives no longer than that.
  return s;
}

bool is_auth_scheme(std::string_view word) {
  const std::string lower = redact_lower(redact_trim_punct(word));
  return lower == "basic" || lower == "bearer";
}

std::pair<bool, std::size_t> auth_scheme_prefix(std::string_view text) {
  std::size_t n = 0;
  while (n < text.size() && redact_letter(text[n])) ++n;
  const std::string lower = redact_lower(text.substr(0, n));
  if (lower != "basic" && lower != "bearer") return {false, n};
  if (n == text.size()) return {true, n};
  std::size_t seps = n;
  while (seps < text.size() && redact_in(kRedactSchemeSeps, text[seps])) ++seps;
  // "Bearer:abc" gives true and 7. "Bearer:" gives false and 6, since nothing follows the
  // separator; as a whole word is_auth_scheme recognises it, because it trims punctuation.
  if (seps > n && seps < text.size()) return {true, seps};
  return {false, n};
}

bool is_key_name(std::string_view text) {
  bool letter = false;
  for (const char c : text) {
    if (!redact_key_char(c)) return false;
    letter = letter || redact_letter(c);
  }
  return letter;
}

std::size_t value_end(std::string_view word, std::size_t start) {
  if (start >= word.size()) return word.size();
  if (redact_in(kRedactQuotes, word[start])) {
    const std::size_t close = word.find(word[start], start + 1);
    return close == std::string_view::npos ? word.size() : close + 1;
  }
  const std::size_t end = word.find_first_of(kRedactValueEnd, start);
  return end == std::string_view::npos ? word.size() : end;
}

std::optional<std::vector<std::string>> redact_line(std::string_view line) {
  std::size_t lead = 0;
  while (lead < line.size()) {
    const std::size_t space = redact_space_at(line, lead);
    if (space == 0) break;
    lead += space;
  }
  const std::string_view rest = line.substr(lead);
  // Checked before any rewriting, so a dropped line returns none, whereas a blank line returns an
  // empty list.
  for (const std::string_view prefix : kRedactNoisePrefixes) {
    if (rest.starts_with(prefix)) return std::nullopt;
  }
  const std::vector<std::string_view> words = redact_words(rest);
  std::vector<std::string> out;
  RedactState st;
  for (std::size_t w = 0; w < words.size(); ++w) {
    const std::string_view word = words[w];
    // The order of these checks matters: words inside an open quote are already covered by a
    // marker and are skipped before they could set new state, and a word due to be hidden is
    // hidden before its own shape is looked at.
    if (st.open_quote) {
      if (word.back() == *st.open_quote) st.open_quote.reset();
      st.prev_key.reset();
      continue;
    }
    if (st.redact_next) {
      out.emplace_back(kRedacted);
      st.redact_next = false;
      st.prev_key.reset();
      continue;
    }
    if (is_auth_scheme(word)) {
      out.emplace_back(word);
      st.redact_next = true;
      st.prev_key.reset();
      continue;
    }
    if (st.expected != RedactExpect::None) {
      const bool hide = st.expected == RedactExpect::SecretKey || redact_value_looks_secret(word);
      st.expected = RedactExpect::None;
      if (hide) {
        out.emplace_back(kRedacted);
        // The hidden value continues when it opens a quote that this word does not close. A word
        // that is just one quote character counts as opening, although its front and back are
        // equal.
        if (redact_in(kRedactQuotes, word.front()) && (word.size() == 1 || word.back() != word.front()))
          st.open_quote = word.front();
        st.prev_key.reset();
        continue;
      }
    }
    {
      // Handles a scheme and credential joined in one word. A quoted Bearer:abc has skip 1 and len
      // 7, so the first 8 bytes are kept, abc is hidden and the closing quote is copied.
      std::size_t skip = 0;
      while (skip < word.size() && redact_in(kRedactPunct, word[skip])) ++skip;
      const auto [is_scheme, len] = auth_scheme_prefix(word.substr(skip));
      if (is_scheme && skip + len < word.size()) {
        std::string inline_scheme(word.substr(0, skip + len));
        inline_scheme += kRedacted;
        inline_scheme += word.substr(value_end(word, skip + len));
        out.push_back(std::move(inline_scheme));
        st.prev_key.reset();
        continue;
      }
    }
    RedactOutcome outcome = RedactOutcome::Ordinary;
    std::string rewritten = redact_scan(word, st, outcome);
    // Tests the original word and wins over the scan, so a URL with token=abc in it becomes the
    // host marker as a whole. The secret test uses the rewritten text, and its minimum of 32 lets
    // short hashes through.
    if (redact_host_like(word)) {
      rewritten = kRedactedHost;
    } else if (looks_like_secret(redact_trim_punct(rewritten), 32)) {
      rewritten = kRedacted;
    }
    out.push_back(std::move(rewritten));
    if (outcome == RedactOutcome::Ordinary) {
      st.prev_key = redact_key_form(word);
    } else {
      st.prev_key.reset();
    }
    if (outcome == RedactOutcome::RestOfLineRedactNext) {
      // Without a following word there was no value, so no marker is added.
      if (w + 1 < words.size()) out.emplace_back(kRedacted);
      break;
    }
    if (outcome == RedactOutcome::RestOfLine) break;
  }
  return out;
}

std::string log_path(const std::filesystem::path& path) {
  const std::string text = kit::lossy_utf8(path.native());
  if (text.starts_with(".vantory")) return text;
  // Skips the slash itself: /home/u/.vantory/logs/a gives .vantory/logs/a.
  if (const std::size_t at = text.find("/.vantory"); at != std::string::npos) return text.substr(at + 1);
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t slash = text.find('/', start);
    if (slash == std::string::npos) slash = text.size();
    // Empty components from leading, doubled or trailing slashes are skipped, so "/srv//app/"
    // yields srv and app, and "/" leaves no parts and returns an empty string.
    if (slash > start) parts.emplace_back(std::string_view(text).substr(start, slash - start));
    start = slash + 1;
  }
  if (parts.empty()) return {};
  if (parts.size() == 1) return std::string(parts.back());
  return std::string(parts[parts.size() - 2]) + "/" + std::string(parts.back());
}

}  // namespace transport
