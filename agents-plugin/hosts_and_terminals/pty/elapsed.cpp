#include "agents-plugin/hosts_and_terminals/pty/elapsed.hpp"

namespace pty {

Millis128 elapsed_ms(std::chrono::steady_clock::time_point later, std::chrono::steady_clock::time_point earlier) {
  if (later <= earlier) return 0;
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(later - earlier).count();
  return static_cast<Millis128>(ns) / 1'000'000;
}

}  // namespace pty
