// The scheduled-task keeper of Windows builds: the engine's task
// "Engine-<family dir>" in the task folder "\Vantory\", driven by PowerShell
// scripts. This build composes the scripts and then reports that scheduled
// tasks are Windows-only, so callers take their "not available" paths.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace keeper::task {

inline constexpr std::string_view kTaskFolder = "\\Vantory\\";

// "Engine-" and the family directory ("channels", or "dev-<base>").
std::string engine_task_name(bool dev, std::uint16_t port_base);

// A failed task operation: an HRESULT as text ("0x80004005") and a message.
struct TaskFailure {
  std::string hresult;
  std::string message;
  // "<message> (<hresult>)".
  std::string display() const;
  friend bool operator==(const TaskFailure&, const TaskFailure&) = default;
};

// The facts a query reports of a task, as key=value pairs (present, action_exe, …).
using TaskFacts = std::map<std::string, std::string>;

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual std::optional<TaskFacts> query(std::string_view folder, std::string_view name) = 0;
  virtual std::optional<std::uint32_t> folder_task_count(std::string_view folder) = 0;
  virtual std::expected<void, TaskFailure> stop_task(std::string_view folder, std::string_view name) = 0;
  virtual std::expected<void, TaskFailure> unregister(std::string_view folder, std::string_view name) = 0;
};

// This build's runner: composes each script (kept as last_script for
// inspection) and touches nothing.
class SystemTaskRunner final : public TaskRunner {
 public:
  explicit SystemTaskRunner(bool may_elevate) : may_elevate_(may_elevate) {}
  std::optional<TaskFacts> query(std::string_view folder, std::string_view name) override;
  std::optional<std::uint32_t> folder_task_count(std::string_view folder) override;
  std::expected<void, TaskFailure> stop_task(std::string_view folder, std::string_view name) override;
  std::expected<void, TaskFailure> unregister(std::string_view folder, std::string_view name) override;
  const std::string& last_script() const { return last_script_; }

 private:
  bool may_elevate_;         // whether the user may be asked for elevation
  std::string last_script_;  // the script the last operation composed
};

// A runner for tests: answers from its fields and records the operations.
class ScriptedTaskRunner final : public TaskRunner {
 public:
  std::optional<TaskFacts> facts;
  std::optional<std::uint32_t> count;
  std::expected<void, TaskFailure> stop_result{};
  std::expected<void, TaskFailure> unregister_result{};
  std::vector<std::string> ops;  // "query <name>", "stop <name>", …

  std::optional<TaskFacts> query(std::string_view folder, std::string_view name) override;
  std::optional<std::uint32_t> folder_task_count(std::string_view folder) override;
  std::expected<void, TaskFailure> stop_task(std::string_view folder, std::string_view name) override;
  std::expected<void, TaskFailure> unregister(std::string_view folder, std::string_view name) override;
};

// PowerShell single-quoted: every ' doubled.
std::string ps_quote(std::string_view text);
std::string query_script(std::string_view folder, std::string_view name);
std::string count_script(std::string_view folder);
std::string stop_script(std::string_view folder, std::string_view name);
std::string unregister_script(std::string_view folder, std::string_view name);
std::string elevated_script(std::string_view operation, std::string_view inner, std::string_view script_file,
                            std::string_view result_file);

// Scheduled-task removals in progress, process-wide. A removal adds one
// before it makes its guard; dropping the guard takes one away, never below 0.
std::uint32_t removals_in_progress();
void begin_removal();
class RemovalGuard {
 public:
  RemovalGuard() = default;
  RemovalGuard(const RemovalGuard&) = delete;
  RemovalGuard& operator=(const RemovalGuard&) = delete;
  ~RemovalGuard();
};

// How the engine's task is triggered: at system start or at the user's logon.
enum class TriggerMode : std::uint8_t { Startup, Logon };

// The mode a query's facts tell ("trigger" names a logon or a boot trigger);
// none when the task is absent or the trigger is another.
std::optional<TriggerMode> trigger_mode_of(const TaskFacts& facts);

// What a removal of the engine's task works with, built by its caller.
struct KeeperContext {
  KeeperContext(bool dev_family, std::uint16_t base, TaskRunner& task_runner,
                std::function<void(std::chrono::milliseconds)> wait = {})
      : dev(dev_family), port_base(base), runner(task_runner), sleep(std::move(wait)) {}

  bool dev = false;             // a development family of engine builds
  std::uint16_t port_base = 0;  // the engine's port base
  TaskRunner& runner;           // not owned
  std::function<void(std::chrono::milliseconds)> sleep;  // between stop and unregister; none: no wait

  mutable std::mutex mode_mutex;     // a leaf; guards mode, held only to read or store it
  std::optional<TriggerMode> mode;   // none: not known yet
};

// Stops and unregisters the engine's task (its trigger mode queried first
// when not known) and logs "keeper.task op=remove mode=<startup|logon>
// outcome=ok dur_ms=<ms>". A failed unregister answers the runner's code
// and message joined by a space and logs nothing.
std::expected<void, std::string> remove_engine_task(KeeperContext& context);

}  // namespace keeper::task
