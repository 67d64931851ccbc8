/*
 * Collects the status records that mods leave as files for one agent, and decides which directory
 * they live in. statuses_for_agent_with lists names by the sanitised id, hands each one to
 * first_status_for together with read_capped, and sorts what comes back. status_dir chooses the
 * directory, ensure_status_dir creates it, and status_dir_for_launch turns a failure of either
 * into a log line. Nothing is kept between calls, so each call sees the disk as it is then.
 */
#include "agents-plugin/providers/shared/mod_status/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <span>
#include <system_error>

#include <fmt/format.h>

#include "agents-plugin/base/applog/applog.hpp"
#include "agents-plugin/providers/shared/mod_status/listings.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/civil_time.hpp"
#include "kit/posix_file.hpp"
#include "kit/private_dir.hpp"
#include "kit/utf8.hpp"

namespace mod_status {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "vantory-mod-status";

}  // namespace

// Different texts can end up equal: "a/1" and "a_1" both give "a_1", so a file name alone does not
// prove whose record it holds. Dots are replaced too, which leaves the dots of a status file name
// as separators only.
std::string sanitize(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

std::string status_file_name(std::string_view agent_id, std::string_view plugin) {
  return fmt::format("{}.{}.json", sanitize(agent_id), sanitize(plugin));
}

bool is_status_file_name(std::string_view name) {
  // A bare ".json" passes the length test (5 > 4) and is refused for its leading dot.
  return name.size() > 4 && name.ends_with(".json") && !name.starts_with(".") && kit::valid_utf8(name);
}

json::Result<ModStatus> read_status_file(std::string_view text) {
  // A field's position here is the index passed to fields.required and fields.optional below, so a
  // change of order must be made in both places.
  static constexpr std::array<json::Field, 7> kFields = {{
      {"agentId", json::Presence::required},
      {"plugin", json::Presence::required},
      {"state", json::Presence::required},
      {"event", json::Presence::optional},
      {"message", json::Presence::optional},
      {"sessionId", json::Presence::optional},
      {"at", json::Presence::required},
  }};
  json::Arena arena;
  json::Buffered value;
  VANTORY_TRY(value, json::read_document(text, arena));
  json::Fields fields;
  VANTORY_TRY(fields, json::Fields::match(value, "struct ModStatus", kFields));
  const auto state = [](const json::Buffered& v) { return read_mod_state(v); };
  ModStatus status;
  VANTORY_TRY(status.agent_id, fields.required(0, json::to_string));
  VANTORY_TRY(status.plugin, fields.required(1, json::to_string));
  VANTORY_TRY(status.state, fields.required(2, state));
  VANTORY_TRY(status.event, fields.optional(3, json::to_string));
  VANTORY_TRY(status.message, fields.optional(4, json::to_string));
  VANTORY_TRY(status.session_id, fields.optional(5, json::to_string));
  VANTORY_TRY(status.at, fields.required(6, json::to_string));
  return status;
}

CappedRead read_capped(const fs::path& path) {
  // O_NONBLOCK lets the open of a FIFO without a writer return at once. The type is checked on the
  // open descriptor, so the file judged is the file read even if the name is replaced in between.
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Missing{};
    return Unreadable{};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Unreadable{};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStatusBytes) return TooLarge{};
  // One byte past the limit tells a file that grew since fstat.
  std::string text(kMaxStatusBytes + 1, '\0');
  std::size_t got = 0;
  // A read may return less than asked, so the loop runs until end of file or a full buffer; a
  // signal (EINTR) only repeats the read.
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unreadable{};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxStatusBytes) return TooLarge{};
  text.resize(got);
  if (!kit::valid_utf8(text)) return Unreadable{};
  return text;
}

