// The history index: index.json read and written back, and transcript lines
// folded into an entry. An index file the engine reads, written again,
// reads to equal entries and the same text; an entry scanned from any lines
// survives its index file unchanged; the prompt cut keeps a prefix within the
// cap at a UTF-8 boundary.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/history/index.hpp"
#include "engine/history/scan.hpp"
#include "fuzz/check.hpp"
#include "kit/utf8.hpp"

using fuzz::fault;

namespace {

void index_file(std::string_view bytes) {
  auto first = history::parse_index(bytes);
  if (!first) return;
  const std::string written = history::encode_index(first->files);
  auto again = history::parse_index(written);
  if (!again) fault("a written index does not read back", written, again.error().description);
  if (again->files != first->files) fault("a written index reads back as other entries", written);
  const std::string rewritten = history::encode_index(again->files);
  if (rewritten != written) fault("a written index reads back otherwise", written, rewritten);
}

void scanned(std::string_view bytes) {
  history::FileEntry entry;
  entry.session_id = "0b6c2a1e-8d3f-4c55-9a7e-123456789abc";
  std::string_view rest = bytes;
  while (!rest.empty()) {
    const std::size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    history::scan_line(entry, line);
    (void)history::parse_line_timestamp(line);
  }
  for (const std::string& prompt : entry.prompts)
    if (prompt.size() > history::kPromptCap) fault("a prompt is kept beyond the cap", prompt);
  const history::FileMap files{{"-work-p/0b6c2a1e-8d3f-4c55-9a7e-123456789abc.jsonl", entry}};
  const std::string written = history::encode_index(files);
  auto read = history::parse_index(written);
  if (!read) fault("the index of a scanned entry does not read", written, read.error().description);
  if (read->files != files) fault("a scanned entry reads back otherwise from its index", written);
}

void cut(std::string_view bytes) {
  const std::size_t cap = bytes.empty() ? 0 : static_cast<unsigned char>(bytes.front()) % 16;
  const std::string_view kept = history::cut_utf8(bytes, cap);
  if (kept.size() > cap || bytes.substr(0, kept.size()) != kept) fault("a cut is no prefix within the cap", bytes);
  if (kit::valid_utf8(bytes) && !kit::valid_utf8(kept)) fault("a cut splits a character", bytes, kept);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzz::text_of(data, size);
  index_file(bytes);
  scanned(bytes);
  cut(bytes);
  return 0;
}
