/*
 * Converts a store document between its typed form, the bytes of the store file and a JSON value.
 * Reading parses the bytes into a JSON tree and then moves its members into the typed structs, one
 * reader for each record shape. Members no reader knows are kept in `extra` and written back after
 * the known ones, so they survive a read and a write. Two parallel sets of functions produce
 * output, one streaming text and one building JSON values, and both must list the same members in
 * the same order.
 */
#include "engine/store_core/codec.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <expected>
#include <utility>

#include "engine/store_core/file.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace store {

// Members not set here, such as the revision, keep their defaults.
StoreDoc StoreDoc::empty(std::string_view engine_id) {
  StoreDoc doc;
  doc.schema_version = 1;
  doc.engine_id = std::string(engine_id);
  return doc;
}

namespace threads {

// The host id stays unset, so it is written as null.
Owner Owner::owned(std::string_view engine_id) {
  Owner owner;
  owner.state = "owned";
  owner.engine_id = std::string(engine_id);
  return owner;
}

}  // namespace threads

namespace {

// The three words tell failures apart: "unreadable" means the file could not be opened or read,
// "unparsable" that its bytes did not parse as JSON, and "invalid" that the JSON has the wrong
// structure.
constexpr Refusal kUnparsable = "unparsable";
constexpr Refusal kInvalid = "invalid";
constexpr Refusal kUnreadable = "unreadable";

// Boost.JSON has its own string_view type; this converts it without copying, so the result lasts
// only as long as the JSON string.
std::string_view view(boost::json::string_view s) { return {s.data(), s.size()}; }

// ---- Reading ----------------------------------------------------------------
//
// Each reader takes its value over (members are moved out of it) and answers
// false on the first structural failure; the reason is never needed, since the
// whole file is then refused as "invalid".

bool read_text(json::Value& v, std::string& out) {
  if (!v.is_string()) return false;
  out.assign(v.get_string().data(), v.get_string().size());
  return true;
}

// Null reads as no value. Other types fail instead of being treated as absent, so 5 is refused.
bool read_text_or_null(json::Value& v, std::optional<std::string>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_string()) return false;
  out.emplace(v.get_string().data(), v.get_string().size());
  return true;
}

// Only integers: 1.0 and 1e3 are doubles and fail. Values read from text never
// hold a non-negative int64, but values built in memory may.
bool read_u64(const json::Value& v, std::uint64_t& out) {
  // Boost.JSON keeps signed and unsigned integers as different kinds, so both have to be tested. A
  // negative number such as -1 matches neither branch and fails.
  if (v.is_uint64()) {
    out = v.get_uint64();
    return true;
  }
  if (v.is_int64() && v.get_int64() >= 0) {
    out = static_cast<std::uint64_t>(v.get_int64());
    return true;
  }
  return false;
}

// Moves the value out of the member. The extra object keeps insertion order, so unknown members
// are written back in the sequence they had in the file.
void keep_extra(Extra& extra, boost::json::key_value_pair& member) {
  extra.emplace(member.key(), std::move(member.value()));
}

// A map of records: a JSON object whose every value reads as T.
template <class T, class Read>
bool read_map(json::Value& v, Map<T>& out, Read read) {
  if (!v.is_object()) return false;
  for (auto& member : v.get_object()) {
    // A new item for each member, so optional parts of one record cannot carry over into the next.
    T item;
    // Stops at the first bad item and leaves `out` partly filled, so a caller that gets false must
    // discard its target.
    if (!read(member.value(), item)) return false;
    // A file we wrote comes in key order, so the hint makes each insert constant time.
    out.insert_or_assign(out.end(), std::string(view(member.key())), std::move(item));
  }
  return true;
}

// Accepts any text, including an empty key. The rule against empty keys is enforced by
// Catalog::set_order on edits, not on reading.
bool read_order_key(json::Value& v, std::string& out) { return read_text(v, out); }

// Requires "hlc" but not "value", which keeps its default when it is absent. The stamp is taken as
// plain text; its form is not checked here.
bool read_stamped(json::Value& v, Stamped& out) {
  if (!v.is_object()) return false;
  bool have_hlc = false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    if (key == "value") {
      out.value = std::move(member.value());
    } else if (key == "hlc") {
      if (!read_text(member.value(), out.hlc)) return false;
      have_hlc = true;
    } else {
      keep_extra(out.extra, member);
    }
  }
  return have_hlc;
}