std::optional<std::int64_t> parse_at(std::string_view at) {
  // A writer may leave out leading zeros ("2025-1-2T3:4:5Z"); the fraction
  // is read and dropped.
  const std::optional<kit::IsoFields> f = kit::read_iso_fields(at, "T", kit::IsoWidths::loose);
  // Text left over after the zone makes the whole time invalid.
  if (!f || f->end != at.size()) return std::nullopt;
  if (f->point && f->fraction.empty()) return std::nullopt;
  const bool utc = f->zone == kit::IsoZone::utc && f->zone_mark == 'Z';
  const bool offset = f->zone == kit::IsoZone::offset && f->offset_colon == ':' && f->offset_hours <= 23 &&
                      f->offset_minutes <= 59;
  if (!utc && !offset) return std::nullopt;
  // Second 60 is let through for leap seconds: 2024-02-29T00:00:60Z counts as 00:01:00.
  if (f->month < 1 || f->month > 12 || f->day < 1 || f->day > 31 || f->hour > 23 || f->minute > 59 || f->second > 60)
    return std::nullopt;
  return f->epoch_seconds();
}

std::vector<ModStatus> statuses_for_agent_with(const fs::path& dir, std::string_view agent_id) {
  // The dot closes the id: "a1." does not match "a10.alpha.json".
  const std::string prefix = sanitize(agent_id) + ".";
  std::vector<std::string> names;
  JsonFileNames listed = json_file_names_with_prefix(dir, prefix);
  while (auto name = listed.next()) names.push_back(std::move(*name));
  std::sort(names.begin(), names.end());
  std::vector<ModStatus> out;
  const LogSink log = [](std::string_view line) { enginelog::write_line(line); };
  // Every file's record counts, not only the first: each name is its own search.
  for (const std::string& name : names) {
    if (auto status = first_status_for(dir, std::span(&name, 1), read_capped, log, agent_id))
      out.push_back(std::move(*status));
  }
  // The names were sorted before, and a stable sort keeps that order for records equal in both
  // keys. `at` is compared as text, so a time that parse_at would refuse still has its place.
  std::stable_sort(out.begin(), out.end(), [](const ModStatus& a, const ModStatus& b) {
    if (a.plugin != b.plugin) return a.plugin < b.plugin;
    return a.at < b.at;
  });
  return out;
}

kit::DirResult<fs::path> status_dir(const kit::AppHandle& app) {
  if (auto data = kit::data_dir(app)) return *data / "mod-status";
  return kit::private_fallback_dir(kFallbackName);
}

kit::DirResult<fs::path> ensure_status_dir(const kit::AppHandle& app) {
  kit::DirResult<fs::path> dir = status_dir(app);
  if (!dir) return dir;
  if (auto made = kit::make_dirs(*dir, 0777); !made) {
    return std::unexpected(kit::DirError{"create mod status dir", made.error()});
  }
  return dir;
}

std::optional<fs::path> status_dir_for_launch(const kit::AppHandle& app) {
  const kit::DirResult<fs::path> dir = status_dir(app);
  // The directory is asked for on its own first so that the log can tell the cases apart: dir=-
  // when none could be chosen, its path when only creating it failed.
  kit::DirResult<fs::path> made = dir ? ensure_status_dir(app) : dir;
  if (made) return *made;
  applog::warn("mod_status.dir_unavailable",
               fmt::format("dir={} err={}", dir ? log_value(dir->string()) : std::string("-"),
                           log_value(made.error().describe())));
  return std::nullopt;
}

std::string statuses_json(const std::vector<ModStatus>& statuses) {
  std::string out = "[";
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    if (i > 0) out.push_back(',');
    statuses[i].to_json(out);
  }
  out.push_back(']');
  return out;
}

// Doubling the backslash keeps the result unambiguous: a line feed becomes \x0a, while a name that
// holds those four characters becomes \\x0a.
std::string log_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the < 0x20 test; the
    // cast lets UTF-8 text through unescaped.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
    else out.push_back(c);
  }
  return out;
}

}  // namespace mod_status
