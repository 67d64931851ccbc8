// The nested records of the application's messages, each read on its own
// (the first byte picks the reader, the rest is the JSON text):
//   0 the spawn's "wire" record: written back by the application's writer, it
//     reads again to the same record, and the second writing is the first;
//   1 an MCP operation: the Claude Code control request made of it is one
//     JSON object;
//   2 a Codex configuration operation;
//   3 a git identity: written back in a migration's "gitIdentities", it reads
//     again to an equal identity;
//   4 a store operation: to_wire gives what from_wire reads to an equal
//     operation, and writes it the same way again;
//   5 an upload's file name (the raw bytes): a name that is accepted is an
//     ordinary visible one, and is accepted again as itself.
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/protocol/claude_records.hpp"
#include "engine/protocol/readers.hpp"
#include "engine/protocol/store_op.hpp"
#include "engine/protocol/upload_name.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "fuzz/check.hpp"
#include "json/members.hpp"
#include "json/parse_value.hpp"
#include "json/reader.hpp"
#include "json/writer.hpp"
#include "kit/utf8.hpp"

namespace {

using fuzz::fault;

// `text` as one buffered document; false when the reader refuses it.
bool read_text(std::string_view text, json::Arena& arena, json::Buffered& out) {
  auto read = json::read_document(text, arena);
  if (!read) return false;
  out = *read;
  return true;
}

// The member `key` of a buffered object written by our own writer.
const json::Buffered* member(const json::Buffered& object, std::string_view key) {
  if (object.kind() != json::Kind::object) return nullptr;
  for (const json::Member& m : object.members())
    if (m.key == key) return &m.value;
  return nullptr;
}

std::string written_wire(const protocol::WireSpawn& wire) {
  std::string out;
  json::StringSink sink(out);
  protocol::ClientWriter w(sink);
  w.begin_object();
  if (!protocol::write_wire_member(w, wire)) fault("the wire writer refuses a record the reader took");
  w.end_object();
  return out;
}

void wire_spawn(std::string_view text) {
  json::Arena arena;
  json::Buffered value;
  if (!read_text(text, arena, value)) return;
  auto first = protocol::detail::read_wire_spawn(value);
  if (!first) return;
  const std::string written = written_wire(*first);
  json::Arena again_arena;
  json::Buffered again;
  if (!read_text(written, again_arena, again)) fault("a written wire record is no JSON", written);
  const json::Buffered* wire = member(again, "wire");
  if (wire == nullptr) fault("a written wire record has no wire member", written);
  auto second = protocol::detail::read_wire_spawn(*wire);
  if (!second) fault("a written wire record does not read back", written, second.error().description);
  const std::string rewritten = written_wire(*second);
  if (rewritten != written) fault("a written wire record reads back otherwise", written, rewritten);
}

void mcp_op(std::string_view text) {
  json::Arena arena;
  json::Buffered value;
  if (!read_text(text, arena, value)) return;
  auto op = protocol::detail::read_mcp_op(value);
  if (!op) return;
  const std::string line = protocol::mcp_control_request("vantory-1-1", *op);
  const auto parsed = json::parse_value(line);
  if (!parsed || !parsed->is_object()) fault("an MCP control request is no JSON object", line);
}

void codex_config_op(std::string_view text) {
  json::Arena arena;
  json::Buffered value;
  if (!read_text(text, arena, value)) return;
  (void)protocol::detail::read_codex_config_op(value);
}

std::string written_identity(const protocol::GitIdentity& identity) {
  std::string out;
  json::StringSink sink(out);
  protocol::ClientWriter w(sink);
  w.begin_object();
  if (!protocol::write_git_identities_member(w, {{"p1", identity}})) fault("the identity writer refuses an identity");
  w.end_object();
  return out;
}

void git_identity(std::string_view text) {
  json::Arena arena;
  json::Buffered value;
  if (!read_text(text, arena, value)) return;
  auto first = protocol::detail::read_git_identity(value);
  if (!first) return;
  const std::string written = written_identity(*first);
  json::Arena again_arena;
  json::Buffered again;
  if (!read_text(written, again_arena, again)) fault("a written identity is no JSON", written);
  const json::Buffered* map = member(again, "gitIdentities");
  const json::Buffered* entry = map ? member(*map, "p1") : nullptr;
  if (entry == nullptr) fault("a written identity is missing", written);
  auto second = protocol::detail::read_git_identity(*entry);
  if (!second) fault("a written identity does not read back", written, second.error().description);
  if (!(*second == *first)) fault("a written identity reads back otherwise", written, written_identity(*second));
}

void store_op(std::string_view text) {
  const auto value = json::parse_value(text);
  if (!value) return;
  auto first = protocol::StoreOp::from_wire(*value);
  if (!first) return;
  const json::Value wire = protocol::StoreOp::to_wire(*first);
  if (wire.is_null()) fault("to_wire fails on an operation from_wire read", text);
  auto second = protocol::StoreOp::from_wire(wire);
  if (!second) fault("to_wire gives what from_wire refuses", json::compact(wire), second.error());
  if (!(*second == *first)) fault("to_wire gives another operation", text, json::compact(wire));
  const std::string again = json::compact(protocol::StoreOp::to_wire(*second));
  if (again != json::compact(wire)) fault("to_wire writes an equal operation otherwise", json::compact(wire), again);
}

void upload_name(std::string_view requested) {
  const auto name = protocol::safe_upload_name(requested);
  if (!name) return;
  if (name->empty() || name->size() > protocol::kUploadNameMax || name->front() == '.' ||
      name->find_first_of("/\\") != std::string::npos || !kit::valid_utf8(*name))
    fault("an accepted upload name is not an ordinary one", requested, *name);
  for (unsigned char c : *name)
    if (c < 0x20 || c == 0x7f) fault("an accepted upload name holds a control character", requested, *name);
  const auto again = protocol::safe_upload_name(*name);
  if (again != name) fault("an accepted upload name is not accepted as itself", *name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::text_of(data + 1, size - 1);
  switch (data[0] % 6) {
    case 0: wire_spawn(text); break;
    case 1: mcp_op(text); break;
    case 2: codex_config_op(text); break;
    case 3: git_identity(text); break;
    case 4: store_op(text); break;
    default: upload_name(text); break;
  }
  return 0;
}