// Null means not deleted, while an object must hold a text "hlc". So {} is refused rather than
// read as a tombstone without a stamp.
bool read_tombstone_or_null(json::Value& v, std::optional<Tombstone>& out) {
  if (v.is_null()) {
    out.reset();
    return true;
  }
  if (!v.is_object()) return false;
  // Filled separately and moved to `out` at the end, so a failure never leaves a half-read
  // tombstone there, which would count as deleted.
  Tombstone tomb;
  bool have_hlc = false;
  for (auto& member : v.get_object()) {
    if (view(member.key()) == "hlc") {
      if (!read_text(member.value(), tomb.hlc)) return false;
      have_hlc = true;
    } else {
      keep_extra(tomb.extra, member);
    }
  }
  if (!have_hlc) return false;
  out = std::move(tomb);
  return true;
}

// Both known members are optional: {} reads as a live entry without fields.
bool read_entry(json::Value& v, Entry& out) {
  if (!v.is_object()) return false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    if (key == "fields") {
      if (!read_map(member.value(), out.fields, read_stamped)) return false;
    } else if (key == "deleted") {
      if (!read_tombstone_or_null(member.value(), out.deleted)) return false;
    } else {
      keep_extra(out.extra, member);
    }
  }
  return true;
}

// The same as read_entry with bindings added. A binding's key is not tested as an engine id here,
// unlike in Catalog::bind.
bool read_project(json::Value& v, ProjectEntry& out) {
  if (!v.is_object()) return false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    if (key == "fields") {
      if (!read_map(member.value(), out.fields, read_stamped)) return false;
    } else if (key == "bindings") {
      if (!read_map(member.value(), out.bindings, read_stamped)) return false;
    } else if (key == "deleted") {
      if (!read_tombstone_or_null(member.value(), out.deleted)) return false;
    } else {
      keep_extra(out.extra, member);
    }
  }
  return true;
}

bool read_settings(json::Value& v, Settings& out) {
  if (!v.is_object()) return false;
  for (auto& member : v.get_object()) {
    if (view(member.key()) == "fields") {
      if (!read_map(member.value(), out.fields, read_stamped)) return false;
    } else {
      keep_extra(out.extra, member);
    }
  }
  return true;
}

bool read_order(json::Value& v, Order& out) {
  if (!v.is_object()) return false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    // Picks the target list by name, so that the five lists share one read call. Null means the
    // name is not a known list.
    Map<std::string>* list = key == "projects"          ? &out.projects
                             : key == "threads"         ? &out.threads
                             : key == "tasks"           ? &out.tasks
                             : key == "hosts"           ? &out.hosts
                             : key == "browserProfiles" ? &out.browser_profiles
                                                        : nullptr;
    if (list == nullptr) {
      // An unknown list may hold any JSON, since it is kept without being looked into.
      keep_extra(out.extra, member);
    } else if (!read_map(member.value(), *list, read_order_key)) {
      return false;
    }
  }
  return true;
}

// Each known section may be absent and then stays empty.
bool read_catalog(json::Value& v, catalog::Catalog& out) {
  if (!v.is_object()) return false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    bool ok = true;
    if (key == "projects") {
      ok = read_map(member.value(), out.projects, read_project);
    } else if (key == "tasks") {
      ok = read_map(member.value(), out.tasks, read_entry);
    } else if (key == "hosts") {
      ok = read_map(member.value(), out.hosts, read_entry);
    } else if (key == "browserProfiles") {
      ok = read_map(member.value(), out.browser_profiles, read_entry);
    } else if (key == "settings") {
      ok = read_settings(member.value(), out.settings);
    } else if (key == "order") {
      ok = read_order(member.value(), out.order);
    } else {
      // "workspaceExtra" arrives here like any unknown member. Catalog::set and Catalog::stamps
      // look for it in `extra`, so giving it a typed member would mean changing them as well.
      keep_extra(out.extra, member);
    }
    if (!ok) return false;
  }
  return true;
}

