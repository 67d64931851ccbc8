// A thread-request file another program drops for the application to start
// an agent on: any text is read as a request or refused, never a fault.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "agents-plugin/agents/creation/thread_requests/request.hpp"
#include "fuzz/check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)thread_requests::parse_request(fuzz::text_of(data, size));
  return 0;
}
