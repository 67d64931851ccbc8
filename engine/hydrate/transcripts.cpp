/*
 * Turns a working directory into the directory names its transcripts may be stored under, then
 * finds, lists and reads those transcripts. project_dir_candidates sets the order of precedence,
 * and both the lookup of one session and the listing follow it. Only the lookup goes on to scan
 * the whole projects root, where a directory's name proves nothing and the file's first line
 * decides. Entry points and model settings come from a bounded read at the end of a file, since
 * the latest records stand there.
 */
#include "engine/hydrate/transcripts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "engine/hydrate/text.hpp"
#include "kit/path_within.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace hydrate {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kCliNameMax = 200;
constexpr std::uint64_t kEntrypointTail = 8'192;
constexpr std::size_t kEntrypointMax = 40;
constexpr std::uint64_t kSettingsTail = 1'048'576;

bool ascii_alnum(std::uint32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

bool regular_file(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// A first line past this is a paste, not a transcript's opening record: the
// check runs at every spawn and must not read it whole each time.
constexpr std::size_t kFirstLineMax = std::size_t{64} << 20;

// The first line of a file (up to its first line feed, or all of it); none
// past kFirstLineMax.
std::optional<std::string> first_line(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  kit::Fd owned(fd);
  std::string out;
  char buf[65'536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    // At the end of a file without a line feed, what was gathered is the line. An empty file gives
    // an empty string, which first_line_accepts then refuses as invalid JSON.
    if (n == 0) return out;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    const auto lf = chunk.find('\n');
    if (lf != std::string_view::npos) chunk = chunk.substr(0, lf);
    // out never grows past kFirstLineMax, so the subtraction can't wrap. A line of exactly 64 MiB
    // still passes.
    if (chunk.size() > kFirstLineMax - out.size()) return std::nullopt;
    out.append(chunk);
    if (lf != std::string_view::npos) return out;
  }
}

std::optional<boost::json::value> parse_json(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = 1'024;
  std::error_code ec;
  boost::json::value v = boost::json::parse(text, ec, {}, opts);
  if (ec) return std::nullopt;
  return v;
}

// Whether a transcript found by the root scan belongs to `cwd`.
bool first_line_accepts(const fs::path& transcript, std::string_view cwd) {
  const auto line = first_line(transcript);
  if (!line || !kit::valid_utf8(*line)) return false;
  const auto v = parse_json(*line);
  if (!v) return false;
  const auto* obj = v->if_object();
  const boost::json::value* recorded = obj != nullptr ? obj->if_contains("cwd") : nullptr;
  // A record without a cwd string can't contradict the caller, so it is accepted; a transcript may
  // open with a record that carries none.
  if (recorded == nullptr || !recorded->is_string()) return true;
  const fs::path theirs(std::string(recorded->get_string()));
  const fs::path ours{std::string(cwd)};
  if (kit::same_path_as_written(theirs.native(), ours.native())) return true;
  std::error_code e1;
  std::error_code e2;
  const fs::path c1 = fs::canonical(theirs, e1);
  const fs::path c2 = fs::canonical(ours, e2);
  // canonical gives an empty path on failure. Without the two error checks, two missing
  // directories would compare equal.
  return !e1 && !e2 && c1 == c2;
}

}  // namespace

// The length is in bytes. With "." and "/" refused, an id joined to a directory can only name an
// entry directly inside it.
bool valid_session_id(std::string_view session_id) {
  if (session_id.empty() || session_id.size() > 128) return false;
  return std::all_of(session_id.begin(), session_id.end(), [](char c) {
    return ascii_alnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
  });
}

fs::path projects_root(const fs::path& home) { return home / ".claude" / "projects"; }

std::string encode_project_dir(const fs::path& path) {
  const std::string text = kit::lossy_utf8(path.native());
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_length(text, i);
    const std::uint32_t cp = decode_utf8(text, i, len);
    if (cp == ' ' || cp == '.' || cp == '/' || unicode_white_space(cp)) {
      out.push_back('-');
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  return out;
}

std::string cli_project_dir_name(const fs::path& path) {
  const std::string text = kit::lossy_utf8(path.native());
  std::string out;
  out.reserve(text.size());
  std::uint32_t hash = 0;  // the signed 32-bit hash, kept in unsigned arithmetic so it wraps
  auto unit = [&](std::uint32_t u) {
    // The hash takes the unit before it is replaced, and goes on past the 200th, so long paths
    // with the same cut name usually still differ in their suffix.
    hash = hash * 31U + u;
    out.push_back(ascii_alnum(u) ? static_cast<char>(u) : '-');
  };
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t len = utf8_length(text, i);
    const std::uint32_t cp = decode_utf8(text, i, len);
    // Above U+FFFF a code point is two UTF-16 units. U+1F600 leaves 0xF600 after the subtraction,
    // giving 0xD83D and 0xDE00, so it adds two hyphens and two hash steps.
    if (cp >= 0x10000) {
      unit(0xD800 + ((cp - 0x10000) >> 10));
      unit(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      unit(cp);
    }
    i += len;
  }
  if (out.size() <= kCliNameMax) return out;
  out.resize(kCliNameMax);
  // Widened to 64 bits before negation, because the absolute value of -2147483648 does not fit in
  // 32 signed bits.
  const std::int64_t signed_hash = static_cast<std::int32_t>(hash);
  std::uint64_t magnitude = static_cast<std::uint64_t>(signed_hash < 0 ? -signed_hash : signed_hash);
  std::string digits;
  // Digits come out lowest first and are appended in reverse: 71 gives "z", then "1", written
  // "1z". The loop runs at least once so that a hash of 0 gives "0".
  do {
    digits.push_back("0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % 36]);
    magnitude /= 36;
  } while (magnitude != 0);
  out.push_back('-');
  out.append(digits.rbegin(), digits.rend());
  return out;
}

std::vector<fs::path> project_dir_candidates(const fs::path& projects_root, std::string_view cwd) {
  const fs::path literal{std::string(cwd)};
  std::error_code ec;
  const fs::path canonical = fs::canonical(literal, ec);
  std::vector<std::string> names;
  // Names can coincide, as for /home/ana/my.app, where both schemes give -home-ana-my-app. Keeping
  // the first keeps the precedence and spares the callers a second look at the same directory.
  auto add = [&names](std::string name) {
    if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(std::move(name));
  };
  if (!ec) add(cli_project_dir_name(canonical));
  add(cli_project_dir_name(literal));
  if (!ec) add(encode_project_dir(canonical));
  add(encode_project_dir(literal));
  std::vector<fs::path> out;
  out.reserve(names.size());
  for (auto& name : names) out.push_back(projects_root / name);
  return out;
}

std::optional<fs::path> transcript_path_in_root(const fs::path& projects_root, std::string_view cwd,
                                                std::string_view session_id) {
  if (!valid_session_id(session_id)) return std::nullopt;
  const std::string file = std::string(session_id) + ".jsonl";
  for (const auto& dir : project_dir_candidates(projects_root, cwd)) {
    fs::path candidate = dir / file;
    // A file here is taken on its directory's name alone; its first line is not checked.
    if (regular_file(candidate)) return candidate;
  }
  std::error_code ec;
  fs::directory_iterator it(projects_root, ec);
  if (ec) return std::nullopt;
  // On an error increment sets the iterator to the end, so the scan stops there and gives none.
  // The iteration order is unspecified, so if several directories match, which one wins is not
  // fixed.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    fs::path candidate = it->path() / file;
    if (!regular_file(candidate)) continue;
    if (first_line_accepts(candidate, cwd)) return candidate;
  }
  return std::nullopt;
}

std::optional<fs::path> transcript_path(const fs::path& home, std::string_view cwd, std::string_view session_id) {
  return transcript_path_in_root(projects_root(home), cwd, session_id);
}

std::vector<TranscriptEntry> transcripts_for_cwd_in_root(const fs::path& projects_root, std::string_view cwd) {
  std::vector<TranscriptEntry> out;
  for (const auto& dir : project_dir_candidates(projects_root, cwd)) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) continue;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      const std::string name = it->path().filename().native();
      const auto dot = name.rfind('.');
      if (dot == std::string::npos || dot == 0 || std::string_view(name).substr(dot + 1) != "jsonl") continue;
      const std::string_view stem = std::string_view(name).substr(0, dot);
      if (!valid_session_id(stem)) continue;
      struct stat st {};
      if (::lstat(it->path().c_str(), &st) != 0) continue;
      const auto entrypoint = transcript_entrypoint(it->path());
      // An entry point that can't be found or read passes; only a known foreign value excludes the
      // file.
      if (entrypoint && *entrypoint != "cli" && *entrypoint != "sdk-cli") continue;
      // Candidates are visited in order of precedence, so the copy already in the list stays even
      // when this one is newer. A copy excluded above was never added, so it doesn't hide a later
      // one.
      if (std::any_of(out.begin(), out.end(), [&](const TranscriptEntry& e) { return e.session_id == stem; })) {
        continue;
      }
      out.push_back(TranscriptEntry{.session_id = std::string(stem),
                                    .path = it->path(),
                                    .mtime_sec = st.st_mtim.tv_sec,
                                    .mtime_nsec = st.st_mtim.tv_nsec});
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const TranscriptEntry& a, const TranscriptEntry& b) {
    return std::pair(a.mtime_sec, a.mtime_nsec) > std::pair(b.mtime_sec, b.mtime_nsec);
  });
  return out;
}