// Only "state" is required, and any text is accepted for it. The engine and host ids may be null
// or missing, and both cases read as no value. Shared by read_thread and read_owner, so the two
// accept the same owners.
bool read_owner_into(json::Value& v, threads::Owner& out) {
  if (!v.is_object()) return false;
  bool have_state = false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    if (key == "state") {
      if (!read_text(member.value(), out.state)) return false;
      have_state = true;
    } else if (key == "engineId") {
      if (!read_text_or_null(member.value(), out.engine_id)) return false;
    } else if (key == "hostId") {
      if (!read_text_or_null(member.value(), out.host_id)) return false;
    } else {
      keep_extra(out.extra, member);
    }
  }
  return have_state;
}

// Needs "projectId" and "owner"; "record" and "updatedAt" may be missing and then keep their
// defaults.
bool read_thread(json::Value& v, ThreadEntry& out) {
  if (!v.is_object()) return false;
  bool have_project = false;
  bool have_owner = false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    if (key == "projectId") {
      if (!read_text(member.value(), out.project_id)) return false;
      have_project = true;
    } else if (key == "owner") {
      if (!read_owner_into(member.value(), out.owner)) return false;
      have_owner = true;
    } else if (key == "record") {
      // The record is taken over whole as raw JSON. Only its being an object is checked, none of
      // its members.
      if (!member.value().is_object()) return false;
      out.record = std::move(member.value().get_object());
    } else if (key == "updatedAt") {
      if (!read_u64(member.value(), out.updated_at)) return false;
    } else {
      keep_extra(out.extra, member);
    }
  }
  return have_project && have_owner;
}

// "schemaVersion" is the one required member. Its value is not compared with a limit, so a newer
// document still reads; apply_to_copy is what refuses to edit it.
bool read_doc(json::Value& v, StoreDoc& out) {
  if (!v.is_object()) return false;
  bool have_schema = false;
  for (auto& member : v.get_object()) {
    const std::string_view key = view(member.key());
    bool ok = true;
    if (key == "schemaVersion") {
      ok = read_u64(member.value(), out.schema_version);
      // Also set when the number did not read, which does no harm because the `ok` test below
      // returns false first.
      have_schema = true;
    } else if (key == "engineId") {
      ok = read_text(member.value(), out.engine_id);
    } else if (key == "revision") {
      ok = read_u64(member.value(), out.revision);
    } else if (key == "migratedFrom") {
      // Any JSON value is accepted and kept as it is.
      out.migrated_from = std::move(member.value());
    } else if (key == "catalog") {
      ok = read_catalog(member.value(), out.catalog);
    } else if (key == "threads") {
      ok = read_map(member.value(), out.threads, read_thread);
    } else {
      keep_extra(out.extra, member);
    }
    if (!ok) return false;
  }
  return have_schema;
}

// ---- Writing ----------------------------------------------------------------

using Writer = json::Writer<json::StringBufferSink>;

// Called last in each record, so unknown members end up behind the known ones even if the file had
// them earlier.
void write_extra(Writer& w, const Extra& extra) {
  for (const auto& member : extra) {
    w.key(view(member.key()));
    w.value(member.value());
  }
}

// Writes an explicit null rather than leaving the member out, because the key has already been
// written by the caller.
void write_text_or_null(Writer& w, const std::optional<std::string>& text) {
  if (text) {
    w.string(*text);
  } else {
    w.null();
  }
}

// Known members are written in a fixed sequence whatever order they were read in. A missing
// "value" comes out as null.
void write_stamped(Writer& w, const Stamped& s) {
  w.begin_object();
  w.key("value");
  w.value(s.value);
  w.key("hlc");
  w.string(s.hlc);
  write_extra(w, s.extra);
  w.end_object();
}

// The writer passed in must write exactly one value, since the key before it is already out. Items
// follow the map's own order, so equal documents give equal bytes.
template <class T, class Write>
void write_map(Writer& w, const Map<T>& map, Write write) {
  w.begin_object();
  for (const auto& [key, item] : map) {
    w.key(key);
    write(w, item);
  }
  w.end_object();
}

void write_order_key(Writer& w, const std::string& key) { w.string(key); }

// A live entry gets "deleted": null, which read_tombstone_or_null reads back as no tombstone.
void write_tombstone_or_null(Writer& w, const std::optional<Tombstone>& tomb) {
  if (!tomb) {
    w.null();
    return;
  }
  w.begin_object();
  w.key("hlc");
  w.string(tomb->hlc);
  write_extra(w, tomb->extra);
  w.end_object();
}

