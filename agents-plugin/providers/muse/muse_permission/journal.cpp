/*
 * Finds the newest permission commit in a journal by cutting the file into lines, parsing the few
 * that mention a commit, and walking each parsed value recursively. Marked objects become
 * Committed values, and one tie rule picks the winner both within a line and across lines. Lines
 * that can't be used are skipped without an error, so a damaged record doesn't hide the others.
 * The scan keeps its state in local variables and starts from the beginning of the file on each
 * call.
 */
#include "agents-plugin/providers/muse/muse_permission/journal.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>

#include "agents-plugin/providers/shared/provider_env/env_lookup.hpp"
#include "engine/history/muse_journal.hpp"
#include "json/value.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"
#include "names/names.hpp"

namespace muse_permission {

namespace {

// The tail of kCommitMarker. It has no character that JSON must escape, so it stays readable even
// when a record is encoded inside a string.
constexpr std::string_view kLineMention = "permission_profile_committed";
constexpr std::size_t kReadBuffer = 8192;

// Malformed text gives none instead of an exception. The depth limit, raised from the library's
// default of 32, also bounds how deep collect() recurses within one parsed value.
std::optional<json::Value> parse_line(std::string_view text) {
  boost::json::parse_options options;
  options.max_depth = 127;
  boost::system::error_code ec;
  json::Value v = boost::json::parse(text, ec, {}, options);
  if (ec) return std::nullopt;
  return v;
}

// The view points into `o`, so callers copy it before the parsed value goes away.
std::string_view string_member(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string_view(v->get_string()) : std::string_view{};
}

// The commit of an object whose payload_type is the marker, when its payload
// carries a valid epoch.
std::optional<Committed> commit_of(const json::Object& record) {
  const json::Value* payload = record.if_contains("payload");
  if (payload == nullptr || !payload->is_object()) return std::nullopt;
  const json::Value* epoch = payload->get_object().if_contains("permission_epoch");
  if (epoch == nullptr) return std::nullopt;
  Committed c;
  // Boost.JSON stores an integer as int64 when it fits and as uint64 only above that, so 9 takes
  // the second branch and 18446744073709551615 the first. -1, 8.0 and "9" are refused.
  if (epoch->is_uint64()) {
    c.epoch = epoch->get_uint64();
  } else if (epoch->is_int64() && epoch->get_int64() >= 0) {
    c.epoch = static_cast<std::uint64_t>(epoch->get_int64());
  } else {
    return std::nullopt;
  }
  // A missing or null source still leaves a valid commit, with an empty kind and no id.
  if (const json::Value* source = payload->get_object().if_contains("source"); source && source->is_object()) {
    const json::Object& s = source->get_object();
    c.kind = std::string(string_member(s, "kind"));
    if (const json::Value* id = s.if_contains("id"); id != nullptr && id->is_string()) c.id = std::string(id->get_string());
  }
  return c;
}

// Keeps the highest epoch, the later of equal ones.
void keep(std::optional<Committed>& best, Committed found) {
  // With epochs 9, 9, 7 in that order, the second 9 replaces the first and the 7 is dropped.
  if (!best || found.epoch >= best->epoch) best = std::move(found);
}

void collect(const json::Value& v, std::optional<Committed>& best) {
  switch (v.kind()) {
    case boost::json::kind::object: {
      const json::Object& o = v.get_object();
      if (const json::Value* type = o.if_contains("payload_type");
          type != nullptr && type->is_string() && type->get_string() == kCommitMarker) {
        if (auto c = commit_of(o)) keep(best, *std::move(c));
        // Returns even when commit_of() found nothing: a marked object is never searched further.
        return;
      }
      // Members come in document order, which is what makes "the later one" meaningful within a
      // line.
      for (const auto& member : o) collect(member.value(), best);
      return;
    }
    case boost::json::kind::array:
      for (const json::Value& item : v.get_array()) collect(item, best);
      return;
    case boost::json::kind::string: {
      const std::string_view s = v.get_string();
      // Spares ordinary strings a parse of their own.
      if (!s.starts_with("{") || s.find(kCommitMarker) == std::string_view::npos) return;
      if (auto inner = parse_line(s)) collect(*inner, best);
      return;
    }
    default:
      return;
  }
}

}  // namespace

std::optional<std::filesystem::path> data_root() {
  std::map<std::string, std::string> env;
  for (provider_env::EnvHit& hit : provider_env::set_env_vars({"XDG_DATA_HOME", "HOME"}))
    env.emplace(std::move(hit.name), std::move(hit.value));
  return muse_journal::data_root_in(env);
}

std::optional<Committed> last_commit_of_line(std::string_view line) {
  if (line.find(kLineMention) == std::string_view::npos) return std::nullopt;
  // Boost.JSON refuses invalid UTF-8, so without this step one bad byte in an unrelated member
  // would lose the line's commit.
  const std::string text = kit::lossy_utf8(line);
  const auto value = parse_line(text);
  if (!value) return std::nullopt;
  std::optional<Committed> best;
  collect(*value, best);
  return best;
}

std::optional<Committed> last_committed(const std::filesystem::path& path) {
  const kit::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::optional<Committed> best;
  const auto line_done = [&best](std::string_view line) {
    if (auto c = last_commit_of_line(line)) keep(best, *std::move(c));
  };
  std::string line;
  char buf[kReadBuffer];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // The unfinished piece in `line` is dropped here, while a normal end of file still examines
    // it.
    if (n < 0) return best;
    if (n == 0) break;
    std::string_view chunk(buf, static_cast<std::size_t>(n));
    for (std::size_t nl = chunk.find('\n'); nl != std::string_view::npos; nl = chunk.find('\n')) {
      // `chunk` only views `buf`, which the next read overwrites, so `line` gathers the pieces of
      // a line that spans several reads. The newline kept at its end is plain whitespace to the
      // parser.
      line.append(chunk.substr(0, nl + 1));
      line_done(line);
      line.clear();
      chunk.remove_prefix(nl + 1);
    }
    line.append(chunk);
  }
  // A last line that was only partly written fails to parse and is skipped.
  if (!line.empty()) line_done(line);
  return best;
}

}  // namespace muse_permission
