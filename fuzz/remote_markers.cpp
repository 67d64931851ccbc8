// The marker lines ("VANTORY_CORRALD_<NAME>=<value>") that the remote
// install and publish scripts print, read out of whatever a host wrote. A
// reason word taken from a host, which the log lines carry, is always a token:
// 1 to 64 ASCII letters, digits and underscores.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/engine_link/remote_corrald/scripts.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

namespace {

void token(const char* what, std::string_view word, std::string_view output) {
  bool ok = !word.empty() && word.size() <= 64;
  for (char c : word)
    ok = ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_');
  if (!ok) fault(what, output, word);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view output = fuzz::text_of(data, size);
  token("a marker token is no token", remote_corrald::marker_token(output), output);
  if (const auto repaired = remote_corrald::repaired_marker(output))
    token("a repaired marker is no token", *repaired, output);
  const remote_corrald::EnsureOutcome ensure = remote_corrald::parse_ensure_output(output);
  if (const auto* failed = std::get_if<remote_corrald::EnsureFailed>(&ensure))
    token("an ensure failure's reason is no token", failed->reason, output);
  if (const auto* ready = std::get_if<remote_corrald::EnsureReady>(&ensure); ready && ready->kept)
    token("a kept build's word is no token", *ready->kept, output);
  const auto publish = remote_corrald::parse_publish_output(output);
  if (!publish) token("a publish failure's reason is no token", publish.error(), output);
  (void)remote_corrald::upload_failed(output);
  return 0;
}
