// The shell's settings file workspace.json, which other instances and the
// user may have written: what reads is written in one layout that reads back
// the same, and writing that again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/shell_state/workspace.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  auto doc = shell_state::parse_shell_workspace(text);
  if (!doc) return 0;
  const std::string first = shell_state::write_shell_workspace(*doc);
  auto again = shell_state::parse_shell_workspace(first);
  if (!again) fault("a written settings file does not read back", text, first);
  if (!(*again == *doc)) fault("a written settings file reads back otherwise", text, first);
  if (shell_state::write_shell_workspace(*again) != first) fault("writing a written settings file changes it", first);
  (void)shell_state::compact_json(*doc);
  return 0;
}
