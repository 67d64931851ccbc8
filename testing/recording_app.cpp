/*
 * Stands in for the running application in tests by keeping calls, events and answers in memory
 * behind mutexes. Code under test acts on a RecordingApp and its FakeWindows, which append to
 * records or return an error the test injected. Readers hand back copies, so a test can inspect
 * them while other threads go on writing. Waiting methods pair a mutex with a condition variable
 * that writers notify, and tasks and plug-in setups run with the mutex released, because they may
 * call back into the app. Calls built here carry a responder that shares its answer box with the
 * test.
 */
#include "testing/recording_app.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "app/context/context.hpp"

namespace testing_support {

// ---- FakeWindow ---------------------------------------------------------------

std::optional<std::string> FakeWindow::enter(std::string_view operation, std::string call) {
  // The mutex is not recursive, so callers must not hold it here. Each operation calls this first
  // and takes the lock again afterwards for its own state.
  std::lock_guard lock(mutex_);
  // Recorded before the failure lookup, so a call that is made to fail still shows up in the
  // record.
  calls_.push_back(std::move(call));
  auto it = failures_.find(operation);
  if (it == failures_.end()) return std::nullopt;
  // The error is copied and stays in the map, so later calls of the same operation fail too.
  return it->second;
}

// Unlike the window operations, this query leaves no entry in the call record and cannot be made
// to fail.
bool FakeWindow::is_webview_window() const {
  std::lock_guard lock(mutex_);
  return webview_window_;
}

api::Result<> FakeWindow::show() {
  if (auto err = enter("show", "show")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  visible_ = true;
  return {};
}

api::Result<> FakeWindow::set_focus() {
  if (auto err = enter("set_focus", "set_focus")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  focused_ = true;
  return {};
}

api::Result<bool> FakeWindow::is_visible() {
  if (auto err = enter("is_visible", "is_visible")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  return visible_;
}

api::Result<bool> FakeWindow::is_focused() {
  if (auto err = enter("is_focused", "is_focused")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  return focused_;
}

api::Result<> FakeWindow::set_title(std::string_view title) {
  // The failure key is the bare operation name, while the record also holds the title.
  // fail("set_title", ...) therefore hits calls with any title.
  if (auto err = enter("set_title", "set_title " + std::string(title))) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  title_ = title;
  return {};
}

api::Result<std::string> FakeWindow::title() {
  if (auto err = enter("title", "title")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  return title_;
}

api::Result<> FakeWindow::close() {
  if (auto err = enter("close", "close")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  visible_ = false;
  focused_ = false;
  return {};
}

api::Result<api::Size> FakeWindow::outer_size() {
  if (auto err = enter("outer_size", "outer_size")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  return outer_;
}

api::Result<api::Size> FakeWindow::inner_size() {
  if (auto err = enter("inner_size", "inner_size")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  return inner_;
}

api::Result<api::Position> FakeWindow::outer_position() {
  if (auto err = enter("outer_position", "outer_position")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  return position_;
}

api::Result<> FakeWindow::set_position(api::Position position) {
  const std::string call = "set_position " + std::to_string(position.x) + "," + std::to_string(position.y);
  // Leaving here on an injected error keeps the old position, so position() still answers the last
  // one that was accepted.
  if (auto err = enter("set_position", call)) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  position_ = position;
  return {};
}

api::Result<std::vector<api::Monitor>> FakeWindow::available_monitors() {
  if (auto err = enter("available_monitors", "available_monitors")) return std::unexpected(*err);
  std::lock_guard lock(mutex_);
  return monitors_;
}

api::NativeWebview FakeWindow::native_webview() {
  // The return type has no room for an error, so enter() serves here only to record the call.
  enter("native_webview", "native_webview");
  std::lock_guard lock(mutex_);
  return native_;
}

void FakeWindow::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}
void FakeWindow::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}
void FakeWindow::set_webview_window(bool is_webview) {
  std::lock_guard lock(mutex_);
  webview_window_ = is_webview;
}
void FakeWindow::set_outer(api::Size size) {
  std::lock_guard lock(mutex_);
  outer_ = size;
}
void FakeWindow::set_inner(api::Size size) {
  std::lock_guard lock(mutex_);
  inner_ = size;
}
void FakeWindow::set_monitors(std::vector<api::Monitor> monitors) {
  std::lock_guard lock(mutex_);
  monitors_ = std::move(monitors);
}
void FakeWindow::set_native(api::NativeWebview webview) {
  std::lock_guard lock(mutex_);
  native_ = webview;
}
void FakeWindow::fail(std::string operation, std::string error) {
  std::lock_guard lock(mutex_);
  // A second error for the same operation replaces the first.
  failures_[std::move(operation)] = std::move(error);
}
std::vector<std::string> FakeWindow::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}
std::vector<std::string> FakeWindow::take_calls() {
  std::lock_guard lock(mutex_);
  // Reading and emptying happen under one lock, so a call recorded by another thread lands either
  // in this result or in the next one, never in neither.
  return std::exchange(calls_, {});
}
// Reads the state without going through enter(), so a test's own check adds nothing to the call
// record and ignores an injected is_visible error.
bool FakeWindow::visible() const {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool FakeWindow::focused() const {
  std::lock_guard lock(mutex_);
  return focused_;
}
std::string FakeWindow::current_title() const {
  std::lock_guard lock(mutex_);
  return title_;
}
api::Position FakeWindow::position() const {
  std::lock_guard lock(mutex_);
  return position_;
}

// ---- RecordingApp ---------------------------------------------------------------

struct RecordingApp::Runtime {
  boost::asio::io_context io;
  // Keeps io.run() from returning while no handler is pending. Without it the thread would end at
  // once and work posted later would never run.
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{io.get_executor()};
  // Declared last, so the io_context and the work guard are built before the thread starts using
  // them.
  std::thread thread{[this] { io.run(); }};

  ~Runtime() {
    work.reset();
    // stop() makes run() return without waiting for handlers still queued; the join then waits for
    // one already running. The runtime's own thread must not destroy this object, since it would
    // be joining itself.
    io.stop();
    thread.join();
  }
};

// context_ takes its pointer from own_context_, which works because own_context_ is declared first
// and so is initialized first.
RecordingApp::RecordingApp()
    : own_context_(std::make_unique<app_context::AppContext>()),
      context_(own_context_.get()),
      main_thread_(std::this_thread::get_id()),
      runtime_(std::make_unique<Runtime>()) {}

RecordingApp::RecordingApp(const app_context::AppContext& context)
    : context_(&context), main_thread_(std::this_thread::get_id()), runtime_(std::make_unique<Runtime>()) {}

RecordingApp::~RecordingApp() {
  // Runs in the destructor's body, while the mutex and the records are still alive for a late
  // emit.
  release_states();   // their threads may still emit
  runtime_.reset();  // no runtime work runs while the rest goes
}

api::Result<> RecordingApp::emit(std::string_view event, std::optional<std::string_view> payload) {
  std::lock_guard lock(mutex_);
  // After exit() an event is refused and left out of the record, so wait_emitted() cannot count
  // it.
  if (ended_) return std::unexpected(std::string("the application has ended"));
  // The views are copied into strings, as they need not outlive the call. An absent payload stays
  // nullopt and is thus distinct from an empty one.
  emitted_.push_back(Emitted{std::nullopt, std::string(event),
                             payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt});
  // Wakes both wait_emitted() and pump_until(), which share this condition variable. Each checks
  // its own predicate again.
  changed_.notify_all();
  return {};
}

api::Result<> RecordingApp::emit_to(std::string_view window, std::string_view event,
                                    std::optional<std::string_view> payload) {
  std::lock_guard lock(mutex_);
  if (ended_) return std::unexpected(std::string("the application has ended"));
  emitted_.push_back(Emitted{std::string(window), std::string(event),
                             payload ? std::optional<std::string>(std::string(*payload)) : std::nullopt});
  changed_.notify_all();
  return {};
}

api::Result<> RecordingApp::run_on_main(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    // Checked before the injected error, so once the app has ended that answer wins.
    if (ended_) return std::unexpected(std::string("the run loop has ended"));
    if (run_on_main_error_) return std::unexpected(*run_on_main_error_);
    if (run_mode_ == RunOnMain::Queue) {
      tasks_.push_back(std::move(task));
      changed_.notify_all();
      return {};
    }
  }
  // Reached only in AtOnce mode, on the calling thread whichever it is. The lock is already
  // released, so the task may call emit() or run_on_main() without deadlock.
  task();
  return {};
}

bool RecordingApp::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

// Works in three steps: check the name under the lock, run the setup without it, then store the
// plug-in under the lock again. A duplicate name is reported ahead of an injected failure.
api::Result<> RecordingApp::register_plugin(api::Plugin plugin) {
  {
    std::lock_guard lock(mutex_);
    for (const auto& p : plugins_) {
      if (p->name == plugin.name) return std::unexpected("plugin " + plugin.name + " is already registered");
    }
    if (auto it = registration_failures_.find(plugin.name); it != registration_failures_.end()) {
      return std::unexpected(it->second);
    }
  }
  if (plugin.setup) {
    // The setup receives this app and may call its methods, so the mutex must be free. The plug-in
    // is not listed yet at this point, and a failed setup leaves it unlisted, so the same name can
    // be tried again.
    if (auto set = plugin.setup(*this); !set) return std::unexpected(set.error());
  }
  std::lock_guard lock(mutex_);
  plugins_.push_back(std::make_unique<api::Plugin>(std::move(plugin)));
  return {};
}

std::shared_ptr<api::Window> RecordingApp::window(std::string_view label) {
  return fake(label);
}

std::vector<std::shared_ptr<api::Window>> RecordingApp::windows() {
  std::lock_guard lock(mutex_);
  return {windows_.begin(), windows_.end()};
}

api::Result<> RecordingApp::restore_state(std::string_view label, unsigned flags) {
  std::lock_guard lock(mutex_);
  // Recorded before the error check, so a failing restore is still listed, unlike in reveal_item()
  // and open_file().
  restores_.push_back(Restore{std::string(label), flags});
  if (restore_error_) return std::unexpected(*restore_error_);
  return {};
}

boost::asio::io_context& RecordingApp::runtime() { return runtime_->io; }

void RecordingApp::exit(int code) {
  std::lock_guard lock(mutex_);
  // The first code is kept: exit(1) followed by exit(0) leaves exit_code() at 1.
  if (!exit_code_) exit_code_ = code;
  ended_ = true;
}

std::shared_ptr<FakeWindow> RecordingApp::add_window(std::string label) {
  auto window = std::make_shared<FakeWindow>(label);
  std::lock_guard lock(mutex_);
  // A replaced window moves to the end: with "a" and "b" listed, adding "a" again gives "b", "a".
  // Code still holding the old window keeps a live object that is no longer found by label.
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
  windows_.push_back(window);
  return window;
}

void RecordingApp::remove_window(std::string_view label) {
  std::lock_guard lock(mutex_);
  std::erase_if(windows_, [&](const auto& w) { return w->label() == label; });
}

std::shared_ptr<FakeWindow> RecordingApp::fake(std::string_view label) const {
  std::lock_guard lock(mutex_);
  for (const auto& w : windows_) {
    if (w->label() == label) return w;
  }
  return nullptr;
}

void RecordingApp::set_run_on_main(RunOnMain mode) {
  std::lock_guard lock(mutex_);
  run_mode_ = mode;
}

void RecordingApp::fail_run_on_main(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  run_on_main_error_ = std::move(error);
}

// Takes the whole queue in rounds until a round finds it empty. With two tasks queued, the first
// of which queues a third, round one runs two, round two runs one, and the answer is 3.
std::size_t RecordingApp::pump() {
  std::size_t ran = 0;
  for (;;) {
    std::vector<std::function<void()>> batch;
    {
      std::lock_guard lock(mutex_);
      // Swapping the queue out lets the tasks run unlocked. They may queue more, which goes to
      // tasks_ and not into the vector being iterated.
      batch.swap(tasks_);
    }
    if (batch.empty()) return ran;
    for (auto& task : batch) {
      task();
      ++ran;
    }
  }
}

bool RecordingApp::pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (;;) {
    pump();
    if (done()) return true;
    // One last check at the deadline, so a condition that became true just now still counts. A
    // zero deadline still pumps once.
    if (std::chrono::steady_clock::now() >= end) return done();
    std::unique_lock lock(mutex_);
    // Waits for a new task, but for 5 ms at most, because `done` may depend on state whose change
    // notifies nobody here. The lock ends with this loop pass, before pump() and `done` need the
    // mutex.
    changed_.wait_for(lock, std::chrono::milliseconds(5), [&] { return !tasks_.empty(); });
  }
}

std::size_t RecordingApp::queued() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

void RecordingApp::fail_registration(std::string name, std::string error) {
  std::lock_guard lock(mutex_);
  registration_failures_[std::move(name)] = std::move(error);
}

std::vector<std::string> RecordingApp::plugin_names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& p : plugins_) names.push_back(p->name);
  return names;
}

const api::Plugin* RecordingApp::plugin(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const auto& p : plugins_) {
    // The pointer stays valid as long as the app does: plug-ins are held by unique_ptr, so growth
    // of the vector does not move them, and none is removed.
    if (p->name == name) return p.get();
  }
  return nullptr;
}

std::vector<Emitted> RecordingApp::emitted() const {
  std::lock_guard lock(mutex_);
  return emitted_;
}

bool RecordingApp::wait_emitted(std::size_t count, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  // `count` is a total since construction, as the record is never emptied. With 3 events already
  // emitted, waiting for one more means passing 4.
  return changed_.wait_for(lock, deadline, [&] { return emitted_.size() >= count; });
}

std::vector<RecordingApp::Restore> RecordingApp::restores() const {
  std::lock_guard lock(mutex_);
  return restores_;
}

void RecordingApp::fail_restore(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  restore_error_ = std::move(error);
}

std::optional<int> RecordingApp::exit_code() const {
  std::lock_guard lock(mutex_);
  return exit_code_;
}

void RecordingApp::answer_quit(bool quit) {
  std::lock_guard lock(mutex_);
  quit_answers_.push_back(quit);
}

std::vector<bool> RecordingApp::quit_answers() const {
  std::lock_guard lock(mutex_);
  return quit_answers_;
}

api::Result<> RecordingApp::reveal_item(const std::string& path, api::RevealKind kind) {
  std::lock_guard lock(mutex_);
  // An injected error returns before the record is touched, so reveals() lists successes only.
  if (reveal_error_) return std::unexpected(*reveal_error_);
  reveals_.push_back({path, kind});
  return {};
}

std::vector<RecordingApp::Reveal> RecordingApp::reveals() const {
  std::lock_guard lock(mutex_);
  return reveals_;
}

void RecordingApp::fail_reveal(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  reveal_error_ = std::move(error);
}

api::Result<> RecordingApp::open_file(const std::string& path) {
  std::lock_guard lock(mutex_);
  if (open_error_) return std::unexpected(*open_error_);
  opened_files_.push_back(path);
  return {};
}

std::vector<std::string> RecordingApp::opened_files() const {
  std::lock_guard lock(mutex_);
  return opened_files_;
}

void RecordingApp::fail_open(std::optional<std::string> error) {
  std::lock_guard lock(mutex_);
  open_error_ = std::move(error);
}

// ---- answers -----------------------------------------------------------------

void AnswerBox::put(Answer answer) {
  std::lock_guard lock(mutex_);
  answers_.push_back(std::move(answer));
  changed_.notify_all();
}

std::vector<Answer> AnswerBox::answers() const {
  std::lock_guard lock(mutex_);
  return answers_;
}

std::optional<Answer> AnswerBox::wait(std::chrono::milliseconds deadline) const {
  std::unique_lock lock(mutex_);
  if (!changed_.wait_for(lock, deadline, [&] { return !answers_.empty(); })) return std::nullopt;
  // Answers a copy and leaves the original in the box, so a repeated wait gets the same first
  // answer at once.
  return answers_.front();
}

void RecordingResponder::json(std::string text) { box_->put(Answer{Answer::Kind::Json, std::move(text), {}}); }

void RecordingResponder::bytes(std::vector<std::uint8_t> body) {
  box_->put(Answer{Answer::Kind::Bytes, {}, std::move(body)});
}

void RecordingResponder::error(std::string text) { box_->put(Answer{Answer::Kind::Error, std::move(text), {}}); }

namespace {

// Builds the invocation and its answer path. The box is shared between the responder and the
// returned Call, so answers stay readable after the invocation has been moved into a handler and
// destroyed.
Call make(std::string_view name, api::Body body, std::string window) {
  Call call;
  call.box = std::make_shared<AnswerBox>();
  api::Invocation& inv = call.invocation;
  inv.name = std::string(name);
  constexpr std::string_view kPrefix = "plugin:";
  // Both the prefix and a bar are required; otherwise the whole name becomes the command and the
  // module keeps its default.
  if (name.starts_with(kPrefix) && name.find('|') != std::string_view::npos) {
    const std::size_t bar = name.find('|');
    // For "plugin:store|load" the prefix is 7 long and the bar is at 12, so the module is the 5
    // characters "store" and the command starts at 13 with "load". Only the first bar splits:
    // "plugin:a|b|c" gives the command "b|c".
    inv.module = std::string(name.substr(kPrefix.size(), bar - kPrefix.size()));
    inv.command = std::string(name.substr(bar + 1));
  } else {
    inv.command = std::string(name);
  }
  inv.body = std::move(body);
  // Copied here and moved on the next line; the order matters, since the string is spent after the
  // move.
  inv.webview_label = window;
  inv.window_label = std::move(window);
  inv.resolver = api::Resolver(inv.name, std::make_unique<RecordingResponder>(call.box));
  return call;
}

}  // namespace

Call make_call(std::string_view name, std::string json_args, std::string window) {
  return make(name, api::Body(std::move(json_args)), std::move(window));
}

Call make_raw_call(std::string_view name, api::RawBody body, std::string window) {
  return make(name, api::Body(std::move(body)), std::move(window));
}

// ---- kit log lines -------------------------------------------------------------

KitLogCapture::KitLogCapture() : lines_(std::make_shared<Lines>()) {
  std::shared_ptr<Lines> lines = lines_;
  // The sink captures the shared Lines and not `this`, so the storage lives as long as the sink
  // does, even past this object. Lines go only into the capture meanwhile; this sink does not pass
  // them on to the previous one.
  previous_ = spawn_gate::install_log_sink([lines](std::string_view line) {
    std::lock_guard lock(lines->mutex);
    lines->lines.emplace_back(line);
    lines->changed.notify_all();
  });
}

// Puts the earlier sink back, so nested captures must end in reverse order of creation. Otherwise
// the older one's end would cut off the newer, and the newer one's end would reinstall the older
// one's sink.
KitLogCapture::~KitLogCapture() { spawn_gate::install_log_sink(std::move(previous_)); }

std::vector<std::string> KitLogCapture::lines() const {
  std::lock_guard lock(lines_->mutex);
  return lines_->lines;
}

std::vector<std::string> KitLogCapture::matching(std::string_view needle) const {
  std::vector<std::string> out;
  for (std::string& line : lines()) {
    // lines() returned a copy, so moving strings out of it leaves the capture unchanged. An empty
    // needle matches every line.
    if (line.find(needle) != std::string::npos) out.push_back(std::move(line));
  }
  return out;
}

std::vector<std::string> KitLogCapture::take() {
  std::lock_guard lock(lines_->mutex);
  return std::exchange(lines_->lines, {});
}

bool KitLogCapture::wait_for(std::string_view needle, std::chrono::milliseconds deadline) const {
  std::unique_lock lock(lines_->mutex);
  // Lines already held are checked first, so a match written earlier returns at once. Lines
  // removed by take() are no longer seen.
  return lines_->changed.wait_for(lock, deadline, [&] {
    for (const std::string& line : lines_->lines) {
      if (line.find(needle) != std::string::npos) return true;
    }
    return false;
  });
}

}  // namespace testing_support
