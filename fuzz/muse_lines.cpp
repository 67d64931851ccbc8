// What a Muse child writes, one line at a time, through every reader the Muse
// driver applies to a received message, and through the builders that copy
// parts of it into lines of the engine's own (the receipt echoes the request
// id; a turn carries the user's content with the house rules put in front):
// each reads back as one JSON object, and a copied id stays the value it was.
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/wire/jsonrpc.hpp"
#include "engine/wire/muse.hpp"
#include "fuzz/provider_json.hpp"

namespace {

using fuzz::fault;
using fuzz::member_of;
using fuzz::object_line;

void readers(const json::Value& message) {
  (void)wire::muse::is_server_request(message);
  (void)wire::muse::server_request_key(message);
  (void)wire::muse::resolved_request_key(message);
  (void)wire::muse::model_choices(message);
  (void)wire::muse::history_items(message);
  (void)wire::muse::history_mode(message);
  (void)wire::muse::view_unavailable(message);
  (void)wire::muse::session_idle(message);
  (void)wire::muse::error_code(message);
  (void)wire::muse::clear_entry_mismatch(message);
  (void)wire::muse::workflow_item(message);
  (void)wire::muse::is_compaction_item(message);
  (void)wire::muse::workflow_children(message);
}

void built(const json::Value& message) {
  if (const json::Value* id = member_of(message, "id")) {
    (void)wire::jsonrpc::id_key(*id);
    const json::Value receipt = object_line("a receipt is no JSON object", wire::muse::receipt(*id));
    const json::Value* echoed = member_of(receipt, "id");
    if (echoed == nullptr || json::compact(*echoed) != json::compact(*id))
      fault("a receipt names another id", json::compact(*id), json::compact(receipt));
  }
  const json::Value* params = member_of(message, "params");
  const json::Value* content = params ? member_of(*params, "content") : nullptr;
  if (const auto turn = wire::muse::user_content(content ? *content : message)) {
    const json::Array parts = wire::muse::prepend_text(turn->first, "house rules");
    (void)object_line("a turn start is no JSON object",
                      wire::muse::turn_start("vantory-1", "s-1", "c-1", parts, turn->second, "high"));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto message = fuzz::read_object_line(fuzz::text_of(data, size));
  if (!message) return 0;
  readers(*message);
  built(*message);
  return 0;
}
