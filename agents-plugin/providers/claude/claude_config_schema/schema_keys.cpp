/*
 * Converts configuration keys between records and the JSON of the cache file. Reading parses the
 * text into a tree, matches members against the field tables and copies them into records; the
 * first failure leaves through VANTORY_TRY and no partial list is returned. Writing streams the
 * same members in table order, so the two directions must change together.
 */
#include "agents-plugin/providers/claude/claude_config_schema/schema_keys.hpp"

#include <fmt/format.h>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace claude_config_schema {
namespace {

using json::Field;
using json::Presence;

constexpr std::string_view kKeyRecord = "struct SchemaKey";
// Both the index numbers in read_key and the positional array form follow this order, so a member
// moved here must move there too.
constexpr Field kKeyFields[] = {
    {"key", Presence::required},     {"options", Presence::optional}, {"label", Presence::optional},
    {"storage", Presence::optional}, {"default", Presence::optional},
};
constexpr Field kCacheFields[] = {{"fingerprint", Presence::required}, {"keys", Presence::required}};

// An element `["k"]` stops at the length check, while `["k",null]` goes on and leaves label,
// storage and default absent.
json::Result<SchemaKey> read_key(const json::Buffered& v) {
  // The positional form must reach "options"; the later members may be left off.
  if (v.kind() == json::Kind::array && v.items().size() < 2)
    return json::fail(fmt::format("invalid length {}, expected {} with {} elements", v.items().size(), kKeyRecord,
                                  std::size(kKeyFields)));
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(v, kKeyRecord, kKeyFields));
  SchemaKey k;
  VANTORY_TRY(k.key, f.required(0, json::to_string));
  VANTORY_TRY(k.options, f.optional(1, json::to_string_list));
  VANTORY_TRY(k.label, f.optional(2, json::to_string));
  VANTORY_TRY(k.storage, f.optional(3, json::to_string_list));
  VANTORY_TRY(k.default_value, f.optional(4, json::to_string));
  return k;
}

// Probe output is outside text; the cache must stay readable.
std::string valid(std::string_view s) { return kit::valid_utf8(s) ? std::string(s) : kit::lossy_utf8(s); }

template <class W>
void write_text(W& w, const std::optional<std::string>& s) {
  if (s) w.string(valid(*s));
  else w.null();
}

// No list becomes null and an empty list becomes [], which the reader keeps apart, so the
// difference survives a round trip.
template <class W>
void write_list(W& w, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    w.null();
    return;
  }
  w.begin_array();
  for (const std::string& s : *list) w.string(valid(s));
  w.end_array();
}

}  // namespace

json::Result<std::vector<SchemaKey>> read_schema_keys(const json::Buffered& keys) {
  if (keys.kind() != json::Kind::array) return std::unexpected(json::wrong_type(keys, "a sequence"));
  std::vector<SchemaKey> out;
  out.reserve(keys.items().size());
  for (const json::Buffered& item : keys.items()) {
    // A fresh record for each element, so that no member carries over from the one before.
    SchemaKey k;
    VANTORY_TRY(k, read_key(item));
    out.push_back(std::move(k));
  }
  return out;
}

json::Result<SchemaCache> read_cache(std::string_view text) {
  // Declared before doc, so it is destroyed after it. The returned cache holds its own strings and
  // needs neither.
  json::Arena arena;
  json::Buffered doc;
  VANTORY_TRY(doc, json::read_document(text, arena));
  json::Fields f;
  VANTORY_TRY(f, json::Fields::match(doc, "struct SchemaCache", kCacheFields));
  SchemaCache cache;
  VANTORY_TRY(cache.fingerprint, f.required(0, json::to_string));
  VANTORY_TRY(cache.keys, f.required(1, read_schema_keys));
  return cache;
}

std::string write_cache(const SchemaCache& cache) {
  std::string out;
  json::StringSink sink(out);
  json::PrettyWriter w(sink);
  w.begin_object();
  w.key("fingerprint");
  w.string(valid(cache.fingerprint));
  w.key("keys");
  w.begin_array();
  for (const SchemaKey& k : cache.keys) {
    w.begin_object();
    w.key("key");
    w.string(valid(k.key));
    w.key("options");
    write_list(w, k.options);
    w.key("label");
    write_text(w, k.label);
    w.key("storage");
    write_list(w, k.storage);
    w.key("default");
    write_text(w, k.default_value);
    w.end_object();
  }
  w.end_array();
  w.end_object();
  return out;
}

}  // namespace claude_config_schema