void write_entry(Writer& w, const Entry& e) {
  w.begin_object();
  w.key("fields");
  write_map(w, e.fields, write_stamped);
  w.key("deleted");
  write_tombstone_or_null(w, e.deleted);
  write_extra(w, e.extra);
  w.end_object();
}

void write_project(Writer& w, const ProjectEntry& p) {
  w.begin_object();
  w.key("fields");
  write_map(w, p.fields, write_stamped);
  w.key("bindings");
  write_map(w, p.bindings, write_stamped);
  w.key("deleted");
  write_tombstone_or_null(w, p.deleted);
  write_extra(w, p.extra);
  w.end_object();
}

void write_order(Writer& w, const Order& o) {
  w.begin_object();
  w.key("projects");
  write_map(w, o.projects, write_order_key);
  w.key("threads");
  write_map(w, o.threads, write_order_key);
  w.key("tasks");
  write_map(w, o.tasks, write_order_key);
  // These two lists appear only when they have entries, while the three above are written even
  // when empty. A reader sees a missing list as empty, so nothing is lost. order_value follows the
  // same rule.
  if (!o.hosts.empty()) {
    w.key("hosts");
    write_map(w, o.hosts, write_order_key);
  }
  if (!o.browser_profiles.empty()) {
    w.key("browserProfiles");
    write_map(w, o.browser_profiles, write_order_key);
  }
  write_extra(w, o.extra);
  w.end_object();
}

void write_catalog(Writer& w, const catalog::Catalog& c) {
  w.begin_object();
  w.key("projects");
  write_map(w, c.projects, write_project);
  w.key("tasks");
  write_map(w, c.tasks, write_entry);
  w.key("hosts");
  write_map(w, c.hosts, write_entry);
  w.key("browserProfiles");
  write_map(w, c.browser_profiles, write_entry);
  // The settings are a single record rather than a map of entries, so they are written in place,
  // with no id and no tombstone.
  w.key("settings");
  w.begin_object();
  w.key("fields");
  write_map(w, c.settings.fields, write_stamped);
  write_extra(w, c.settings.extra);
  w.end_object();
  w.key("order");
  write_order(w, c.order);
  write_extra(w, c.extra);
  w.end_object();
}

void write_owner(Writer& w, const threads::Owner& o) {
  w.begin_object();
  w.key("state");
  w.string(o.state);
  w.key("engineId");
  write_text_or_null(w, o.engine_id);
  w.key("hostId");
  write_text_or_null(w, o.host_id);
  write_extra(w, o.extra);
  w.end_object();
}

void write_thread(Writer& w, const ThreadEntry& t) {
  w.begin_object();
  w.key("projectId");
  w.string(t.project_id);
  w.key("owner");
  write_owner(w, t.owner);
  w.key("record");
  // The record is a bare json::Object, so it is written member by member in its own order.
  w.begin_object();
  for (const auto& member : t.record) {
    w.key(view(member.key()));
    w.value(member.value());
  }
  w.end_object();
  w.key("updatedAt");
  w.u64(t.updated_at);
  write_extra(w, t.extra);
  w.end_object();
}

// Has to match doc_to_value member for member. A member added here also needs a branch in
// read_doc, or it would come back in `extra`.
void write_doc(Writer& w, const StoreDoc& d) {
  w.begin_object();
  w.key("schemaVersion");
  w.u64(d.schema_version);
  w.key("engineId");
  w.string(d.engine_id);
  w.key("revision");
  w.u64(d.revision);
  w.key("migratedFrom");
  w.value(d.migrated_from);
  w.key("catalog");
  write_catalog(w, d.catalog);
  w.key("threads");
  write_map(w, d.threads, write_thread);
  write_extra(w, d.extra);
  w.end_object();
}

// The file's bytes; the lent buffer takes every byte, so this cannot fail.
std::string encode(const StoreDoc& doc, const hlc::Clock& clock) {
  // The sink writes into `out`, so the inner block ends the writer and the sink before the string
  // is returned.
  std::string out;
  {
    json::StringBufferSink sink(out, 256);
    Writer w(sink);
    w.begin_object();
    w.key("format");
    w.u64(1);
    // The clock's high mark stands beside the document, not inside it, and is null when there is
    // none.
    w.key("hlcHigh");
    write_text_or_null(w, hlc::high_text(clock));
    w.key("store");
    write_doc(w, doc);
    w.end_object();
  }
  return out;
}

