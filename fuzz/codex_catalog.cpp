// Codex's answers to the model probe: its version line and the exchange's
// lines (split at newlines). The rows the pickers get are drawn from the
// answer's rows, each value once, and are written as the page reads them.
#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/providers/codex/codex_models/catalog.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)codex_models::parse_version(text);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find('\n', at), text.size());
    lines.emplace_back(text.substr(at, end - at));
    (void)codex_models::answers_request_two(lines.back());
    at = end + 1;
  }
  auto rows = codex_models::find_rpc_result(lines);
  if (!rows) return 0;
  const auto catalog = codex_models::catalog_rows(*rows);
  std::set<std::string> values;
  for (const auto& row : catalog)
    if (!values.insert(row.value).second) fault("a picker value listed twice", row.value);
  (void)codex_models::rows_json(catalog);
  return 0;
}
