// The per-child settings the session server derives from the engine's settings
// at each spawn; the defaults apply where the settings carry no value.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>

namespace child {

// Asked before each signal the engine sends to a child's processes whether it
// may be sent (tests use it to watch or hold back signals).
class SignalFilter {
 public:
  virtual ~SignalFilter() = default;
  virtual bool may_signal(std::uint32_t pid, int signal) = 0;
};

// How long a Codex turn may only wait for the network before it is stopped: a
// short outage is waited out, and Codex goes on by itself.
inline constexpr std::chrono::milliseconds kCodexOfflineGrace{300'000};

struct ChildConfig {
  std::size_t stdout_record_cap = 33'554'432;  // bytes; a longer record is dropped
  std::size_t stderr_cap = 65'536;             // bytes of stderr kept per excerpt
  std::uint64_t stdin_line_budget = 1'024;     // lines queued for a bounded push
  std::uint64_t stdin_byte_budget = 67'174'400;
  std::chrono::milliseconds muse_probe_tick{15'000};
  std::chrono::milliseconds muse_silence{60'000};
  std::chrono::milliseconds muse_usage_poll{60'000};
  // A Muse child whose session has not started this long after the spawn is
  // failed; the journal mirror looks for new journal lines this often.
  std::chrono::milliseconds muse_start_deadline{30'000};
  std::chrono::milliseconds muse_mirror_period{500};
  // A Codex child whose thread has not started this long after the spawn is failed.
  std::chrono::milliseconds codex_start_deadline{30'000};
  // How long a Codex turn may only wait for the network before it is stopped.
  std::chrono::milliseconds codex_offline_grace{kCodexOfflineGrace};
  // How long the spawn hand-shake wait waits for a Codex or Muse child to be
  // ready: a second past the drivers' own start deadlines.
  std::chrono::milliseconds handshake_wait{31'000};
  std::shared_ptr<SignalFilter> signal_filter{};  // none: every signal may be sent
  // Release and exit timing: the release task waits release[0..2] between its
  // steps; the exit watcher gives the output pumps release[3] to drain.
  std::array<std::chrono::milliseconds, 4> release{std::chrono::milliseconds{3'000},
                                                   std::chrono::milliseconds{3'000},
                                                   std::chrono::milliseconds{3'000},
                                                   std::chrono::milliseconds{2'000}};
};

}  // namespace child