std::vector<TranscriptEntry> transcripts_for_cwd(const fs::path& home, std::string_view cwd) {
  return transcripts_for_cwd_in_root(projects_root(home), cwd);
}

std::optional<fs::path> latest_transcript_for_cwd(const fs::path& home, std::string_view cwd) {
  auto entries = transcripts_for_cwd(home, cwd);
  if (entries.empty()) return std::nullopt;
  return std::move(entries.front().path);
}

std::optional<std::string> transcript_entrypoint(const fs::path& transcript) {
  const auto tail = read_tail(transcript, kEntrypointTail);
  if (!tail) return std::nullopt;
  const std::string text = kit::lossy_utf8(tail->bytes);
  // The text is searched, not parsed, because the tail may begin in the middle of a record. A key
  // quoted inside a JSON string doesn't match, as a backslash stands before its closing quote.
  constexpr std::string_view key = "\"entrypoint\"";
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  std::optional<std::string> found;
  std::size_t at = 0;
  while ((at = text.find(key, at)) != std::string::npos) {
    at += key.size();
    std::size_t i = at;
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size() || text[i] != ':') continue;
    ++i;
    while (i < text.size() && space(text[i])) ++i;
    if (i >= text.size() || text[i] != '"') continue;
    ++i;
    const std::size_t close = text.find('"', i);
    if (close == std::string::npos) continue;
    const std::size_t len = close - i;
    // A value of the wrong length leaves the earlier one in place: "cli" followed by one of 41
    // bytes still gives "cli".
    if (len >= 1 && len <= kEntrypointMax) found = text.substr(i, len);
  }
  return found;
}

