// Small per-child helpers: minting control-request ids and looking up an
// environment variable as the child sees it.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace child {

// Mints "vantory-<pid>-<n>" ids for one child: n is the child's request counter
// before an atomic increment, so every writer of that child's control requests
// gets a distinct id, numbered from 0 upward. Copies share the counter.
class RequestIdSource {
 public:
  RequestIdSource(std::uint32_t pid, std::shared_ptr<std::atomic<std::uint64_t>> seq)
      : pid_(pid), seq_(std::move(seq)) {}
  std::string operator()() const;

 private:
  std::uint32_t pid_;                                // the child's process id
  std::shared_ptr<std::atomic<std::uint64_t>> seq_;  // the child's `request_seq`
};

// The child's fixed request ids.
std::string init_request_id(std::uint32_t pid);  // "vantory-init-<pid>"
std::string rc_request_id(std::uint32_t pid);    // "vantory-rc-<pid>"

// The value the child sees for `name`: the override when present and not
// empty, else the engine's own value when set and not empty (raw bytes); none
// otherwise, and for a name holding a NUL byte.
std::optional<std::string> env_lookup(const std::map<std::string, std::string>& overrides, std::string_view name);

// The engine's own value of `name` (raw bytes), read under the process
// environment lock; none when unset or when the name holds NUL or "=".
std::optional<std::string> engine_env(std::string_view name);

}  // namespace child
