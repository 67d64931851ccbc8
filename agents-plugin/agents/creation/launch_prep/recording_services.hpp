// Test versions of the launch preparation's services: a slot reserver that
// writes the agent's `portSlot` through the store as the real one does and
// notes each call, a folder trust and a hooks installer that fail with a
// chained error text (or succeed when told to), a session resume with fixed
// answers, and a settle starter that records what it was asked to start.
// Each is safe to call from several threads.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agents-plugin/agents/state/launch_services/services.hpp"

namespace launch_prep_testing {

// Gives an agent without a `portSlot` the lowest slot that no agent of the
// workspace holds (under the store's write lock, saved), with "pending" when
// asked; an agent with one keeps it. `fail_with` refuses every call.
class RecordingSlotReserver final : public launch_prep::SlotReserver {
 public:
  struct Call {
    std::string project_id;
    std::string agent_id;
    bool mark_pending = false;
    std::optional<launch_prep::Reservation> answer;  // none when refused
  };

  std::expected<launch_prep::Reservation, std::string> reserve_session_slot(agents_plugin::AppState& state,
                                                                            store::Store& store,
                                                                            std::string_view project_id,
                                                                            std::string_view agent_id,
                                                                            bool mark_pending) override;
  std::vector<Call> calls() const;

  std::optional<std::string> fail_with;  // set before the reserver is used

 private:
  mutable std::mutex mutex_;  // a leaf; guards calls_
  std::vector<Call> calls_;
};

// Fails every trust with "claude_trust: write ~/.claude.json: Permission
// denied" unless `succeed`; notes every folder asked.
class RecordingTrust final : public launch_prep::FolderTrust {
 public:
  explicit RecordingTrust(bool succeed = false) : succeed_(succeed) {}
  std::expected<void, std::string> trust_folder(const std::filesystem::path& folder) override;
  std::vector<std::filesystem::path> folders() const;

 private:
  const bool succeed_;
  mutable std::mutex mutex_;  // a leaf; guards folders_
  std::vector<std::filesystem::path> folders_;
};

// Fails with "install hooks script: write <data dir>/hooks: Read-only file
// system" unless given a settings file to answer with.
class RecordingHooks final : public launch_prep::HooksInstaller {
 public:
  explicit RecordingHooks(std::optional<std::filesystem::path> settings = std::nullopt)
      : settings_(std::move(settings)) {}
  std::expected<std::filesystem::path, std::string> install_local() override;
  int calls() const;

 private:
  const std::optional<std::filesystem::path> settings_;
  mutable std::mutex mutex_;  // a leaf; guards calls_
  int calls_ = 0;
};

// Fixed answers; every question noted as "continuable <cwd>", "exists <id>
// <cwd>" or "adopt <agent> <cwd>".
class RecordingResume final : public launch_prep::SessionResume {
 public:
  bool has_continuable_transcript(const std::filesystem::path& home, const std::filesystem::path& cwd) override;
  bool transcript_exists(const std::filesystem::path& home, std::string_view session_id,
                         const std::filesystem::path& cwd) override;
  std::optional<std::string> adopt_session(const std::filesystem::path& home, std::string_view agent_id,
                                           std::int64_t created_at, const std::filesystem::path& cwd) override;
  std::vector<std::string> questions() const;

  // Set before use.
  bool continuable = false;
  bool exists = false;
  std::optional<std::string> adoptable;

 private:
  mutable std::mutex mutex_;  // a leaf; guards questions_
  std::vector<std::string> questions_;
};

// Records each job; settles its latch at once when `settle_now`, and refuses
// with "failed to spawn thread" when `refuse`.
class RecordingSettle final : public launch_prep::SettleStarter {
 public:
  std::expected<void, std::string> spawn_settle(agents_plugin::AppState& state, launch_prep::SettleJob job) override;
  std::vector<launch_prep::SettleJob> jobs() const;

  bool settle_now = false;
  bool refuse = false;

 private:
  mutable std::mutex mutex_;  // a leaf; guards jobs_
  std::vector<launch_prep::SettleJob> jobs_;
};

}  // namespace launch_prep_testing
