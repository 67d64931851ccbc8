/*
 * Turns the text Codex prints into the rows a model picker shows, and caches them. The lines of an
 * exchange become ProbeRows in find_rpc_result, catalog_rows folds those into one row per family
 * or plain id, and rows_json writes the result out. Catalog holds the only shared state, behind
 * its mutex. An unusable model is dropped by itself, while an answer without a data list fails as
 * a whole.
 */
#include "agents-plugin/providers/codex/codex_models/catalog.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include <charconv>
#include <cstdint>
#include <unordered_map>

namespace codex_models {

namespace {

namespace bj = boost::json;

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (const char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The pieces of `s` between the separator `sep`, empty ones included.
std::vector<std::string_view> split(std::string_view s, char sep) {
  // A string with n separators gives n + 1 pieces, so the result is never empty, even for an empty
  // `s`. The pieces borrow from `s`.
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

bool is_id_two(const bj::object& o) {
  const bj::value* id = o.if_contains("id");
  if (id == nullptr) return false;
  // Boost.JSON parses 2 as an int64 and 2.0 as a double, so testing the stored kind refuses 2.0
  // without any conversion.
  if (id->is_int64()) return id->get_int64() == 2;
  if (id->is_uint64()) return id->get_uint64() == 2;
  return false;
}

std::optional<ProbeRow> probe_row(const bj::value& element) {
  const bj::object* o = element.if_object();
  if (o == nullptr) return std::nullopt;
  const bj::value* id = o->if_contains("model");
  // "id" is used only when "model" is absent: a "model" that is not text drops the element even if
  // its "id" is usable.
  if (id == nullptr) id = o->if_contains("id");
  if (id == nullptr || !id->is_string()) return std::nullopt;
  ProbeRow row;
  row.id = std::string(id->get_string());
  if (const bj::value* list = o->if_contains("supportedReasoningEfforts"); list != nullptr && list->is_array()) {
    for (const bj::value& entry : list->get_array()) {
      if (entry.is_string()) {
        row.efforts.emplace_back(entry.get_string());
      } else if (const bj::object* e = entry.if_object()) {
        const bj::value* effort = e->if_contains("reasoningEffort");
        if (effort != nullptr && effort->is_string()) row.efforts.emplace_back(effort->get_string());
      }
    }
  }
  if (const bj::value* hidden = o->if_contains("hidden"); hidden != nullptr && hidden->is_bool()) {
    row.hidden = hidden->get_bool();
  }
  if (const bj::value* d = o->if_contains("defaultReasoningEffort"); d != nullptr && d->is_string()) {
    row.default_effort = std::string(d->get_string());
  }
  return row;
}

// "gpt-<v>(-<v>)*-<family>": the family and the version vector; none when the
// id is no family model.
struct Family {
  // Borrows from the id given to family_of, so it must not outlive that string.
  std::string_view name;
  std::vector<std::uint64_t> version;
};

// Splits what follows "gpt-" at "-": the last piece is the family, and each piece before it is
// split again at "." into numbers. "gpt-6.1-sol" and "gpt-6-1-sol" both give "sol" with {6, 1}.
// "gpt-6" has only one piece and "gpt-6-sol-mini" has "sol" where a number must be, so neither is
// a family model.
std::optional<Family> family_of(std::string_view id) {
  constexpr std::string_view kPrefix = "gpt-";
  if (!id.starts_with(kPrefix)) return std::nullopt;
  const std::vector<std::string_view> pieces = split(id.substr(kPrefix.size()), '-');
  if (pieces.size() < 2) return std::nullopt;
  Family f;
  f.name = pieces.back();
  if (f.name.empty()) return std::nullopt;
  for (const char c : f.name) {
    if (c < 'a' || c > 'z') return std::nullopt;
  }
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i) {
    for (const std::string_view number : split(pieces[i], '.')) {
      if (!all_digits(number)) return std::nullopt;
      std::uint64_t n = 0;
      const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), n);
      // A number too large for 64 bits makes the id a plain one instead of wrapping to a small
      // version.
      if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;  // overflow
      f.version.push_back(n);
    }
  }
  if (f.version.empty()) return std::nullopt;
  return f;
}

// Element by element; a vector greater than its own prefix.
bool greater(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    // The first difference decides, by number and not by text: {6, 10} beats {6, 9}.
    if (a[i] != b[i]) return a[i] > b[i];
  }
  return a.size() > b.size();
}

bj::value text_or_null(const std::optional<std::string>& text) {
  if (text) return bj::value(*text);
  return bj::value(nullptr);
}

}  // namespace

std::string_view reason_word(Failure failure) {
  switch (failure) {
    case Failure::NotInstalled:
      return "notInstalled";
    case Failure::Unreachable:
      return "unreachable";
    case Failure::SpawnFailed:
      return "spawnFailed";
    case Failure::Timeout:
      return "timeout";
    case Failure::Protocol:
      return "protocol";
    case Failure::Rpc:
      return "rpc";
  }
  return "protocol";
}

std::string parse_version(std::string_view output) {
  std::string_view last;
  std::size_t i = 0;
  while (i < output.size()) {
    while (i < output.size() && is_space(output[i])) ++i;
    const std::size_t start = i;
    while (i < output.size() && !is_space(output[i])) ++i;
    if (i > start) last = output.substr(start, i - start);
  }
  const std::vector<std::string_view> parts = split(last, '.');
  // Blank output leaves `last` empty, which splits into one piece and ends here too. "codex
  // 0.169.0" gives "0.169.0", while "0.169.0-beta" fails below on its piece "0-beta".
  if (parts.size() != 3) return std::string(kUnparsed);
  for (const std::string_view part : parts) {
    if (!all_digits(part)) return std::string(kUnparsed);
  }
  return std::string(last);
}

