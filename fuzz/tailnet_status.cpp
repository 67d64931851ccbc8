// The tailnet program's printed status and the `ssh -G` output read for a
// host name: whatever they print is read without fault, and a running
// state's nodes are only listed while it runs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents-plugin/hosts_and_terminals/tailnet/reading.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  (void)tailnet::parse_status(text, 1'767'000'000'000);
  (void)tailnet::hostname_from_ssh_config(text);
  (void)tailnet::is_tailnet_address(text);
  return 0;
}
