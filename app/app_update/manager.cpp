/*
 * Runs the update state machine behind one mutex. Checks start from the loop's tick or from
 * check_now; the spawned task then feeds its results back through report, available and fail, and
 * each change goes through transition_locked, which also emits the new status to the page. restart
 * takes a ready release, installs it without holding the mutex, and either hands over to the
 * installer's restart or records the failure. The application is reached through presence_, since
 * tasks and the loop can outlast it.
 */
#include "app/app_update/manager.hpp"

#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "app/app_update/check.hpp"
#include "runtime/blocking.hpp"

namespace app_update {
namespace {

class SystemClock final : public Clock {
 public:
  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

std::shared_ptr<Clock> system_clock() {
  // Allocated and never destroyed, so the detached loop thread can still use the clock while the
  // process exits.
  static auto& clock = *new std::shared_ptr<Clock>(std::make_shared<SystemClock>());
  return clock;
}

// created_ reads the clock through component_, so component_ has to stay declared before created_
// in the class.
UpdateManager::UpdateManager(api::App& app, std::shared_ptr<UpdaterComponent> component, std::string current,
                             bool enabled)
    : app_(app),
      presence_(app.presence()),
      component_(std::move(component)),
      created_(component_->clock->now()) {
  status_.current = std::move(current);
  if (enabled) {
    status_.state = status::Idle{};
  } else {
    status_.state = status::Disabled{};
  }
}

UpdateStatus UpdateManager::status_snapshot() const {
  std::lock_guard lock(mutex_);
  return status_;
}

// The event is emitted with mutex_ held, which keeps emitted order equal to status order. mutex_
// is not recursive, so a listener run inside emit must not call back into a method that locks it.
void UpdateManager::transition_locked(UpdateEvent event) {
  app_update::transition(status_, pending_archive_, std::move(event), [this](const std::string& json) {
    presence_->with([&] { (void)app_.emit("shell:update-state", json); });
  });
}

void UpdateManager::start_check_locked() {
  // Taken at the start of a check, so the interval runs from start to start however long a
  // download takes.
  last_check_ = component_->clock->now();
  transition_locked(event::CheckStarted{});
  spawn_check_and_download(shared_from_this());
}

bool UpdateManager::tick() {
  std::lock_guard lock(mutex_);
  if (!may_start_check(status_)) return false;
  const auto now = component_->clock->now();
  // With a first check at 60 s and an interval of 14,400 s, a manager created at 0 checks at 60 s
  // and next at 14,460 s. A manual check sets last_check_ as well and so pushes the next automatic
  // one back.
  const bool due = last_check_ ? now - *last_check_ >= component_->timings.interval
                               : now - created_ >= component_->timings.first_check;
  if (!due) return false;
  start_check_locked();
  return true;
}

UpdateStatus UpdateManager::check_now() {
  std::lock_guard lock(mutex_);
  // No due time is looked at here. When a check starts, the returned status is already the
  // checking one.
  if (may_start_check(status_)) start_check_locked();
  return status_;
}

void UpdateManager::report(UpdateEvent event) {
  std::lock_guard lock(mutex_);
  transition_locked(std::move(event));
}

void UpdateManager::fail(event::Failed failed) {
  std::lock_guard lock(mutex_);
  // Dropped under the same lock as the status change, so restart cannot see a failed status with a
  // release still pending.
  pending_update_.reset();
  transition_locked(std::move(failed));
}

void UpdateManager::available(ReleaseRecord release, event::Available event) {
  std::lock_guard lock(mutex_);
  pending_update_ = std::move(release);
  transition_locked(std::move(event));
}

void UpdateManager::restart(api::Resolver resolver) {
  ReleaseRecord release;
  std::vector<std::uint8_t> archive;
  {
    std::lock_guard lock(mutex_);
    // All three must hold: the status says ready, and both the archive and its release record are
    // there. Otherwise the call is answered at once and the status stays as it is.
    if (!status_.is<status::Ready>() || !pending_archive_ || !pending_update_) {
      resolver.error("no update is ready");
      return;
    }
    // Copies, so the install can run for minutes without the mutex and without depending on the
    // members.
    release = *pending_update_;
    archive = *pending_archive_;
    // Leaving the ready status in the same locked block makes a second restart call fail the test
    // above, so two installs cannot overlap.
    transition_locked(event::InstallStarted{});
  }
  auto self = shared_from_this();
  auto task = [self, release = std::move(release), archive = std::move(archive),
               resolver = std::move(resolver)]() mutable -> boost::asio::awaitable<void> {
    // Refers to the task's own captures, which stay alive because the task waits for the job to
    // finish.
    auto job = [&self, &release, &archive]() -> std::expected<void, std::string> {
      if (!self->component_->installer) return std::unexpected(std::string("this build has no installer"));
      return self->component_->installer->install(release, archive);
    };
    std::expected<void, std::string> installed;
    try {
      installed = co_await runtime::blocking(std::move(job));
    } catch (const std::exception& e) {
      // An exception from the blocking job becomes an ordinary failed install, so the page still
      // gets its answer and the status does not stay at installing.
      installed = std::unexpected(std::string("the install task failed: ") + e.what());
    }
    if (installed) {
      {
        // the application ends with its call unanswered
        std::lock_guard lock(self->mutex_);
        self->restart_call_ = std::move(resolver);
      }
      self->presence_->with([&] { self->component_->installer->restart(self->app_); });
      co_return;
    }
    // The status changes before the call is answered, so a page that asks for the state on
    // receiving the error already sees the failure.
    self->fail(event::Failed{installed.error(), std::nullopt, UpdateStage::Install, std::nullopt});
    resolver.error(installed.error());
  };
  presence_->with([&] { boost::asio::co_spawn(app_.runtime(), std::move(task), boost::asio::detached); });
}

void UpdateManager::spawn_update_loop() {
  // The thread keeps only a weak pointer while it sleeps, so it does not hold the manager alive.
  // What it needs between ticks is copied out, since members cannot be read then.
  std::weak_ptr<UpdateManager> weak = weak_from_this();
  std::shared_ptr<Clock> clock = component_->clock;
  const auto tick = component_->timings.tick;
  std::shared_ptr<const api::AppPresence> presence = presence_;
  std::thread([weak, clock, tick, presence] {
    for (;;) {
      // Sleeping comes first, so nothing is checked until one tick period has passed. The loop
      // ends after a sleep when either the manager or the application is gone.
      clock->sleep_for(tick);
      auto self = weak.lock();
      if (!self) return;
      bool alive = presence->with([&] { self->tick(); });
      if (!alive) return;
    }
  }).detach();
}

}  // namespace app_update
