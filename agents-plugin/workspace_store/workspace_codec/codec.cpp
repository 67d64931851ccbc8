/*
 * Turns the text of the workspace file into records and records back into text. Decoding parses a
 * document, checks the version on its root and reads the records; if a spelling may have been
 * lost, the records are written out as a second document, the two are compared to mark the losses,
 * and the marked document is read again. Encoding prints straight from the records unless they
 * hold a "_preserved" key; then it builds a document and puts the spellings back before printing.
 * Marking and restoring are inverse steps that share this key and the word "unknown", so a change
 * to one needs the same change in the other.
 */
#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"

#include <limits>

#include <boost/json/monotonic_resource.hpp>
#include <fmt/format.h>

#include "agents-plugin/workspace_store/workspace/emit.hpp"
#include "agents-plugin/workspace_store/workspace/read.hpp"
#include "agents-plugin/workspace_store/workspace/value_builder.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace workspace_codec {
namespace {

constexpr std::string_view kPreserved = "_preserved";

std::unexpected<DecodeError> unparseable(std::string message) {
  return std::unexpected(DecodeError{Unparseable{std::move(message)}});
}

std::string_view view(const json::String& s) { return {s.data(), s.size()}; }

// The document of `text`, in `storage`, or the reader's message with the
// line and column of the fault.
std::expected<json::Value, std::string> parse(std::string_view text, boost::json::storage_ptr storage) {
  json::Arena arena;
  json::Reader reader(text, arena);
  json::Value doc(std::move(storage));
  auto value = reader.read_value_into(doc, 0);
  std::size_t offset = reader.error_offset();
  std::string message;
  if (value) {
    // Reading stops after one value, so for `{} x` it succeeds and the rest is found here: the
    // offset moves to 3, reported as column 4. Only whitespace may follow.
    reader.skip_ws();
    if (reader.at_end()) return doc;
    offset = reader.offset();
    message = "trailing characters after the value, expected the end of input";
  } else {
    message = value.error().description;
  }
  // Clamped so that the scan below stays inside the text wherever the offset lies.
  const std::size_t end = std::min(offset, text.size());
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  return std::unexpected(fmt::format("{} at line {} column {}", message, line, end - line_start + 1));
}

// The schema rule on the root: none when the document is no object or has
// no "schemaVersion", else the version or the unparseable error.
std::expected<std::optional<std::uint32_t>, DecodeError> schema_of(const json::Value& doc) {
  const json::Object* root = doc.if_object();
  // No error here: what to make of a root that is no object is left to the record reader.
  if (root == nullptr) return std::nullopt;
  const json::Value* v = root->if_contains("schemaVersion");
  if (v == nullptr) return std::nullopt;
  // The number may be stored unsigned or signed, so both kinds are tested. 4294967295 passes;
  // 4294967296, -1, 1.5 and "1" fall through to the error.
  if (v->is_uint64() && v->get_uint64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get_uint64());
  if (v->is_int64() && v->get_int64() >= 0 && v->get_int64() <= std::numeric_limits<std::uint32_t>::max())
    return static_cast<std::uint32_t>(v->get_int64());
  return unparseable("schemaVersion is not a non-negative integer");
}

bool holds_preserved(const workspace::Extra& extra) {
  for (const auto& [k, v] : extra)
    if (k == kPreserved || workspace::detail::holds_preserved(v)) return true;
  return false;
}

// True when a "_preserved" key stands anywhere in the records' kept values:
// then the file form must be built as a document and restored.
bool holds_preserved(const workspace::Workspace& ws) {
  auto tasks = [](const std::vector<workspace::Task>& list) {
    for (const workspace::Task& t : list) {
      if (holds_preserved(t.extra)) return true;
      for (const workspace::Attachment& a : t.attachments)
        if (holds_preserved(a.extra)) return true;
    }
    return false;
  };
  // A record type that gains kept values must be added to this search. If it is missed, encode()
  // takes the direct path and a "_preserved" key in it reaches the file with its spelling not put
  // back.
  if (holds_preserved(ws.extra) || holds_preserved(ws.settings.extra) || tasks(ws.tasks)) return true;
  for (const auto& p : ws.projects) {
    if (holds_preserved(p.extra) || tasks(p.tasks)) return true;
    if (p.identity && holds_preserved(p.identity->extra)) return true;
    for (const auto& a : p.agents)
      if (holds_preserved(a.extra)) return true;
  }
  for (const auto& h : ws.hosts)
    if (holds_preserved(h.extra)) return true;
  for (const auto& b : ws.browser_profiles)
    if (holds_preserved(b.extra)) return true;
  // Keys of the maps and baselines are written as they stand, "_preserved" too.
  if (ws.settings.default_models.contains(kPreserved) || ws.settings.default_efforts.contains(kPreserved)) return true;
  for (const auto& p : ws.projects)
    for (const auto& a : p.agents)
      if (a.baseline_fingerprint.contains(kPreserved)) return true;
  return false;
}

// About the size of the file text, so the text is not copied as it grows.
std::size_t estimated_size(const workspace::Workspace& ws) {
  // Two hosts and ten tasks without projects give 4096 + 1800 + 4000 = 9896 bytes.
  std::size_t n = 4096 + 900 * ws.hosts.size() + 400 * ws.tasks.size();
  for (const auto& p : ws.projects) {
    n += 1024 + 400 * p.tasks.size();
    for (const auto& a : p.agents) n += 1200 + 80 * a.baseline_fingerprint.size() + 128 * a.extra.size();
  }
  return n;
}

// The first decode with its marking facts.
std::expected<workspace::Workspace, DecodeError> decode_marking(json::Value& doc) {
  workspace::detail::ReadContext ctx;
  auto first = workspace::detail::read_workspace(doc, ctx);
  if (!first) return unparseable(std::move(first).error());
  // Marking changes nothing unless a spelling was lost or a "_preserved" key
  // stands somewhere: skip the rebuild.
  if (!ctx.lost_spelling && !ctx.saw_preserved) return std::move(*first);
  // The rebuilt form holds "unknown" wherever the reader could not name a value, while `doc` still
  // has the original spelling; their difference is what gets marked.
  auto rebuilt = first->to_value();
  // When the file form cannot be rebuilt the first decode stands.
  if (!rebuilt) return std::move(*first);
  // False means `doc` is as it was at the first read, so reading it again would gain nothing.
  if (!mark_preserved(doc, *rebuilt)) return std::move(*first);
  workspace::detail::ReadContext again;
  // `doc` now carries the new "_preserved" members, and this read takes them into the records. One
  // pass is enough, so the flags of `again` are not looked at.
  auto second = workspace::detail::read_workspace(doc, again);
  if (!second) return unparseable(std::move(second).error());
  return std::move(*second);
}

}  // namespace

