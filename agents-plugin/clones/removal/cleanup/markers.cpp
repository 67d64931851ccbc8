#include "agents-plugin/clones/removal/cleanup/markers.hpp"

#include <algorithm>
#include <filesystem>

#include "json/reader.hpp"
#include "json/record.hpp"
#include "json/writer.hpp"
#include "kit/path_within.hpp"
#include "kit/utf8.hpp"

namespace cleanup {
namespace {

using json::Field;
using json::Presence;

constexpr Field kMarkerFields[] = {
    {"ownerInstance", Presence::required},
    {"operationId", Presence::required},
    {"phase", Presence::required},
    {"footprint", Presence::required},
    {"inheritedOperations", Presence::defaulted},
};

// As the workspace file writes texts: paths must be UTF-8, other texts are repaired.
std::string text(std::string_view s) { return kit::valid_utf8(s) ? std::string(s) : kit::lossy_utf8(s); }

json::Value string_value(std::string_view s) { return json::Value(json::String(s)); }

std::optional<json::Value> encode_footprint(const Footprint& fp) {
  json::Object out;
  out["host"] = string_value(text(fp.host));
  json::Array roots;
  for (const Root& r : fp.roots) {
    if (!kit::valid_utf8(r.path)) return std::nullopt;
    json::Object root;
    root["path"] = string_value(r.path);
    if (r.if_empty) root["ifEmpty"] = true;
    roots.emplace_back(std::move(root));
  }
  out["roots"] = std::move(roots);
  if (!fp.siblings.empty()) {
    json::Array siblings;
    for (const Siblings& s : fp.siblings) {
      if (!kit::valid_utf8(s.dir)) return std::nullopt;
      json::Object entry;
      entry["dir"] = string_value(s.dir);
      entry["prefix"] = string_value(text(s.prefix));
      siblings.emplace_back(std::move(entry));
    }
    out["siblings"] = std::move(siblings);
  }
  if (fp.project) out["project"] = string_value(text(*fp.project));
  return json::Value(std::move(out));
}

// One entry through its text, so that the record rules (a member given
// twice included) are the footprint reader's own.
std::optional<CleanupMarker> decode_object(const json::Value& entry);

// A marker is stored as an object, or as an array of its members in their
// order ("inheritedOperations" the optional fifth), read alike.
std::optional<CleanupMarker> decode_marker(const json::Value& entry) {
  if (!entry.is_array()) return decode_object(entry);
  const json::Array& items = entry.get_array();
  if (items.size() != 4 && items.size() != 5) return std::nullopt;
  static constexpr std::string_view kOrder[] = {"ownerInstance", "operationId", "phase", "footprint",
                                                 "inheritedOperations"};
  json::Object as_object;
  for (std::size_t i = 0; i < items.size(); ++i) as_object[kOrder[i]] = items[i];
  return decode_object(json::Value(std::move(as_object)));
}

std::optional<CleanupMarker> decode_object(const json::Value& entry) {
  if (!entry.is_object()) return std::nullopt;
  std::string doc;
  json::StringSink sink(doc);
  json::Writer w(sink);
  w.value(entry);
  json::Arena arena;
  auto read = json::read_document(doc, arena);
  if (!read) return std::nullopt;
  auto fields = json::Fields::match(*read, "struct CleanupMarker", kMarkerFields);
  if (!fields) return std::nullopt;
  auto owner = fields->required(0, json::to_string);
  auto operation = fields->required(1, json::to_string);
  auto phase = fields->required(2, [](const json::Buffered& v) { return phase_from_value(v); });
  auto footprint = fields->required(3, [](const json::Buffered& v) { return Footprint::from_value(v); });
  auto inherited = fields->defaulted(4, json::to_string_list, std::vector<std::string>{});
  if (!owner || !operation || !phase || !footprint || !inherited) return std::nullopt;
  return CleanupMarker{std::move(*owner), std::move(*operation), *phase, std::move(*footprint),
                       std::move(*inherited)};
}

const json::Object* markers_object(const Settings& settings) {
  const auto it = settings.find(kMarkersSetting);
  if (it == settings.end() || !it->second.is_object()) return nullptr;
  return &it->second.get_object();
}

}  // namespace

std::string marker_key(const Footprint& footprint) {
  std::string key = text(footprint.host);
  key += ':';
  if (!footprint.roots.empty()) key += text(footprint.roots.front().path);
  return key;
}

std::optional<json::Value> encode_marker(const CleanupMarker& marker) {
  auto footprint = encode_footprint(marker.footprint);
  if (!footprint) return std::nullopt;
  json::Object out;
  out["ownerInstance"] = string_value(text(marker.owner_instance));
  out["operationId"] = string_value(text(marker.operation_id));
  out["phase"] = string_value(spelling(marker.phase));
  out["footprint"] = std::move(*footprint);
  if (!marker.inherited_operations.empty()) {
    json::Array inherited;
    for (const std::string& id : marker.inherited_operations) inherited.emplace_back(json::String(text(id)));
    out["inheritedOperations"] = std::move(inherited);
  }
  return json::Value(std::move(out));
}

std::optional<KeyedMarker> next_marker(const json::Object& entries, std::size_t& at) {
  while (at < entries.size()) {
    const auto& member = *(entries.begin() + static_cast<std::ptrdiff_t>(at++));
    if (auto marker = decode_marker(member.value())) return KeyedMarker{std::string(member.key()), std::move(*marker)};
  }
  return std::nullopt;
}

std::vector<KeyedMarker> read_markers(const Settings& settings) {
  std::vector<KeyedMarker> out;
  const json::Object* markers = markers_object(settings);
  if (!markers) return out;
  std::size_t at = 0;
  while (auto keyed = next_marker(*markers, at)) out.push_back(std::move(*keyed));
  return out;
}

void write_marker(Settings& settings, std::string_view key, const CleanupMarker& marker) {
  auto it = settings.find(kMarkersSetting);
  if (it == settings.end()) it = settings.emplace(std::string(kMarkersSetting), json::Object()).first;
  if (!it->second.is_object()) it->second = json::Object();
  auto encoded = encode_marker(marker);
  if (!encoded) return;
  it->second.get_object().insert_or_assign(key, std::move(*encoded));
}

void remove_marker(Settings& settings, std::string_view key) {
  const auto it = settings.find(kMarkersSetting);
  if (it == settings.end() || !it->second.is_object()) return;
  // Boost.JSON's erase moves the last member into the gap.
  it->second.get_object().erase(key);
  if (it->second.get_object().empty()) settings.erase(it);
}

bool has_host_marker(const Settings& settings, std::string_view host) {
  for (const KeyedMarker& m : read_markers(settings))
    if (m.marker.phase == Phase::deleting && m.marker.footprint.host == host) return true;
  return false;
}

std::optional<std::string> fence_path(const std::vector<Root>& roots) {
  if (roots.empty()) return std::nullopt;
  std::filesystem::path p(roots.front().path);
  while (!p.empty() && !p.has_filename() && p.has_relative_path()) p = p.parent_path();
  const std::string name = p.filename().string();
  const std::filesystem::path parent = p.parent_path();
  if (name.empty() || name == "." || name == ".." || parent.empty()) return std::nullopt;
  return (parent / (".vantory-fence-" + text(name))).string();
}

std::optional<std::string> first_component_under(std::string_view path, std::string_view folder) {
  const auto below = kit::names_below_without_dots(path, folder);
  if (!below || below->empty() || !kit::valid_utf8(below->front())) return std::nullopt;
  return std::string(below->front());
}

}  // namespace cleanup
