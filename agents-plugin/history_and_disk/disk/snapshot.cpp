/*
 * Turns the disk usage snapshot into JSON text and back. Reading goes from file bytes to a
 * buffered JSON value, then down through one reader per structure; each matches the object against
 * its field table, and the first error abandons the whole document. Writing works on an in-memory
 * document and returns the text, leaving the storing to the caller. Agent ids that are not valid
 * UTF-8 are repaired on the way out, whereas such a path fails the write.
 */
#include "agents-plugin/history_and_disk/disk/snapshot.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace disk {
namespace {

using json::Field;
using json::Presence;

// The readers fetch fields by their position in these tables, so a row that is moved or inserted
// needs the matching index changed in its reader. Without a schemaVersion the document is
// rejected; the other two fall back to empty.
constexpr Field kDocFields[] = {
    {"schemaVersion", Presence::required},
    {"invalidations", Presence::defaulted},
    {"entries", Presence::defaulted},
};
constexpr Field kInvalidationFields[] = {{"count", Presence::required}, {"at", Presence::required}};
constexpr Field kUsageFields[] = {
    {"agentId", Presence::required},       {"path", Presence::required},       {"cloneId", Presence::required},
    {"divergedBytes", Presence::required}, {"cacheBytes", Presence::required}, {"computedAt", Presence::required},
    {"generation", Presence::required},
};
constexpr Field kCloneIdFields[] = {{"birthNs", Presence::required}};

constexpr std::string_view kInvalidPath = "path contains invalid UTF-8 characters";

json::Result<CloneId> read_clone_id(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct CloneId", kCloneIdFields));
  CloneId id;
  VANTORY_TRY(id.birth_ns, f.required(0, json::to_u64));
  return id;
}

json::Result<Invalidation> read_invalidation(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct Invalidation", kInvalidationFields));
  Invalidation inv;
  VANTORY_TRY(inv.count, f.required(0, json::to_u64));
  VANTORY_TRY(inv.at, f.required(1, json::to_i64));
  return inv;
}

// The indices 0 to 6 follow kUsageFields. Several neighbours share a type, so swapping two of them
// would still compile and would silently exchange values such as diverged_bytes and cache_bytes.
json::Result<PersistedUsage> read_usage(const json::Buffered& v) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, "struct PersistedUsage", kUsageFields));
  PersistedUsage u;
  VANTORY_TRY(u.agent_id, f.required(0, json::to_string));
  VANTORY_TRY(u.path, f.required(1, json::to_string));
  VANTORY_TRY(u.clone_id, f.required(2, read_clone_id));
  VANTORY_TRY(u.diverged_bytes, f.required(3, json::to_u64));
  VANTORY_TRY(u.cache_bytes, f.required(4, json::to_u64));
  VANTORY_TRY(u.computed_at, f.required(5, json::to_i64));
  VANTORY_TRY(u.generation, f.required(6, json::to_u64));
  return u;
}

// Agent ids are data, not fields: one named again replaces the earlier value.
json::Result<std::map<std::string, Invalidation>> read_invalidations(const json::Buffered& v) {
  if (v.kind() != json::Kind::object) return std::unexpected(json::wrong_type(v, "a map"));
  std::map<std::string, Invalidation> out;
  for (const json::Member& m : v.members()) {
    Invalidation inv;
    // Each value is read before it is stored, so a malformed entry fails the document even if a
    // later one with the same key would replace it.
    VANTORY_TRY(inv, read_invalidation(m.value));
    out.insert_or_assign(std::string(m.key), inv);
  }
  return out;
}

// One bad row fails the whole list. Rows are not checked for repeated agent ids, so duplicates all
// stay, in file order.
json::Result<std::vector<PersistedUsage>> read_entries(const json::Buffered& v) {
  if (v.kind() != json::Kind::array) return std::unexpected(json::wrong_type(v, "a sequence"));
  std::vector<PersistedUsage> out;
  out.reserve(v.items().size());
  for (const json::Buffered& item : v.items()) {
    PersistedUsage u;
    VANTORY_TRY(u, read_usage(item));
    out.push_back(std::move(u));
  }
  return out;
}

