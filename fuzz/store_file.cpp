// The engine store file store.json: its bytes to the document and back. A
// file the store reads, written with the engine's clock raised to its
// "hlcHigh" (as the store does when it loads a file), reads again, and
// writing that changes nothing; the document as a value is written without
// fault.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/store_core/codec.hpp"
#include "engine/store_core/hlc.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

namespace {

// The running engine's id: the clock's node is always its own, whatever
// engine the file names.
constexpr std::string_view kEngine = "0123abcd-4567-89ab-cdef-0123456789ab";

std::string rewritten(const store::ParsedStore& parsed) {
  store::hlc::Clock clock{std::nullopt, store::hlc::node_of(kEngine)};
  if (parsed.hlc_high)
    if (auto stamp = store::hlc::parse_stamp(*parsed.hlc_high)) store::hlc::observe(clock, *stamp);
  return store::encode_store_bytes(parsed.doc, clock);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  auto parsed = store::parse_store_file(bytes);
  if (!parsed) return 0;
  (void)store::doc_to_value(parsed->doc);
  const std::string first = rewritten(*parsed);
  auto again = store::parse_store_file(first);
  if (!again) fault("a written store file does not read back", first, again.error());
  const std::string second = rewritten(*again);
  if (second != first) fault("a written store file reads back otherwise", first, second);
  return 0;
}