// ---- The document as a JSON value ---------------------------------------------

json::Value text_value(std::string_view text) {
  return json::Value(boost::json::string_view(text.data(), text.size()));
}

json::Value text_or_null_value(const std::optional<std::string>& text) {
  return text ? text_value(*text) : json::Value(nullptr);
}

// Copies the members, since the document is const here. Boost.JSON's emplace does not overwrite,
// so a known member added earlier would win over an extra one of the same name.
void add_extra(json::Object& out, const Extra& extra) {
  for (const auto& member : extra) out.emplace(member.key(), member.value());
}

// The counterpart of write_map: `convert` gives one value for each item, and the object takes on
// the map's order.
template <class T, class Convert>
json::Value map_value(const Map<T>& map, Convert convert) {
  json::Object out;
  out.reserve(map.size());
  for (const auto& [key, item] : map) out.emplace(boost::json::string_view(key.data(), key.size()), convert(item));
  return out;
}

json::Value stamped_value(const Stamped& s) {
  json::Object out;
  out.reserve(2 + s.extra.size());
  out.emplace("value", s.value);
  out.emplace("hlc", text_value(s.hlc));
  add_extra(out, s.extra);
  return out;
}

json::Value order_key_value(const std::string& key) { return text_value(key); }

// The returned nullptr becomes a JSON null, so "deleted" is present for live entries too.
json::Value tombstone_value(const std::optional<Tombstone>& tomb) {
  if (!tomb) return nullptr;
  json::Object out;
  out.emplace("hlc", text_value(tomb->hlc));
  add_extra(out, tomb->extra);
  return out;
}

json::Value entry_value(const Entry& e) {
  json::Object out;
  out.emplace("fields", map_value(e.fields, stamped_value));
  out.emplace("deleted", tombstone_value(e.deleted));
  add_extra(out, e.extra);
  return out;
}

json::Value project_value(const ProjectEntry& p) {
  json::Object out;
  out.emplace("fields", map_value(p.fields, stamped_value));
  out.emplace("bindings", map_value(p.bindings, stamped_value));
  out.emplace("deleted", tombstone_value(p.deleted));
  add_extra(out, p.extra);
  return out;
}

json::Value order_value(const Order& o) {
  json::Object out;
  out.emplace("projects", map_value(o.projects, order_key_value));
  out.emplace("threads", map_value(o.threads, order_key_value));
  out.emplace("tasks", map_value(o.tasks, order_key_value));
  // Left out when empty, as in write_order, so both forms show the same members.
  if (!o.hosts.empty()) out.emplace("hosts", map_value(o.hosts, order_key_value));
  if (!o.browser_profiles.empty()) out.emplace("browserProfiles", map_value(o.browser_profiles, order_key_value));
  add_extra(out, o.extra);
  return out;
}

json::Value catalog_value(const catalog::Catalog& c) {
  // Built first because it is an object of its own inside the catalog; it is moved into place
  // below.
  json::Object settings;
  settings.emplace("fields", map_value(c.settings.fields, stamped_value));
  add_extra(settings, c.settings.extra);

  json::Object out;
  out.emplace("projects", map_value(c.projects, project_value));
  out.emplace("tasks", map_value(c.tasks, entry_value));
  out.emplace("hosts", map_value(c.hosts, entry_value));
  out.emplace("browserProfiles", map_value(c.browser_profiles, entry_value));
  out.emplace("settings", std::move(settings));
  out.emplace("order", order_value(c.order));
  add_extra(out, c.extra);
  return out;
}

json::Value owner_value(const threads::Owner& o) {
  json::Object out;
  out.emplace("state", text_value(o.state));
  out.emplace("engineId", text_or_null_value(o.engine_id));
  out.emplace("hostId", text_or_null_value(o.host_id));
  add_extra(out, o.extra);
  return out;
}

