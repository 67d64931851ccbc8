#include "agents-plugin/engine_link/keeper/task.hpp"

#include <algorithm>

#include "agents-plugin/base/applog/applog.hpp"
#include "engine/dirs/family.hpp"

namespace keeper::task {
namespace {

std::mutex removals_mutex;  // guards removals; a leaf lock
std::uint32_t removals = 0;

constexpr std::string_view kWindowsOnly = "Scheduled Tasks are Windows-only";

}  // namespace

std::string engine_task_name(bool dev, std::uint16_t port_base) {
  return "Engine-" + (dev ? engine::EngineFamily::dev(port_base).dir_name() : std::string("channels"));
}

std::string TaskFailure::display() const { return message + " (" + hresult + ")"; }

std::string ps_quote(std::string_view text) {
  std::string out = "'";
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out + "'";
}

std::string query_script(std::string_view folder, std::string_view name) {
  return "$t = Get-ScheduledTask -TaskPath " + ps_quote(folder) + " -TaskName " + ps_quote(name) +
         " -ErrorAction SilentlyContinue\n"
         "if (-not $t) { 'present=0' } else {\n"
         "'present=1'\n"
         "\"action_exe=$($t.Actions[0].Execute)\"\n"
         "\"action_args=$($t.Actions[0].Arguments)\"\n"
         "\"trigger=$($t.Triggers[0].CimClass.CimClassName)\"\n"
         "\"logon=$($t.Principal.LogonType)\"\n"
         "\"state=$($t.State)\"\n"
         "}\n";
}

std::string count_script(std::string_view folder) {
  return "\"count=$((Get-ScheduledTask -TaskPath " + ps_quote(folder) +
         " -ErrorAction SilentlyContinue | Measure-Object).Count)\"\n";
}

std::string stop_script(std::string_view folder, std::string_view name) {
  return "Stop-ScheduledTask -TaskPath " + ps_quote(folder) + " -TaskName " + ps_quote(name) +
         " -ErrorAction SilentlyContinue\n";
}

std::string unregister_script(std::string_view folder, std::string_view name) {
  return stop_script(folder, name) + "try { Unregister-ScheduledTask -TaskPath " + ps_quote(folder) + " -TaskName " +
         ps_quote(name) +
         " -Confirm:$false -ErrorAction Stop } catch { 'error=0x{0:X8}' -f $_.Exception.HResult; exit 1 }\n"
         "$svc = New-Object -ComObject Schedule.Service\n"
         "$svc.Connect()\n"
         "$folder = $null\n"
         "try { $folder = $svc.GetFolder('Vantory') } catch {}\n"
         "if ($folder -and $folder.GetTasks(1).Count -eq 0) { $svc.GetFolder('\\').DeleteFolder('Vantory', 0) }\n"
         "'vy-keeper: ok'\n";
}

std::string elevated_script(std::string_view operation, std::string_view inner, std::string_view script_file,
                            std::string_view result_file) {
  const std::string wrapped = "try {\n" + std::string(inner) + "'ok' | Set-Content -LiteralPath " +
                              ps_quote(result_file) +
                              " -Encoding ASCII\n} catch { ('error=0x{0:X8}' -f $_.Exception.HResult) | Set-Content "
                              "-LiteralPath " +
                              ps_quote(result_file) + " -Encoding ASCII; exit 1 }\n";
  return "$inner = " + ps_quote(wrapped) + "\n$script = " + ps_quote(script_file) + "\n$result = " +
         ps_quote(result_file) + "\n# vy-keeper-" + std::string(operation) +
         "\nSet-Content -LiteralPath $script -Value $inner -Encoding UTF8\n"
         "Remove-Item -LiteralPath $result -ErrorAction SilentlyContinue\n"
         "try { Start-Process powershell.exe -Verb RunAs -WindowStyle Hidden -Wait -ArgumentList "
         "'-NoProfile','-NonInteractive','-ExecutionPolicy','Bypass','-File',$script } catch { 'error=0x800704C7'; "
         "exit 1 }\n"
         "if (Test-Path -LiteralPath $result) { Get-Content -LiteralPath $result -TotalCount 1 } else { "
         "'error=0x80004005' }\n";
}

std::optional<TaskFacts> SystemTaskRunner::query(std::string_view folder, std::string_view name) {
  last_script_ = query_script(folder, name);
  return std::nullopt;
}

std::optional<std::uint32_t> SystemTaskRunner::folder_task_count(std::string_view folder) {
  last_script_ = count_script(folder);
  return std::nullopt;
}

std::expected<void, TaskFailure> SystemTaskRunner::stop_task(std::string_view folder, std::string_view name) {
  last_script_ = stop_script(folder, name);
  return std::unexpected(TaskFailure{"0x80004005", std::string(kWindowsOnly)});
}

std::expected<void, TaskFailure> SystemTaskRunner::unregister(std::string_view folder, std::string_view name) {
  last_script_ = unregister_script(folder, name);
  if (may_elevate_) {
    last_script_ = elevated_script("unregister", last_script_, "vy-keeper-unregister.ps1", "vy-keeper-unregister.result");
    return std::unexpected(TaskFailure{"0x80004005", std::string(kWindowsOnly)});
  }
  applog::warn("keeper.task", "op=unregister outcome=refused reason=taskLogon");
  return std::unexpected(TaskFailure{"0x80070005", "elevation refused (task-logon)"});
}

std::optional<TaskFacts> ScriptedTaskRunner::query(std::string_view, std::string_view name) {
  ops.push_back("query " + std::string(name));
  return facts;
}

std::optional<std::uint32_t> ScriptedTaskRunner::folder_task_count(std::string_view folder) {
  ops.push_back("count " + std::string(folder));
  return count;
}

std::expected<void, TaskFailure> ScriptedTaskRunner::stop_task(std::string_view, std::string_view name) {
  ops.push_back("stop " + std::string(name));
  return stop_result;
}

std::expected<void, TaskFailure> ScriptedTaskRunner::unregister(std::string_view, std::string_view name) {
  ops.push_back("unregister " + std::string(name));
  return unregister_result;
}

std::uint32_t removals_in_progress() {
  std::lock_guard lock(removals_mutex);
  return removals;
}

void begin_removal() {
  std::lock_guard lock(removals_mutex);
  ++removals;
}

RemovalGuard::~RemovalGuard() {
  std::lock_guard lock(removals_mutex);
  if (removals > 0) --removals;
}

std::optional<TriggerMode> trigger_mode_of(const TaskFacts& facts) {
  const auto present = facts.find("present");
  if (present == facts.end() || present->second != "1") return std::nullopt;
  const auto trigger = facts.find("trigger");
  if (trigger == facts.end()) return std::nullopt;
  if (trigger->second.find("Logon") != std::string::npos) return TriggerMode::Logon;
  if (trigger->second.find("Boot") != std::string::npos) return TriggerMode::Startup;
  return std::nullopt;
}

std::expected<void, std::string> remove_engine_task(KeeperContext& context) {
  const auto read_mode = [&context] {
    std::lock_guard lock(context.mode_mutex);
    return context.mode;
  };
  const std::string name = engine_task_name(context.dev, context.port_base);
  if (!read_mode()) {
    if (const auto facts = context.runner.query(kTaskFolder, name)) {
      if (const auto mode = trigger_mode_of(*facts)) {
        std::lock_guard lock(context.mode_mutex);
        context.mode = mode;
      }
    }
  }
  const std::optional<TriggerMode> mode = read_mode();
  const auto started = std::chrono::steady_clock::now();
  begin_removal();
  RemovalGuard guard;
  (void)context.runner.stop_task(kTaskFolder, name);  // a task that is not running is no failure
  if (context.sleep) context.sleep(std::chrono::milliseconds(500));
  auto removed = context.runner.unregister(kTaskFolder, name);
  if (!removed) return std::unexpected(removed.error().hresult + " " + removed.error().message);
  (void)context.runner.folder_task_count(kTaskFolder);
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  applog::info("keeper.task", "op=remove mode=" + std::string(mode == TriggerMode::Logon ? "logon" : "startup") +
                                  " outcome=ok dur_ms=" + std::to_string(std::max<std::int64_t>(0, elapsed.count())));
  return {};
}

}  // namespace keeper::task