bool has_continuable_transcript(const fs::path& home, std::string_view cwd) {
  for (const auto& entry : transcripts_for_cwd(home, cwd)) {
    if (transcript_entrypoint(entry.path) == std::optional<std::string>("cli")) return true;
  }
  return false;
}

std::optional<ConversationSettings> conversation_settings(const fs::path& transcript) {
  const auto tail = read_tail(transcript, kSettingsTail);
  if (!tail) return std::nullopt;
  return conversation_settings_from_tail(kit::lossy_utf8(tail->bytes), tail->cut);
}

std::optional<ConversationSettings> conversation_settings_from_tail(std::string_view tail, bool cut) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < tail.size()) {
    std::size_t lf = tail.find('\n', start);
    std::size_t end = lf == std::string_view::npos ? tail.size() : lf;
    std::string_view line = tail.substr(start, end - start);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  // The first line of a cut tail is usually a fragment. It is dropped even if the cut happened to
  // fall on a line start, since the tail alone can't tell.
  if (cut && !lines.empty()) lines.erase(lines.begin());
  // Walking back from the end, the first match is the latest record, and lines older than it are
  // never parsed. A last line only partly written fails to parse and is passed over.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    const auto v = parse_json(*it);
    const auto* obj = v ? v->if_object() : nullptr;
    if (obj == nullptr) continue;
    const auto* type = obj->if_contains("type");
    if (type == nullptr || !type->is_string() || type->get_string() != "assistant") continue;
    const auto* message = obj->if_contains("message");
    if (message == nullptr || !message->is_object()) continue;
    const auto* model = message->get_object().if_contains("model");
    if (model == nullptr || !model->is_string()) continue;
    const std::string_view name = model->get_string();
    if (name.size() <= 6 || !name.starts_with("claude-")) continue;
    ConversationSettings out{.model = std::string(name)};
    // Effort and entry point sit beside "message", not in it. One that is missing or not a string
    // stays empty without disqualifying the record.
    if (const auto* e = obj->if_contains("effort"); e != nullptr && e->is_string()) {
      out.effort = std::string(e->get_string());
    }
    if (const auto* e = obj->if_contains("entrypoint"); e != nullptr && e->is_string()) {
      out.entrypoint = std::string(e->get_string());
    }
    return out;
  }
  return std::nullopt;
}

}  // namespace hydrate
