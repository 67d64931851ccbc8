// How the local engine is kept alive and whether it runs, for the web
// interface: the note the latest keeper start leaves (`note_start`), the note
// reconstructed when there is none (`keeper_note`), and the view that
// combines a note, the engine client's connection status and the engine's
// /health answer (`engine_status`), with its JSON form.
//
// Contract: every function may be called from any thread. The start note is
// one process-wide value under one mutex, held only to copy or replace it;
// `keeper_note` asks launchd without it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/engine_link/corrald_client/state/status.hpp"
#include "json/value.hpp"

namespace engine_status {

enum class KeeperKind : std::uint8_t { launchd = 0, tmux = 1, app = 2, task = 3, unsupported = 4 };
// "launchd", "tmux", "app", "task", "unsupported".
std::string_view keeper_word(KeeperKind kind);

struct KeeperNote {
  std::optional<std::string> fallback_reason;  // why the start fell back to this keeper
  std::optional<std::string> mode;             // the scheduled-task keeper's mode
  KeeperKind keeper = KeeperKind::tmux;
  bool operator==(const KeeperNote&) const = default;
};

// Records the keeper chosen by the latest start of the local engine; it
// replaces the previous note as a whole.
void note_start(KeeperKind keeper, std::optional<std::string> fallback_reason, std::optional<std::string> mode);

// What `keeper_note` asks of the keeper side when no note is stored.
class KeeperLookup {
 public:
  virtual ~KeeperLookup() = default;
  // The keeper mode from the environment is tmux.
  virtual bool tmux_mode() = 0;
  // The build's family word ("channels", "dev", ...).
  virtual std::string family() = 0;
  // launchd knows the job `label` (a failing launchctl counts as no).
  virtual bool launchd_knows(const std::string& label) = 0;
};

// The stored note, or one derived from launchd: tmux unless the mode is not
// tmux, the port is 3044 (slot a) or 3045 (slot b) and launchd knows
// "com.vantory.engine.<family>.<slot>".
KeeperNote keeper_note(bool port_known, std::uint16_t port, KeeperLookup& lookup);

enum class EngineState : std::uint8_t { running = 0, starting = 1, down = 2 };
// "running", "starting", "down".
std::string_view state_word(EngineState state);

struct EngineStatusView {
  EngineState state = EngineState::down;
  KeeperKind keeper = KeeperKind::tmux;
  std::optional<std::string> fallback_reason;
  std::optional<std::string> keeper_mode;
  std::optional<std::uint64_t> build;
  std::optional<std::string> engine_id_short;
  bool operator==(const EngineStatusView&) const = default;

  // {"state","keeper","fallbackReason"?,"keeperMode"?,"build"?,"engineIdShort"?}
  std::string to_json() const;
};

EngineStatusView engine_status(const corrald_client::CorraldStatus& status, const KeeperNote& note,
                               const std::optional<json::Value>& health);

// Forgets the stored note (tests only: the application never clears it).
void reset_note_for_tests();

}  // namespace engine_status
