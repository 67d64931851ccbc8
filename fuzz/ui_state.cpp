// The interface state file ui-state.json: the version probe, the whole read
// and the file's byte rules; a record read from a text, written by to_json,
// reads back as the same record and writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/ui_state/ui_state.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)ui_state::probe(text);
  (void)ui_state::read_file_bytes(text, "/state/ui-state.json");
  (void)ui_state::read_text(text);
  auto first = ui_state::decode(text);
  if (!first) return 0;
  const std::string written = first->to_json();
  auto second = ui_state::decode(written);
  if (!second) fault("a written state does not read back", written, second.error());
  const std::string again = second->to_json();
  if (again != written) fault("a written state reads back otherwise", written, again);
  if (!(*second == *first)) fault("a written state reads back as another record", text, written);
  return 0;
}
