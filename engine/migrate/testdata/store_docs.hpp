// Store documents for the export and merge tests, written compactly: the
// builder takes the parts of a "store" object that a test cares about and
// fills in the rest as an empty store of the engine has it.
//
// In a fixture, "fields" and "bindings" (and the settings' "fields") map names
// to plain values, which the builder stamps with "h"; entries get
// "deleted":null, threads an owner owned by the engine and "updatedAt":0
// unless given; "@E" stands for the engine id, "@O" for another engine's id.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "engine/store_core/codec.hpp"
#include "engine/store_core/doc.hpp"
#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"

namespace store::test_docs {

inline constexpr std::string_view kEngine = "0123abcd-0000-4000-8000-00000000beef";
inline constexpr std::string_view kOther = "99999999-0000-4000-8000-000000000001";

inline std::string with_ids(std::string_view text) {
  std::string out(text);
  for (const auto& [from, to] : {std::pair{std::string_view("@E"), kEngine}, std::pair{std::string_view("@O"), kOther}}) {
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  }
  return out;
}

inline json::Value parse_json(std::string_view text) {
  json::Arena arena;
  auto buffered = json::read_document(text, arena);
  EXPECT_TRUE(buffered.has_value()) << text;
  if (!buffered) return nullptr;
  auto value = json::to_value(*buffered);
  return value ? std::move(*value) : json::Value();
}

inline std::string compact_text(const json::Value& v) {
  std::string out;
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  w.value(v);
  return out;
}

// The compact text of a JSON text, with "@E" and "@O" replaced.
inline std::string compact_json(std::string_view text) { return compact_text(parse_json(with_ids(text))); }

inline void stamp_all(json::Value* map) {
  if (map == nullptr || !map->is_object()) return;
  for (auto& m : map->get_object()) {
    json::Object stamped;
    stamped.emplace("value", std::move(m.value()));
    stamped.emplace("hlc", "h");
    m.value() = std::move(stamped);
  }
}

inline void merge_into(json::Object& base, const json::Object& parts) {
  for (const auto& m : parts) {
    json::Value* have = base.if_contains(m.key());
    if (have != nullptr && have->is_object() && m.value().is_object()) {
      merge_into(have->get_object(), m.value().get_object());
    } else {
      base.insert_or_assign(m.key(), m.value());
    }
  }
}

inline void fill_entries(json::Value* list, bool bindings) {
  if (list == nullptr) return;
  for (auto& m : list->get_object()) {
    json::Object& entry = m.value().get_object();
    if (!entry.contains("fields")) entry.emplace("fields", json::Object());
    stamp_all(entry.if_contains("fields"));
    if (bindings) {
      if (!entry.contains("bindings")) entry.emplace("bindings", json::Object());
      stamp_all(entry.if_contains("bindings"));
    }
    if (!entry.contains("deleted")) entry.emplace("deleted", nullptr);
  }
}

// The document of a "store" object given in part.
inline StoreDoc doc_of(std::string_view parts) {
  json::Value store = doc_to_value(StoreDoc::empty(kEngine));
  json::Value given = parse_json(with_ids(parts));
  if (!given.is_object()) return StoreDoc::empty(kEngine);
  if (json::Value* cat = given.get_object().if_contains("catalog")) {
    fill_entries(cat->get_object().if_contains("projects"), true);
    for (const char* kind : {"tasks", "hosts", "browserProfiles"}) fill_entries(cat->get_object().if_contains(kind), false);
    if (json::Value* settings = cat->get_object().if_contains("settings")) stamp_all(settings->get_object().if_contains("fields"));
  }
  if (json::Value* threads = given.get_object().if_contains("threads")) {
    for (auto& m : threads->get_object()) {
      json::Object& thread = m.value().get_object();
      if (!thread.contains("owner")) {
        thread.emplace("owner", parse_json(with_ids(R"({"state":"owned","engineId":"@E","hostId":null})")));
      }
      if (!thread.contains("record")) thread.emplace("record", json::Object{{"id", m.key()}});
      if (!thread.contains("updatedAt")) thread.emplace("updatedAt", 0);
    }
  }
  merge_into(store.get_object(), given.get_object());
  json::Object file;
  file.emplace("format", 1);
  file.emplace("hlcHigh", nullptr);
  file.emplace("store", std::move(store));
  auto parsed = parse_store_file(compact_text(file));
  EXPECT_TRUE(parsed.has_value()) << parts;
  return parsed ? std::move(parsed->doc) : StoreDoc::empty(kEngine);
}

}  // namespace store::test_docs