std::string DecodeError::to_string() const {
  if (const auto* u = std::get_if<Unparseable>(&kind)) return fmt::format("unparseable workspace: {}", u->message);
  const auto& n = std::get<NewerSchema>(kind);
  return fmt::format("workspace schema {} is newer than this app reads ({})", n.found, n.readable);
}

// The context's flags are dropped, so a spelling read as "unknown" is lost for good. Use
// decode_preserving() for records that will be written back.
std::expected<workspace::Workspace, std::string> decode_value(json::Value document) {
  workspace::detail::ReadContext ctx;
  return workspace::detail::read_workspace(document, ctx);
}

// The document is taken by value because marking changes it in place. The version rule of decode()
// is not applied here.
std::expected<workspace::Workspace, DecodeError> decode_preserving(json::Value document) {
  return decode_marking(document);
}

std::expected<workspace::Workspace, DecodeError> decode(std::string_view text) {
  // The document lives only while the records are read; one block holds it.
  boost::json::monotonic_resource resource;
  // `resource` is declared before `doc` and so outlives it. Both end with this call, so the
  // returned records must not point into the document.
  auto doc = parse(text, boost::json::storage_ptr(&resource));
  if (!doc) return unparseable(std::move(doc).error());
  auto version = schema_of(*doc);
  if (!version) return std::unexpected(std::move(version).error());
  // With 2 readable, version 3 always ends in an error, even when its records decode; version 2 or
  // a missing version goes on to the normal path.
  if (version->has_value() && **version > kReadableSchema) {
    // `partial` stays null when the records cannot be read, so users of the error must test it.
    NewerSchema newer{**version, kReadableSchema, nullptr};
    auto records = decode_marking(*doc);
    if (records) newer.partial = std::make_shared<workspace::Workspace>(std::move(*records));
    return std::unexpected(DecodeError{std::move(newer)});
  }
  return decode_marking(*doc);
}

bool mark_preserved(json::Value& document, const json::Value& rebuilt) {
  if (json::Array* list = document.if_array()) {
    const json::Array* other = rebuilt.if_array();
    if (other == nullptr) return false;
    bool changed = false;
    const std::size_t n = std::min(list->size(), other->size());
    // The call stands left of `||` so that it runs for each element; the other way round, the walk
    // would stop at the first change.
    for (std::size_t i = 0; i < n; ++i) changed = mark_preserved((*list)[i], (*other)[i]) || changed;
    return changed;
  }
  json::Object* object = document.if_object();
  const json::Object* other = rebuilt.if_object();
  if (object == nullptr || other == nullptr) return false;
  // boost's erase moves the last member into the erased place.
  bool changed = object->erase(kPreserved) > 0;
  for (auto& m : *object) {
    const std::string_view k(m.key().data(), m.key().size());
    const json::Value* counterpart = other->if_contains(m.key());
    // A project read from "todos" is rebuilt under "tasks".
    if (counterpart == nullptr && k == "todos") counterpart = other->if_contains("tasks");
    if (counterpart != nullptr) changed = mark_preserved(m.value(), *counterpart) || changed;
  }
  // Losses of this object itself are gathered here. With {"kind":"turbo"} in the document and
  // {"kind":"unknown"} rebuilt, `kept` becomes {"kind":"turbo"}. A member that is missing, is no
  // string or says "unknown" itself lost nothing and is passed over.
  json::Object kept;
  for (const auto& m : *other) {
    if (m.key() == kPreserved) continue;
    const json::String* s = m.value().if_string();
    if (s == nullptr || view(*s) != "unknown") continue;
    const json::Value* found = object->if_contains(m.key());
    if (found == nullptr || !found->is_string() || view(found->get_string()) == "unknown") continue;
    kept.emplace(m.key(), found->get_string());
  }
  if (!kept.empty()) {
    object->emplace(kPreserved, std::move(kept));
    changed = true;
  }
  return changed;
}

