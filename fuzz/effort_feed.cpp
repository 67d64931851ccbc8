// The effort defaults feed as fetched from the network (and its cache file):
// a table read from a text holds only model identifiers and levels the
// reader admits, and its cache document reads back as the same table and
// writes the same text again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/effort_defaults/feed.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto table = effort_defaults::parse_feed(text);
  if (!table) return 0;
  if (table->empty() || table->size() > effort_defaults::kMaxModels) fault("a feed read with a table out of bounds", text);
  for (const auto& [model, level] : *table) {
    if (!effort_defaults::is_model_id(model)) fault("a feed read with a model the reader refuses", model);
    if (!effort_defaults::is_level(level)) fault("a feed read with a level the reader refuses", level);
  }
  const std::string written = effort_defaults::cache_document(*table);
  auto again = effort_defaults::parse_feed(written);
  if (!again) fault("a cache document does not read back", written, again.error());
  if (*again != *table) fault("a cache document reads back as another table", written);
  if (effort_defaults::cache_document(*again) != written) fault("a cache document reads back otherwise", written);
  return 0;
}
