#include "agents-plugin/providers/claude/claude_config_schema/schema_scan.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <set>

#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace claude_config_schema {
namespace {

constexpr std::string_view kEntryStart = "{id:\"";
constexpr std::string_view kLabelMark = ",label:";
constexpr std::string_view kValueMark = ",value:";
constexpr std::size_t kMaxIdBytes = 63;
// The closing quote of a literal comes at most this many characters after the opening one.
constexpr std::size_t kMaxLiteralReach = 120;
// A label's call of a short function: its "(" within this many bytes.
constexpr std::size_t kCallReach = 8;

bool scan_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool scan_digit(char c) { return c >= '0' && c <= '9'; }
bool scan_name_char(char c) { return scan_letter(c) || scan_digit(c) || c == '_' || c == '$'; }

// No control character of C0, DEL or C1 (UTF-8 C2 80..C2 9F); `s` is valid UTF-8.
bool printable_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7f) return false;
    if (b == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9f) return false;
  }
  return true;
}

// The label at the start of `text`: a literal, or a literal in the call of a
// short function name (or a bare parenthesis). Empty counts as none.
std::optional<std::string> read_label(std::string_view text) {
  std::optional<std::string> label;
  const std::size_t paren = text.substr(0, kCallReach).find('(');
  if (paren != std::string_view::npos &&
      std::all_of(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(paren), scan_name_char)) {
    label = js_string_literal(text.substr(paren + 1));
  } else {
    label = js_string_literal(text);
  }
  if (label && label->empty()) label.reset();
  return label;
}

// The storage path and default of the accessor at the start of `text`
// ("s.a?.b??!0", "r.c||\"x\"", "s.d,"); both absent when it is not one.
void read_value(std::string_view text, Row& row) {
  std::size_t at = 0;
  for (std::string_view prefix : {"s.", "s?.", "r.", "r?."}) {
    if (text.starts_with(prefix)) {
      at = prefix.size();
      break;
    }
  }
  if (at == 0) return;
  std::vector<std::string> names;
  for (;;) {
    const std::size_t start = at;
    while (at < text.size() && scan_name_char(text[at])) ++at;
    if (at == start || scan_digit(text[start])) return;
    names.emplace_back(text.substr(start, at - start));
    const std::string_view rest = text.substr(at);
    if (rest.starts_with("?.")) {
      at += 2;
    } else if (rest.starts_with(".")) {
      at += 1;
    } else {
      break;
    }
  }
  const std::string_view rest = text.substr(at);
  if (rest.starts_with(",") || rest.starts_with("}")) {
    row.storage = std::move(names);
    return;
  }
  if (!rest.starts_with("??") && !rest.starts_with("||")) return;
  row.storage = std::move(names);
  const std::string_view fallback = rest.substr(2);
  if (fallback.starts_with("!0")) {
    row.default_value = "true";
  } else if (fallback.starts_with("!1")) {
    row.default_value = "false";
  } else {
    row.default_value = js_string_literal(fallback);
  }
}

void keep_first(std::optional<std::string>& have, std::optional<std::string>& found) {
  if (!have) have = std::move(found);
}

class Scanner {
 public:
  explicit Scanner(std::span<const std::string> wanted) : wanted_(wanted.begin(), wanted.end()) {}

  // Handles the entries of `data` and answers how many bytes from its front
  // are done with; the rest must be seen again with more bytes after it.
  // At the end of the file every entry is handled.
  std::size_t pass(std::string_view data, bool at_end) {
    std::size_t pos = 0;
    for (;;) {
      const void* hit = ::memmem(data.data() + pos, data.size() - pos, kEntryStart.data(), kEntryStart.size());
      if (hit == nullptr) {
        // a start cut at the end stays for the next block
        return std::max(pos, data.size() >= kEntryStart.size() ? data.size() - (kEntryStart.size() - 1) : 0);
      }
      const auto p = static_cast<std::size_t>(static_cast<const char*>(hit) - data.data());
      if (!at_end && data.size() - p < kEntrySpan) return p;
      entry(data.substr(p, kEntrySpan));
      pos = p + kEntryStart.size();
    }
  }

  Rows take() { return std::move(rows_); }

 private:
  // One entry, `w` its window from the entry start on.
  void entry(std::string_view w) {
    const std::string_view after = w.substr(kEntryStart.size());
    const std::size_t quote = after.substr(0, kMaxIdBytes + 1).find('"');
    if (quote == std::string_view::npos) return;
    const std::string_view id = after.substr(0, quote);
    if (!after.substr(quote + 1).starts_with(kLabelMark) || !kit::valid_utf8(id)) return;
    if (wanted_.find(id) == wanted_.end()) return;
    const std::size_t label_at = kEntryStart.size() + quote + 1 + kLabelMark.size();
    const std::string_view from_label = w.substr(label_at);
    Row found;
    found.label = read_label(from_label);
    const std::size_t next = from_label.find(kEntryStart);
    const std::size_t value = from_label.substr(0, next).find(kValueMark);
    if (value != std::string_view::npos) read_value(from_label.substr(value + kValueMark.size()), found);

    const auto [it, inserted] = rows_.try_emplace(std::string(id));
    Row& row = it->second;
    if (inserted) {
      row = std::move(found);
      return;
    }
    keep_first(row.label, found.label);
    if (!row.storage) row.storage = std::move(found.storage);
    keep_first(row.default_value, found.default_value);
  }

  std::set<std::string, std::less<>> wanted_;  // the keys whose entries are kept
  Rows rows_;                                  // what was found so far
};

}  // namespace

std::optional<std::string> js_string_literal(std::string_view text) {
  if (!text.starts_with('"')) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    const char c = text[i];
    if ((static_cast<unsigned char>(c) & 0xc0) != 0x80 && ++chars > kMaxLiteralReach) return std::nullopt;
    if (c == '\\') return std::nullopt;
    if (c == '"') {
      const std::string_view content = text.substr(1, i - 1);
      if (!kit::valid_utf8(content) || !printable_utf8(content)) return std::nullopt;
      return std::string(content);
    }
  }
  return std::nullopt;
}

Rows collect_rows(int fd, std::span<const std::string> wanted, std::size_t block) {
  block = std::max<std::size_t>(block, 1);
  Scanner scanner(wanted);
  // The tail kept between blocks is shorter than one entry's span.
  const std::unique_ptr<char[]> buffer(new char[block + kEntrySpan]);
  std::size_t size = 0;
  for (;;) {
    const ssize_t n = kit::read_full(fd, buffer.get() + size, block);
    if (n < 0) break;
    size += static_cast<std::size_t>(n);
    const bool at_end = static_cast<std::size_t>(n) < block;
    const std::size_t done = scanner.pass(std::string_view(buffer.get(), size), at_end);
    if (at_end) break;
    std::memmove(buffer.get(), buffer.get() + done, size - done);
    size -= done;
  }
  return scanner.take();
}

}  // namespace claude_config_schema