// The whole file, or nullopt when any step of reading it fails.
std::optional<std::string> slurp(const std::filesystem::path& path) {
  const int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) return std::nullopt;
  const kit::Fd fd(raw);
  std::string bytes;
  char buf[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data arrived, so trying again loses nothing.
      if (errno == EINTR) continue;
      return std::nullopt;  // EISDIR for a directory, EIO, ...
    }
    // Zero marks the end of the file. An empty file therefore gives an empty string, not nullopt,
    // and is left to the parser to judge.
    if (n == 0) return bytes;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
}

// The newline is added first so that the complete line goes out in a single fwrite.
void warn_unreadable() {
  std::string line(kUnreadableLine);
  line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// JSON text has to be UTF-8, so a string that is not gets converted first; valid ones pass without
// a copy.
template <class W>
void text(W& w, std::string_view s) {
  if (kit::valid_utf8(s)) w.string(s);
  else w.string(kit::lossy_utf8(s));
}

template <class W>
void key(W& w, std::string_view k) {
  if (kit::valid_utf8(k)) w.key(k);
  else w.key(kit::lossy_utf8(k));
}

}  // namespace

json::Result<SnapshotDoc> read_snapshot_doc(const json::Buffered& value) {
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(value, "struct SnapshotDoc", kDocFields));
  SnapshotDoc doc;
  VANTORY_TRY(doc.schema_version, f.required(0, json::to_u32));
  VANTORY_TRY(doc.invalidations, f.defaulted(1, read_invalidations, std::map<std::string, Invalidation>{}));
  VANTORY_TRY(doc.entries, f.defaulted(2, read_entries, std::vector<PersistedUsage>{}));
  return doc;
}

json::Result<SnapshotDoc> read_snapshot_text(std::string_view text) {
  // The arena is declared before the value that is read with it, so it is destroyed after it, and
  // the document is built while both still exist.
  json::Arena arena;
  json::Buffered value;
  VANTORY_TRY(value, json::read_document(text, arena));
  return read_snapshot_doc(value);
}

// The two failures differ: a file that cannot be read, for instance because it does not exist yet,
// gives nullopt silently, while one whose content does not parse also prints the warning.
std::optional<SnapshotDoc> read_snapshot(const std::filesystem::path& path) {
  std::optional<std::string> bytes = slurp(path);
  if (!bytes) return std::nullopt;
  auto doc = read_snapshot_text(*bytes);
  if (!doc) {
    warn_unreadable();
    return std::nullopt;
  }
  return std::move(*doc);
}

std::expected<std::string, std::string> write_snapshot(const SnapshotDoc& doc) {
  // Sorting pointers leaves the caller's const document untouched and copies no rows; they stay
  // valid because the document outlives this call.
  std::vector<const PersistedUsage*> rows;
  rows.reserve(doc.entries.size());
  for (const PersistedUsage& u : doc.entries) {
    // Checked for every row before any output is produced. A repaired path would name a different
    // file, so one bad path refuses the entire snapshot.
    if (!kit::valid_utf8(u.path)) return std::unexpected(std::string(kInvalidPath));
    rows.push_back(&u);
  }
  // Rows with the same agent id keep their order in the document, so equal documents give equal
  // text. The order is by bytes: "a10" comes before "a2".
  std::ranges::stable_sort(rows, {}, [](const PersistedUsage* u) -> std::string_view { return u->agent_id; });

  std::string out;
  json::StringSink sink(out);
  json::Writer w(sink);
  w.begin_object();
  w.key("schemaVersion");
  w.u64(doc.schema_version);
  w.key("invalidations");
  w.begin_object();
  for (const auto& [agent, inv] : doc.invalidations) {
    key(w, agent);
    w.begin_object();
    w.key("count");
    w.u64(inv.count);
    w.key("at");
    w.i64(inv.at);
    w.end_object();
  }
  w.end_object();
  w.key("entries");
  w.begin_array();
  for (const PersistedUsage* u : rows) {
    w.begin_object();
    w.key("agentId");
    text(w, u->agent_id);
    w.key("path");
    w.string(u->path);
    w.key("cloneId");
    w.begin_object();
    w.key("birthNs");
    w.u64(u->clone_id.birth_ns);
    w.end_object();
    w.key("divergedBytes");
    w.u64(u->diverged_bytes);
    w.key("cacheBytes");
    w.u64(u->cache_bytes);
    w.key("computedAt");
    w.i64(u->computed_at);
    w.key("generation");
    w.u64(u->generation);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace disk
