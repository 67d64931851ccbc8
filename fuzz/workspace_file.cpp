// The workspace file agents.json: its text to records and back. A file this
// build reads, saved, reads again, and saving that changes nothing; a newer
// file's partial records save without fault; the schema peek never fails
// on what decoding takes.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/workspace_store/workspace_codec/codec.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)workspace_codec::peek_schema_version(text);
  auto ws = workspace_codec::decode(text);
  if (!ws) {
    (void)ws.error().to_string();
    if (const auto* newer = std::get_if<workspace_codec::NewerSchema>(&ws.error().kind); newer && newer->partial)
      (void)workspace_codec::encode(*newer->partial);
    return 0;
  }
  if (!workspace_codec::peek_schema_version(text)) fault("the schema peek refuses a file that decodes", text);
  auto first = workspace_codec::encode(*ws);
  if (!first) fault("a decoded workspace does not save", text, first.error());
  auto again = workspace_codec::decode(*first);
  if (!again) fault("a saved workspace does not read back", *first, again.error().to_string());
  auto second = workspace_codec::encode(*again);
  if (!second) fault("a saved workspace read back does not save", *first, second.error());
  if (*second != *first) fault("saving a saved workspace again changes it", *first, *second);
  return 0;
}