bool answers_request_two(std::string_view line) {
  boost::system::error_code ec;
  const bj::value v = bj::parse(line, ec);
  return !ec && v.is_object() && is_id_two(v.get_object());
}

std::expected<std::vector<ProbeRow>, Failure> find_rpc_result(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    boost::system::error_code ec;
    bj::value v = bj::parse(line, ec);
    if (ec || !v.is_object()) continue;
    const bj::object& o = v.get_object();
    if (!is_id_two(o)) continue;
    if (o.contains("error")) return std::unexpected(Failure::Rpc);
    const bj::value* result = o.if_contains("result");
    const bj::object* r = result != nullptr ? result->if_object() : nullptr;
    const bj::value* data = r != nullptr ? r->if_contains("data") : nullptr;
    // An empty list passes this test and gives an empty result, not a failure.
    if (data == nullptr || !data->is_array()) return std::unexpected(Failure::Protocol);
    std::vector<ProbeRow> rows;
    for (const bj::value& element : data->get_array()) {
      if (auto row = probe_row(element)) rows.push_back(std::move(*row));
    }
    return rows;
  }
  return std::unexpected(Failure::Protocol);
}

std::vector<CatalogRow> catalog_rows(const std::vector<ProbeRow>& probe) {
  struct Entry {
    std::string key;
    bool family = false;
    std::vector<std::uint64_t> version;
    const ProbeRow* row = nullptr;
  };
  std::vector<Entry> entries;
  std::unordered_map<std::string, std::size_t> index;  // key -> entries position
  for (const ProbeRow& row : probe) {
    if (row.hidden) continue;
    if (std::optional<Family> f = family_of(row.id)) {
      const std::string key(f->name);
      const auto it = index.find(key);
      if (it == index.end()) {
        // The size before push_back is the new entry's position. A position stays valid when the
        // vector reallocates; a pointer to the entry would not.
        index.emplace(key, entries.size());
        entries.push_back(Entry{key, true, std::move(f->version), &row});
      } else if (Entry& e = entries[it->second]; e.family && greater(f->version, e.version)) {
        // Only the version and the row change, so the family stays where it first appeared. Given
        // "gpt-6-sol", "gpt-6.1-sol" and "gpt-5.9-sol", the entry goes from {6} to {6, 1} and
        // stays there. If a plain id took the key first, `family` is false and the family model is
        // dropped.
        e.version = std::move(f->version);
        e.row = &row;
      }
      continue;
    }
    // A repeated plain id, or one equal to a family name already seen, adds no row: the first
    // holder keeps the key.
    if (index.contains(row.id)) continue;
    index.emplace(row.id, entries.size());
    entries.push_back(Entry{row.id, false, {}, &row});
  }
  std::vector<CatalogRow> out;
  out.reserve(entries.size());
  for (const Entry& e : entries) {
    CatalogRow row;
    row.value = e.key;
    row.label = e.key;
    if (e.family) {
      // family_of lets through only non-empty names of a to z, so the first character exists and
      // the arithmetic gives its capital: "sol" becomes "Sol".
      row.label[0] = static_cast<char>(row.label[0] - 'a' + 'A');
      row.sublabel = e.row->id;
    }
    row.efforts = e.row->efforts;
    row.default_effort = e.row->default_effort;
    out.push_back(std::move(row));
  }
  return out;
}

std::string rows_json(const std::vector<CatalogRow>& rows) {
  bj::array out;
  for (const CatalogRow& row : rows) {
    bj::object o;
    o["value"] = row.value;
    o["label"] = row.label;
    o["sublabel"] = text_or_null(row.sublabel);
    bj::array efforts;
    for (const std::string& e : row.efforts) efforts.emplace_back(e);
    o["efforts"] = std::move(efforts);
    o["defaultEffort"] = text_or_null(row.default_effort);
    out.emplace_back(std::move(o));
  }
  return bj::serialize(out);
}

std::expected<Catalog::Found, Failure> Catalog::lookup(std::string_view target, std::string_view version,
                                                       const Loader& load) {
  // peek releases the mutex before it returns, so `load` runs unlocked and may itself use this
  // catalog without deadlock.
  if (std::optional<Rows> rows = peek(target, version)) return Found{std::move(*rows), true};
  std::expected<Rows, Failure> loaded = load();
  if (!loaded) return std::unexpected(loaded.error());
  {
    std::lock_guard lock(mutex_);
    // Stores a copy, because the same rows are moved into the answer below.
    entries_.insert_or_assign(std::pair{std::string(target), std::string(version)}, *loaded);
  }
  return Found{std::move(*loaded), false};
}

std::optional<Catalog::Rows> Catalog::peek(std::string_view target, std::string_view version) const {
  std::lock_guard lock(mutex_);
  const auto it = entries_.find(std::pair{std::string(target), std::string(version)});
  if (it == entries_.end()) return std::nullopt;
  // The copy is made before the lock is released, so a concurrent store cannot change the rows the
  // caller gets.
  return it->second;
}

std::optional<std::string> resolve_slug(const CodexCatalog& catalog, bool remote, std::string_view family) {
  const std::optional<std::vector<CatalogRow>> rows = catalog.rows(remote);
  if (!rows) return std::nullopt;
  for (const CatalogRow& row : *rows) {
    // Compares the value, not the label: "sol" gives "gpt-6.1-sol" when that model is behind the
    // row. A plain row has no sublabel and gives its own id.
    if (row.value == family) return row.sublabel.value_or(row.value);
  }
  return std::nullopt;
}

}  // namespace codex_models
