// The engine's reader of application messages (the envelope and every
// ClientMsg kind with its nested records), and the application's writer of
// them: whatever the engine reads, the application's writer writes back as a
// frame that the engine reads again to the same message (the second writing
// is byte for byte the first).
#include <cstddef>
#include <cstdint>
#include <string>

#include "engine/protocol/envelope.hpp"
#include "engine/protocol/write_client_msg.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto first = protocol::decode_client_envelope(fuzz::text_of(data, size));
  if (!first) return 0;
  // Every text the reader gives is valid UTF-8, so no path can fail the write.
  auto written = protocol::encode_client_envelope(first->v, first->agent_id, first->msg);
  if (!written) fuzz::fault("the writer refuses a message the reader took", written.error().description);
  auto second = protocol::decode_client_envelope(*written);
  if (!second) fuzz::fault("a written message does not read back", *written, second.error().description);
  auto again = protocol::encode_client_envelope(second->v, second->agent_id, second->msg);
  if (!again) fuzz::fault("the writer refuses a message it wrote", *written, again.error().description);
  if (*again != *written) fuzz::fault("a written message reads back otherwise", *written, *again);
  return 0;
}
