// The compact forms for the web interface and the file form document.
#include "agents-plugin/workspace_store/workspace/emit.hpp"
#include "agents-plugin/workspace_store/workspace/records.hpp"
#include "agents-plugin/workspace_store/workspace/value_builder.hpp"
#include "json/writer.hpp"

namespace workspace {
namespace {

// Runs `body` with a compact writer appending to `out`; on failure `out` is
// cut back to what it held before.
template <class Body>
Written compact(std::string& out, Body body) {
  // The length is taken before the sink writes, because `out` may already hold a caller's text
  // that a failure must leave alone.
  const std::size_t before = out.size();
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  Written r = body(w);
  if (!r) out.resize(before);
  return r;
}

}  // namespace

// Goes round compact(): no failure is reported for this record, so there is nothing to cut back.
void Task::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  emit::task(w, *this);
}

Written Agent::to_json(std::string& out) const {
  return compact(out, [this](auto& w) { return emit::agent(w, *this, emit::Form{}); });
}

Written Host::to_json(std::string& out) const {
  return compact(out, [this](auto& w) { return emit::host(w, *this); });
}

// The list is appended whole or not at all: a host that fails ends the loop, and compact() then
// removes the hosts already written along with the open bracket. An empty list gives `[]`.
Written Host::list_to_json(const std::vector<Host>& hosts, std::string& out) {
  return compact(out, [&hosts](auto& w) -> Written {
    w.begin_array();
    for (const Host& h : hosts) VANTORY_TRY_VOID(emit::host(w, h));
    w.end_array();
    return {};
  });
}

Written Project::to_json(std::string& out) const {
  return compact(out, [this](auto& w) { return emit::project(w, *this, emit::Form{}); });
}

void AgentDefaults::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  emit::defaults(w, *this);
}

void BrowserProfile::to_json(std::string& out) const {
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  emit::profile(w, *this);
}

void BrowserProfile::list_to_json(const std::vector<BrowserProfile>& profiles, std::string& out) {
  json::StringSink sink(out);
  json::Writer<json::StringSink> w(sink);
  w.begin_array();
  for (const BrowserProfile& b : profiles) emit::profile(w, b);
  w.end_array();
}

// Writes the record's own `schema_version`, unlike the codec's encode(), which puts its fixed
// written version in that place.
Written Workspace::to_json(std::string& out) const {
  return compact(out, [this](auto& w) { return emit::workspace(w, *this, schema_version, emit::Form{}); });
}

// Feeds the emitter that to_json() uses with a ValueBuilder instead of a text writer, so both
// forms have the same members. On failure the half-built document goes away with the builder. The
// codec compares this result with a parsed file to find lost spellings, so a member left out here
// cannot be matched there.
std::expected<json::Value, std::string> Workspace::to_value() const {
  ValueBuilder builder;
  Written r = emit::workspace(builder, *this, schema_version, emit::Form{});
  if (!r) return std::unexpected(std::move(r).error());
  return builder.take();
}

}  // namespace workspace