void restore_preserved(json::Value& v) {
  if (json::Array* list = v.if_array()) {
    for (json::Value& item : *list) restore_preserved(item);
    return;
  }
  json::Object* object = v.if_object();
  if (object == nullptr) return;
  if (auto it = object->find(kPreserved); it != object->end()) {
    // Moved out before the erase, which destroys the member and ends the use of `it`.
    json::Value kept = std::move(it->value());
    object->erase(it);
    if (const json::Object* spellings = kept.if_object()) {
      for (const auto& m : *spellings) {
        if (!m.value().is_string()) continue;
        json::Value* current = object->if_contains(m.key());
        // Only a value that is still "unknown" gets its spelling back. If the record was given a
        // known value since, that value wins and the kept spelling is dropped.
        if (current != nullptr && current->is_string() && view(current->get_string()) == "unknown")
          *current = m.value();
      }
    }
  }
  // Runs after the erase, so the kept spellings are not walked and the members do not move during
  // the loop.
  for (auto& m : *object) restore_preserved(m.value());
}

std::size_t count_preserved(const json::Value& v) {
  std::size_t n = 0;
  if (const json::Array* list = v.if_array()) {
    for (const json::Value& item : *list) n += count_preserved(item);
  } else if (const json::Object* object = v.if_object()) {
    for (const auto& m : *object) {
      // {"_preserved":{"a":"x","b":"y"}} counts 2: the strings inside add nothing when the walk
      // goes on into them. A "_preserved" that is no object counts none itself.
      if (m.key() == kPreserved && m.value().is_object()) n += m.value().get_object().size();
      n += count_preserved(m.value());
    }
  }
  return n;
}

std::expected<std::string, std::string> encode(const workspace::Workspace& ws) {
  // The form only points at the set inside `ws`; null stands for no decayed modes.
  const workspace::emit::Form form{ws.permission_decay.decayed.empty() ? nullptr : &ws.permission_decay.decayed};
  std::string out;
  if (!holds_preserved(ws)) {
    // Nothing to restore: print straight from the records.
    json::StringBufferSink sink(out, estimated_size(ws));
    json::PrettyWriter<json::StringBufferSink> w(sink);
    auto r = workspace::emit::workspace(w, ws, kWrittenSchema, form);
    if (!r) return std::unexpected(fmt::format("serialize workspace: {}", r.error()));
    sink.finish();
    return out;
  }
  // The slower path: same emitter, version and form as above, but into a document that can be
  // changed before printing. The two paths must keep the same text layout.
  workspace::ValueBuilder builder;
  auto r = workspace::emit::workspace(builder, ws, kWrittenSchema, form);
  if (!r) return std::unexpected(fmt::format("serialize workspace: {}", r.error()));
  json::Value doc = builder.take();
  restore_preserved(doc);
  if (json::Object* root = doc.if_object()) (*root)["schemaVersion"] = kWrittenSchema;
  return json::pretty(doc);
}

std::optional<std::uint32_t> peek_schema_version(std::string_view text) {
  json::Arena arena;
  json::Reader reader(text, arena);
  if (!reader.consume('{')) return std::nullopt;
  std::optional<std::uint64_t> version;
  bool bad = false;
  // The empty object is handled apart because the loop expects a key at each turn, also after a
  // comma.
  if (!reader.consume('}')) {
    for (;;) {
      auto key = reader.read_string();
      if (!key || !reader.consume(':')) return std::nullopt;
      // Only members of the root are compared; a "schemaVersion" deeper down is passed over inside
      // skip_value().
      if (*key == "schemaVersion") {
        auto v = reader.read_value(1);
        if (!v) return std::nullopt;
        // The last of repeated members counts, as in the document.
        bad = v->kind() != json::Kind::uint || v->as_uint() > std::numeric_limits<std::uint32_t>::max();
        // `bad` is set anew each time, so "x" followed by 2 gives 2, while 2 followed by "x" gives
        // none.
        version = bad ? std::nullopt : std::optional<std::uint64_t>(v->as_uint());
      } else if (!reader.skip_value()) {
        return std::nullopt;
      }
      if (reader.consume(',')) continue;
      if (reader.consume('}')) break;
      return std::nullopt;
    }
  }
  reader.skip_ws();
  if (!reader.at_end() || bad) return std::nullopt;
  // An empty `version` at this point means the key was never met, since `bad` has already
  // returned; the range test above keeps the cast exact.
  return static_cast<std::uint32_t>(version.value_or(0));
}

}  // namespace workspace_codec