json::Value thread_value(const ThreadEntry& t) {
  json::Object out;
  out.emplace("projectId", text_value(t.project_id));
  out.emplace("owner", owner_value(t.owner));
  // Copied whole, so later changes to the returned value do not reach the document.
  out.emplace("record", t.record);
  out.emplace("updatedAt", t.updated_at);
  add_extra(out, t.extra);
  return out;
}

}  // namespace

// Works in two stages: the bytes become a JSON tree, then the tree becomes the typed document. A
// failure in the first gives "unparsable", one in the second "invalid".
std::expected<ParsedStore, Refusal> parse_store_file(std::string_view bytes) {
  // Declared outside the block so that it outlives the arena, which is needed only while parsing
  // and is gone before the typed reading starts.
  json::Value root;
  {
    json::Arena arena;
    auto buffered = json::read_document(bytes, arena);
    if (!buffered) return std::unexpected(kUnparsable);
    auto value = json::to_value(*buffered);
    if (!value) return std::unexpected(kUnparsable);
    root = std::move(*value);
  }
  if (!root.is_object()) return std::unexpected(kInvalid);
  json::Object& top = root.get_object();
  auto* store_member = top.if_contains("store");
  // Without "store" there is no document to read, so this is refused rather than treated as an
  // empty store.
  if (store_member == nullptr) return std::unexpected(kInvalid);

  ParsedStore parsed;
  // A partly filled document is dropped with `parsed` and never reaches the caller.
  if (!read_doc(*store_member, parsed.doc)) return std::unexpected(kInvalid);
  // More lenient than the document: a missing, null or non-string mark leaves hlc_high empty and
  // the file is still accepted.
  if (const auto* high = top.if_contains("hlcHigh"); high != nullptr && high->is_string())
    parsed.hlc_high.emplace(high->get_string().data(), high->get_string().size());
  return parsed;
}

std::optional<threads::Owner> read_owner(const json::Value& value) {
  // The readers move members out of their input, so the caller's const value is copied first.
  json::Value copy = value;
  threads::Owner owner;
  if (!read_owner_into(copy, owner)) return std::nullopt;
  return owner;
}

std::string encode_store_bytes(const StoreDoc& doc, const hlc::Clock& clock) { return encode(doc, clock); }

// Gives the document alone, without the "format" and "hlcHigh" members that surround it in the
// file.
json::Value doc_to_value(const StoreDoc& doc) {
  json::Object out;
  out.emplace("schemaVersion", doc.schema_version);
  out.emplace("engineId", text_value(doc.engine_id));
  out.emplace("revision", doc.revision);
  out.emplace("migratedFrom", doc.migrated_from);
  out.emplace("catalog", catalog_value(doc.catalog));
  out.emplace("threads", map_value(doc.threads, thread_value));
  add_extra(out, doc.extra);
  return out;
}

kit::IoResult<> encode_store_file(const std::filesystem::path& store_dir, const std::filesystem::path& file,
                                  const StoreDoc& doc, const hlc::Clock& clock) {
  // The bytes are complete before write_atomic is called, so encoding never runs while the file is
  // being written.
  return write_atomic(store_dir, file, encode(doc, clock));
}

// Reads the whole file into memory before parsing it. Besides the document and the clock mark, it
// returns the number of bytes read.
std::expected<ReadStore, Refusal> read_store_file(const std::filesystem::path& file) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started while the file is
  // open.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(kUnreadable);
  std::string bytes;
  struct stat st {};
  // The size only serves to reserve memory. If fstat fails or the file has changed size, the loop
  // still reads up to the real end.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) bytes.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  bool failed = false;
  for (;;) {
    // One call may return less than the buffer holds, so only 0 means the end. A 100000-byte file
    // may come as 65536 bytes, then 34464, then 0. A call interrupted by a signal (EINTR) is
    // simply repeated.
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      // Recorded instead of returned at once, so that the descriptor is closed on this path too.
      failed = true;
      break;
    }
  }
  ::close(fd);
  // Bytes read before the failure are thrown away, so a cut-off file is reported as "unreadable"
  // and not as "unparsable".
  if (failed) return std::unexpected(kUnreadable);

  auto parsed = parse_store_file(bytes);
  if (!parsed) return std::unexpected(parsed.error());
  // The size counts what was actually read, not what fstat reported.
  return ReadStore{std::move(parsed->doc), std::move(parsed->hlc_high), bytes.size()};
}

}  // namespace store
