#include "engine/history/scan.hpp"

#include <simdjson.h>

#include <cstring>
#include <string>
#include <vector>

#include "kit/civil_time.hpp"

namespace history {

namespace {

namespace od = simdjson::ondemand;

bool scan_is_space(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// What one line says, gathered before anything is applied, so a line that
// turns out not to parse changes nothing.
struct LineFacts {
  std::string_view cwd;
  std::string_view branch;
  std::string_view timestamp;
  std::string_view type;
  std::string_view ai_title;
  std::string_view custom_title;
  std::string_view content;
  bool has_cwd = false, has_branch = false, has_timestamp = false, has_type = false;
  bool has_ai_title = false, has_custom_title = false, has_content = false;
  bool is_meta = false;
};

// A string member, or nothing for another JSON type. False on a parse error.
bool scan_take_string(od::value v, std::string_view& out, bool& has) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  if (t != od::json_type::string) {
    has = false;  // the last occurrence decides, and it is of another type
    return true;
  }
  if (v.get_string().get(out) != simdjson::SUCCESS) return false;
  has = true;
  return true;
}

bool scan_read_message(od::value v, LineFacts& facts) {
  od::json_type t;
  if (v.type().get(t) != simdjson::SUCCESS) return false;
  facts.has_content = false;
  if (t != od::json_type::object) return true;
  od::object obj;
  if (v.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    if (key == "content") {
      od::value content;
      if (field.value().get(content) != simdjson::SUCCESS) return false;
      if (!scan_take_string(content, facts.content, facts.has_content)) return false;
    }
  }
  return true;
}

bool read_line_facts(od::document& doc, LineFacts& facts) {
  od::object obj;
  if (doc.get_object().get(obj) != simdjson::SUCCESS) return false;
  for (auto field : obj) {
    std::string_view key;
    if (field.unescaped_key().get(key) != simdjson::SUCCESS) return false;
    od::value v;
    if (field.value().get(v) != simdjson::SUCCESS) return false;
    bool ok = true;
    if (key == "cwd") {
      ok = scan_take_string(v, facts.cwd, facts.has_cwd);
    } else if (key == "gitBranch") {
      ok = scan_take_string(v, facts.branch, facts.has_branch);
    } else if (key == "timestamp") {
      ok = scan_take_string(v, facts.timestamp, facts.has_timestamp);
    } else if (key == "type") {
      ok = scan_take_string(v, facts.type, facts.has_type);
    } else if (key == "aiTitle") {
      ok = scan_take_string(v, facts.ai_title, facts.has_ai_title);
    } else if (key == "customTitle") {
      ok = scan_take_string(v, facts.custom_title, facts.has_custom_title);
    } else if (key == "isMeta") {
      od::json_type t;
      ok = v.type().get(t) == simdjson::SUCCESS;
      if (ok) {
        bool b = false;
        facts.is_meta = t == od::json_type::boolean && v.get_bool().get(b) == simdjson::SUCCESS && b;
      }
    } else if (key == "message") {
      ok = scan_read_message(v, facts);
    }
    if (!ok) return false;
  }
  // Anything but white space after the object: not one JSON object.
  const char* rest = nullptr;
  return doc.current_location().get(rest) != simdjson::SUCCESS;
}

void apply_facts(FileEntry& entry, const LineFacts& f) {
  if (f.has_cwd && !f.cwd.empty() && !entry.cwd) entry.cwd = std::string(f.cwd);
  if (f.has_branch && !f.branch.empty()) entry.branch = std::string(f.branch);
  if (f.has_timestamp) {
    if (std::optional<std::int64_t> at = parse_line_timestamp(f.timestamp)) {
      entry.first_at = entry.first_at ? std::min(*entry.first_at, *at) : *at;
      entry.last_at = entry.last_at ? std::max(*entry.last_at, *at) : *at;
    }
  }
  if (!f.has_type) return;
  if (f.type == "ai-title") {
    if (f.has_ai_title && !f.ai_title.empty()) entry.ai_title = std::string(f.ai_title);
  } else if (f.type == "custom-title") {
    if (f.has_custom_title && !f.custom_title.empty()) entry.custom_title = std::string(f.custom_title);
  } else if (f.type == "user") {
    if (f.is_meta || !f.has_content) return;
    std::size_t i = 0;
    while (i < f.content.size() && scan_is_space(static_cast<unsigned char>(f.content[i]))) ++i;
    if (i == f.content.size() || f.content[i] == '<') return;
    entry.prompts.emplace_back(cut_utf8(f.content, kPromptCap));
  }
}

// One parser and one padded copy of the line per thread: a pass and the
// searches run on their own threads.
struct ScanBuffers {
  od::parser parser;
  std::vector<char> padded;
};

}  // namespace

std::string_view cut_utf8(std::string_view text, std::size_t cap) {
  if (text.size() <= cap) return text;
  std::size_t end = cap;
  // Step back over continuation bytes to the start of the character that crosses the cap.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

std::optional<std::int64_t> parse_line_timestamp(std::string_view s) {
  const std::optional<kit::IsoFields> f = kit::read_iso_fields(s, "Tt ");
  if (!f) return std::nullopt;
  if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 || f->hour > 23 || f->minute > 59 || f->second > 60)
    return std::nullopt;
  // No zone is UTC; a zone takes any byte between its hours and minutes and
  // whatever follows it. Anything else after the time refuses the line's time.
  if (f->zone == kit::IsoZone::none && f->end < s.size()) return std::nullopt;
  return f->epoch_seconds() * 1'000 + static_cast<std::int64_t>(f->fraction_in(3));
}

void scan_line(FileEntry& entry, std::string_view line) {
  thread_local ScanBuffers buffers;
  std::vector<char>& padded = buffers.padded;
  if (padded.size() < line.size() + simdjson::SIMDJSON_PADDING) padded.resize(line.size() + simdjson::SIMDJSON_PADDING);
  std::memcpy(padded.data(), line.data(), line.size());
  std::memset(padded.data() + line.size(), 0, simdjson::SIMDJSON_PADDING);
  od::document doc;
  if (buffers.parser.iterate(padded.data(), line.size(), padded.size()).get(doc) != simdjson::SUCCESS) return;
  LineFacts facts;
  if (!read_line_facts(doc, facts)) return;
  apply_facts(entry, facts);
}

}  // namespace history
