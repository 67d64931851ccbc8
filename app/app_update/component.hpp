// The updater component: what the update manager asks of the outside world,
// each behind a small interface with a system version and test ones: the
// clock the loop and deadlines run on, the feed check, the installer and the
// restart. The updater plug-in (plugin.hpp) registers one as managed state.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "app/api/app.hpp"
#include "app/app_update/release.hpp"

namespace app_update {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps the loop's wait (a test clock advances its time instead).
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};
std::shared_ptr<Clock> system_clock();

// The durations of the loop and of a check.
struct Timings {
  std::chrono::milliseconds tick{std::chrono::seconds(60)};
  std::chrono::milliseconds first_check{std::chrono::seconds(60)};
  std::chrono::milliseconds interval{std::chrono::seconds(14400)};
  std::chrono::milliseconds check_deadline{std::chrono::seconds(60)};
  std::chrono::milliseconds head{std::chrono::seconds(60)};
  std::chrono::milliseconds piece{std::chrono::seconds(60)};
  std::chrono::milliseconds body{std::chrono::seconds(1800)};
  std::chrono::milliseconds progress_every{500};
};

// Installs a verified archive. Blocking: called on the blocking pool.
class Installer {
 public:
  virtual ~Installer() = default;
  virtual std::expected<void, std::string> install(const ReleaseRecord& release,
                                                   std::span<const std::uint8_t> archive) = 0;
  // Ends the application and starts the installed one; called after a
  // successful install, from the runtime.
  virtual void restart(api::App& app) = 0;
};

struct UpdaterComponent {
  std::shared_ptr<Clock> clock = system_clock();
  Timings timings;
  std::optional<std::filesystem::path> extra_ca;  // tests' CA: trusted beside the system's
  std::shared_ptr<Installer> installer;           // none: every install fails
};

}  // namespace app_update
