/*
 * Names, lists, reads and orders the JSON status records that plugins leave for agents in one
 * directory. status_dir chooses the directory and ensure_status_dir creates it, while
 * status_dir_for_launch turns a failure of either into a warning and no path.
 * statuses_for_agent_with finds an agent's files by the prefix that status_file_name gives them
 * and passes read_capped to the search for their contents. No state is kept between calls, so each
 * listing reflects the files as they are then.
 */
#include "agents-plugin/providers/mod_status/files.hpp"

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
#include "agents-plugin/providers/mod_status/listings.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "kit/posix_file.hpp"
#include "kit/private_dir.hpp"
#include "kit/utf8.hpp"

namespace mod_status {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFallbackName = "vantory-mod-status";

bool ascii_digits(std::string_view s) {
  // Empty text is refused, so a missing part of a date or time does not pass as zero.
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A run of ASCII digits (at most nine, so it cannot overflow) as a number.
std::optional<std::int64_t> small_number(std::string_view s) {
  if (!ascii_digits(s) || s.size() > 9) return std::nullopt;
  std::int64_t n = 0;
  std::from_chars(s.data(), s.data() + s.size(), n);
  return n;
}

// Exactly three parts separated by `sep`.
std::optional<std::array<std::string_view, 3>> three_parts(std::string_view s, char sep) {
  std::array<std::string_view, 3> out;
  for (std::size_t i = 0; i < 3; ++i) {
    const std::size_t at = s.find(sep);
    // The first two parts must be followed by the separator and the last must not contain it, so
    // "2026-11" and "2026-11-02-1" both fail. Empty parts pass here and are refused later by
    // small_number.
    if (i < 2) {
      if (at == std::string_view::npos) return std::nullopt;
      out[i] = s.substr(0, at);
      s.remove_prefix(at + 1);
    } else {
      if (at != std::string_view::npos) return std::nullopt;
      out[i] = s;
    }
  }
  return out;
}

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar.
std::int64_t days_from_civil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // The year is counted from March, which puts the leap day at its end; January and February
  // belong to the year before.
  y -= m <= 2 ? 1 : 0;
  // Rounds down for negative years too, where plain division would round towards zero.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 1970-01-01 the year becomes 1969, era is 4, yoe 369, doy 306 and doe 135080; 4 * 146097 +
  // 135080 is 719468, so the result is 0.
  return era * 146097 + doe - 719468;
}

}  // namespace

// Works byte by byte, so a two-byte UTF-8 letter becomes two underscores. Different texts can give
// one result ("a.b" and "a_b"), which is why a file name alone does not identify an agent.
std::string sanitize(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
    if (!keep) c = '_';
  }
  return out;
}

// Sanitized parts hold no dot or slash, so the dots separate the parts and the name cannot leave
// its directory: agent "a/1" with plugin "my.mod" gives "a_1.my_mod.json".
std::string status_file_name(std::string_view agent_id, std::string_view plugin) {
  return fmt::format("{}.{}.json", sanitize(agent_id), sanitize(plugin));
}

bool is_status_file_name(std::string_view name) {
  return name.size() > 4 && name.ends_with(".json") && !name.starts_with(".") && kit::valid_utf8(name);
}

json::Result<ModStatus> read_status_file(std::string_view text) {
  // The numbers passed to fields below are positions in this table, so a change of order here must
  // be made there too.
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
  // Without O_NONBLOCK, opening a named pipe would wait for a writer; the check for a regular file
  // then turns it away.
  kit::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) {
    if (errno == ENOENT) return Missing{};
    return Unreadable{};
  }
  struct stat st {};
  // Asks the open descriptor and not the path, so the file checked is the one that is read, even
  // if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Unreadable{};
  if (static_cast<std::uint64_t>(st.st_size) > kMaxStatusBytes) return TooLarge{};
  // One byte past the limit tells a file that grew since fstat.
  std::string text(kMaxStatusBytes + 1, '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Unreadable{};
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  // A file of exactly kMaxStatusBytes passes; the extra byte being filled means there is more.
  if (got > kMaxStatusBytes) return TooLarge{};
  text.resize(got);
  if (!kit::valid_utf8(text)) return Unreadable{};
  return text;
}

// Turns a date, "T", a time and a required zone into seconds since 1970.
// "1970-01-02T01:00:00+02:00" gives 86400 + 3600 - 7200 = 82800.
std::optional<std::int64_t> parse_at(std::string_view at) {
  const std::size_t t = at.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view date = at.substr(0, t);
  std::string_view rest = at.substr(t + 1);
  std::int64_t offset = 0;
  if (rest.ends_with('Z')) {
    rest.remove_suffix(1);
  } else {
    if (rest.size() < 6) return std::nullopt;
    const std::string_view zone = rest.substr(rest.size() - 6);
    if ((zone[0] != '+' && zone[0] != '-') || zone[3] != ':') return std::nullopt;
    const std::string_view zh = zone.substr(1, 2);
    const std::string_view zm = zone.substr(4, 2);
    if (!ascii_digits(zh) || !ascii_digits(zm)) return std::nullopt;
    // Both parts are known to be two digits here, so small_number has a value.
    const std::int64_t hours = *small_number(zh);
    const std::int64_t minutes = *small_number(zm);
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = (hours * 3600 + minutes * 60) * (zone[0] == '-' ? -1 : 1);
    rest.remove_suffix(6);
  }
  const auto ymd = three_parts(date, '-');
  const auto hms = three_parts(rest, ':');
  if (!ymd || !hms) return std::nullopt;
  std::string_view sec = (*hms)[2];
  if (const std::size_t dot = sec.find('.'); dot != std::string_view::npos) {
    // A fraction needs at least one digit and is then dropped, so 5.9 seconds count as 5.
    if (!ascii_digits(sec.substr(dot + 1))) return std::nullopt;
    sec = sec.substr(0, dot);
  }
  const auto y = small_number((*ymd)[0]);
  const auto mo = small_number((*ymd)[1]);
  const auto d = small_number((*ymd)[2]);
  const auto h = small_number((*hms)[0]);
  const auto mi = small_number((*hms)[1]);
  const auto s = small_number(sec);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  // Second 60 is allowed for a leap second and counts as the start of the next minute.
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  return days_from_civil(*y, *mo, *d) * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

std::vector<ModStatus> statuses_for_agent_with(const fs::path& dir, std::string_view agent_id) {
  // The dot ends the id, so agent "a1" does not pick up the files of "a10".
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
  // Orders by plugin, then by `at` as text. Being stable, it leaves equal records in the file name
  // order set above.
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
  // A failed lookup is carried over, so made.error() holds the cause whichever step failed. The
  // path is kept apart so the warning can name it when only the creation failed.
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

// Keeps a value on one log line. Backslashes are doubled so that an escaped newline, \x0a, differs
// from the same characters in the text.
std::string log_value(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    // Where char is signed, bytes of UTF-8 letters are negative and would count as control
    // characters without this.
    const auto u = static_cast<unsigned char>(c);
    if (c == '\\') out += "\\\\";
    else if (u < 0x20 || u == 0x7f) out += fmt::format("\\x{:02x}", u);
    else out.push_back(c);
  }
  return out;
}

}  // namespace mod_status
