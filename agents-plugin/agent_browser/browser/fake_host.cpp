/*
 * Plays the part of a web view host entirely in memory, so callers can be driven without a window
 * or a browser engine. Most operations follow one path: take the lock, append a line to `calls_`,
 * answer a planted error if there is one, then read or change `views_`. Because the line is
 * written first, refused calls are in the record too. One mutex guards all the state; the public
 * methods take it, while `note` and `add_view` rely on their caller holding it.
 */
#include "agents-plugin/agent_browser/browser/fake_host.hpp"

#include <utility>

#include <fmt/format.h>

namespace browser {

namespace {

std::string rect_text(Rect r) { return fmt::format("{} {} {} {}", r.x, r.y, r.width, r.height); }

}  // namespace

// Must not lock: the caller already holds `mutex_`, and a std::mutex cannot be taken twice by one
// thread.
void FakeWebviewHost::note(std::string line) { calls_.push_back(std::move(line)); }

bool FakeWebviewHost::has_main_window() {
  std::lock_guard lock(mutex_);
  return main_window_;
}

HostResult<> FakeWebviewHost::create(const ViewSetup& setup) {
  std::function<void(const ViewSetup&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied so that the hook runs unlocked and may itself call this host without deadlocking.
    // Whatever it calls is recorded ahead of the create line, and a change it makes, such as
    // taking the main window away, decides how this create ends.
    hook = during_create_;
  }
  if (hook) hook(setup);
  std::lock_guard lock(mutex_);
  note(fmt::format("create {} {}", setup.label, setup.url));
  return add_view(setup, create_error_);
}

bool FakeWebviewHost::exists(std::string_view label) {
  std::lock_guard lock(mutex_);
  return views_.find(label) != views_.end();
}

void FakeWebviewHost::set_bounds(std::string_view label, Rect bounds) {
  std::lock_guard lock(mutex_);
  note(fmt::format("bounds {} {}", label, rect_text(bounds)));
  // An unknown label is recorded and otherwise ignored, with no error to the caller.
  if (auto it = views_.find(label); it != views_.end()) it->second.bounds = bounds;
}

void FakeWebviewHost::show(std::string_view label) {
  std::lock_guard lock(mutex_);
  note(fmt::format("show {}", label));
  if (auto it = views_.find(label); it != views_.end()) it->second.shown = true;
}

void FakeWebviewHost::hide(std::string_view label) {
  std::lock_guard lock(mutex_);
  note(fmt::format("hide {}", label));
  if (auto it = views_.find(label); it != views_.end()) it->second.shown = false;
}

void FakeWebviewHost::raise(std::string_view label) {
  std::lock_guard lock(mutex_);
  // No stacking order is kept, so the recorded line is the only trace of a raise.
  note(fmt::format("raise {}", label));
}

void FakeWebviewHost::conceal(std::string_view label) {
  std::lock_guard lock(mutex_);
  note(fmt::format("conceal {}", label));
  if (auto it = views_.find(label); it != views_.end()) {
    // The old bounds are lost: a later `show` makes the view visible again but still with empty
    // bounds, until `set_bounds` is called.
    it->second.bounds = Rect{};
    it->second.shown = false;
  }
}

HostResult<> FakeWebviewHost::navigate(std::string_view label, std::string_view url) {
  std::lock_guard lock(mutex_);
  note(fmt::format("navigate {} {}", label, url));
  auto it = views_.find(label);
  if (it == views_.end()) return std::unexpected(fmt::format("web view {} is gone", label));
  // Only the current address moves; `setup.url` keeps the one the view was made with.
  it->second.url = std::string(url);
  return {};
}

HostResult<> FakeWebviewHost::reload(std::string_view label) {
  std::lock_guard lock(mutex_);
  note(fmt::format("reload {}", label));
  if (!views_.contains(label)) return std::unexpected(fmt::format("web view {} is gone", label));
  return {};
}

HostResult<std::string> FakeWebviewHost::evaluate(std::string_view label, std::string_view script) {
  std::lock_guard lock(mutex_);
  note(fmt::format("evaluate {} {}", label, script));
  // The planted error comes before the lookup, so it is also the answer for a label that has no
  // view.
  if (evaluate_error_) return std::unexpected(*evaluate_error_);
  if (!views_.contains(label)) return std::unexpected(fmt::format("web view {} is gone", label));
  return std::string("null");
}

void FakeWebviewHost::run_script(std::string_view label, std::string_view script,
                                 std::function<void(const std::string& error)> failed) {
  // Carried out of the locked block so that `failed` may call back into the host. It runs on the
  // calling thread before `run_script` returns, and not at all on success.
  std::optional<std::string> error;
  {
    std::lock_guard lock(mutex_);
    note(fmt::format("script {} {}", label, script));
    if (evaluate_error_) {
      error = evaluate_error_;
    } else if (!views_.contains(label)) {
      error = fmt::format("web view {} is gone", label);
    }
  }
  if (error && failed) failed(*error);
}

void FakeWebviewHost::during_create(std::function<void(const ViewSetup&)> hook) {
  std::lock_guard lock(mutex_);
  during_create_ = std::move(hook);
}

HostResult<Snapshot> FakeWebviewHost::snapshot(std::string_view label) {
  std::lock_guard lock(mutex_);
  note(fmt::format("snapshot {}", label));
  // The label is not looked up: planted pixels are answered even for a view that does not exist.
  if (!snapshot_) return std::unexpected("captureFailed");
  return *snapshot_;
}

void FakeWebviewHost::answer_snapshots(std::optional<Snapshot> shot) {
  std::lock_guard lock(mutex_);
  snapshot_ = std::move(shot);
}

HostResult<> FakeWebviewHost::close(std::string_view label) {
  std::lock_guard lock(mutex_);
  note(fmt::format("close {}", label));
  if (close_error_) return std::unexpected(*close_error_);
  if (!keep_after_close_) {
    // Closing an unknown label succeeds, unlike `navigate` or `reload`. The count in `creates_`
    // stays.
    if (auto it = views_.find(label); it != views_.end()) views_.erase(it);
  }
  return {};
}

HostResult<> FakeWebviewHost::remove_store(const StoreId& store, std::chrono::steady_clock::time_point) {
  std::lock_guard lock(mutex_);
  note(fmt::format("remove_store {}", store.text));
  return {};
}

HostResult<> FakeWebviewHost::popup(std::string_view label, const StoreId& store, std::string_view url,
                                    const WindowFeatures& features) {
  std::lock_guard lock(mutex_);
  std::string line = fmt::format("popup {} {} {}", label, store.text, url);
  // Size and position are added only when given: 400 by 300 at 10, 20 ends the line with " 400x300
  // at 10 20". No entry is made in `views_`, so `exists` does not find the popup.
  if (features.size) line += fmt::format(" {}x{}", features.size->first, features.size->second);
  if (features.position) line += fmt::format(" at {} {}", features.position->first, features.position->second);
  note(std::move(line));
  if (popup_error_) return std::unexpected(*popup_error_);
  return {};
}

HostResult<> FakeWebviewHost::related_view(const ViewSetup& setup) {
  std::lock_guard lock(mutex_);
  note(fmt::format("related {} {}", setup.label, setup.url));
  return add_view(setup, related_error_);
}

HostResult<> FakeWebviewHost::add_view(const ViewSetup& setup, const std::optional<std::string>& error) {
  // The order decides which error is seen: a missing main window hides a planted error, which
  // hides a taken label.
  if (!main_window_) return std::unexpected("no main window");
  if (error) return std::unexpected(*error);
  if (views_.contains(setup.label)) return std::unexpected(fmt::format("a web view labelled `{}` exists already", setup.label));
  View v;
  v.setup = setup;
  v.bounds = setup.bounds;
  v.url = setup.url;
  // Counted past the refusals, so failed attempts do not add up. Create, close and create again
  // gives the second view a count of 2.
  v.creates = ++creates_[setup.label];
  views_.emplace(setup.label, std::move(v));
  return {};
}

std::vector<std::string> FakeWebviewHost::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void FakeWebviewHost::clear_calls() {
  std::lock_guard lock(mutex_);
  calls_.clear();
}

std::optional<FakeWebviewHost::View> FakeWebviewHost::view(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = views_.find(label);
  if (it == views_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeWebviewHost::labels() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // The map is ordered, so labels come out sorted, not in order of creation.
  for (const auto& [label, v] : views_) out.push_back(label);
  return out;
}

void FakeWebviewHost::set_main_window(bool present) {
  std::lock_guard lock(mutex_);
  // Views already in the table stay; only `has_main_window` and `add_view` look at this flag.
  main_window_ = present;
}

void FakeWebviewHost::fail_creates(std::string error) {
  std::lock_guard lock(mutex_);
  create_error_ = std::move(error);
}

void FakeWebviewHost::fail_closes(std::string error) {
  std::lock_guard lock(mutex_);
  close_error_ = std::move(error);
}

void FakeWebviewHost::fail_evaluations(std::string error) {
  std::lock_guard lock(mutex_);
  // Shared by `evaluate` and `run_script`, so both fail from here on.
  evaluate_error_ = std::move(error);
}

void FakeWebviewHost::fail_popups(std::string error) {
  std::lock_guard lock(mutex_);
  popup_error_ = std::move(error);
}

void FakeWebviewHost::fail_related_views(std::string error) {
  std::lock_guard lock(mutex_);
  related_error_ = std::move(error);
}

void FakeWebviewHost::keep_after_close(bool keep) {
  std::lock_guard lock(mutex_);
  // While set, a closed label still counts as taken, so creating it again is refused.
  keep_after_close_ = keep;
}

int FakeWebviewHost::creates_of(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = creates_.find(label);
  // Looked up with `find`, since indexing would insert an entry for a label never made.
  return it == creates_.end() ? 0 : it->second;
}

}  // namespace browser
