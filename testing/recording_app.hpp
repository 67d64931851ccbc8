// A recording api::App for tests of the shell's code and of the plug-ins: no
// GTK, no display. It records what the code under test asks of the
// application (events, main-thread tasks, plug-in registrations, state
// restores, an exit) and holds fake windows whose answers the test sets and
// whose calls it reads back. Its runtime is an io_context of its own run by
// one thread for the life of the object.
//
// The "main thread" is the thread that made the object: is_main_thread()
// answers true there and in the tasks pump() runs. Main-thread tasks queue
// until the test pumps them (RunOnMain::Queue, the default) or run at once
// inside run_on_main (RunOnMain::AtOnce, for code whose test has no pump).
//
// Every member may be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/api/app.hpp"
#include "app/api/invocation.hpp"
#include "app/api/window.hpp"
#include "kit/spawn_gate.hpp"

namespace testing_support {

// A window whose answers the test sets. Every call is recorded as one text:
// "show", "set_focus", "is_visible", "is_focused", "set_title <title>",
// "title", "close", "outer_size", "inner_size", "outer_position",
// "set_position <x>,<y>", "available_monitors", "native_webview". An
// operation the test made fail (fail()) answers that error and changes
// nothing; show() makes the window visible, set_focus() focused, close()
// hidden and unfocused (the window stays listed).
class FakeWindow : public api::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}

  const std::string& label() const override { return label_; }
  bool is_webview_window() const override;

  api::Result<> show() override;
  api::Result<> set_focus() override;
  api::Result<bool> is_visible() override;
  api::Result<bool> is_focused() override;
  api::Result<> set_title(std::string_view title) override;
  api::Result<std::string> title() override;
  api::Result<> close() override;
  api::Result<api::Size> outer_size() override;
  api::Result<api::Size> inner_size() override;
  api::Result<api::Position> outer_position() override;
  api::Result<> set_position(api::Position position) override;
  api::Result<std::vector<api::Monitor>> available_monitors() override;
  api::NativeWebview native_webview() override;

  // ---- what the test sets ----
  void set_visible(bool visible);
  void set_focused(bool focused);
  void set_webview_window(bool is_webview);
  void set_outer(api::Size size);
  void set_inner(api::Size size);
  void set_monitors(std::vector<api::Monitor> monitors);
  void set_native(api::NativeWebview webview);
  // Makes the operation named as in the call record ("show", "set_position",
  // "is_visible", ...) answer `error` from now on.
  void fail(std::string operation, std::string error);

  // ---- what the test reads ----
  std::vector<std::string> calls() const;
  // The calls since the last take.
  std::vector<std::string> take_calls();
  bool visible() const;
  bool focused() const;
  std::string current_title() const;
  api::Position position() const;

 private:
  // Records `call` and answers the error set for `operation`, if any.
  std::optional<std::string> enter(std::string_view operation, std::string call);

  const std::string label_;
  mutable std::mutex mutex_;  // guards every member below; taken alone
  std::vector<std::string> calls_;
  std::map<std::string, std::string, std::less<>> failures_;  // operation -> error
  bool visible_ = false;
  bool focused_ = false;
  bool webview_window_ = true;
  std::string title_;
  api::Size outer_{1830, 1116};
  api::Size inner_{1830, 1116};
  api::Position position_{};
  std::vector<api::Monitor> monitors_;
  api::NativeWebview native_{};
};

// One emitted event: `window` is set for emit_to.
struct Emitted {
  std::optional<std::string> window;
  std::string event;
  std::optional<std::string> payload;
  friend bool operator==(const Emitted&, const Emitted&) = default;
};

class RecordingApp : public api::App {
 public:
  enum class RunOnMain : std::uint8_t { Queue, AtOnce };

  // With a default-built context (every field empty) unless one is given;
  // a given context must outlive the object.
  RecordingApp();
  explicit RecordingApp(const app_context::AppContext& context);
  ~RecordingApp() override;
  RecordingApp(const RecordingApp&) = delete;
  RecordingApp& operator=(const RecordingApp&) = delete;

  // ---- api::App ----
  api::Result<> emit(std::string_view event, std::optional<std::string_view> payload) override;
  api::Result<> emit_to(std::string_view window, std::string_view event,
                        std::optional<std::string_view> payload) override;
  api::Result<> run_on_main(std::function<void()> task) override;
  bool is_main_thread() const override;
  // Runs the setup on the calling thread; the name "taken" or a failure set
  // with fail_registration() refuses without running it.
  api::Result<> register_plugin(api::Plugin plugin) override;
  std::shared_ptr<api::Window> window(std::string_view label) override;
  std::vector<std::shared_ptr<api::Window>> windows() override;
  // Records the call; answers the error set with fail_restore() if any.
  api::Result<> restore_state(std::string_view label, unsigned flags) override;
  boost::asio::io_context& runtime() override;
  // Records the code and ends the run loop (later run_on_main calls fail).
  void exit(int code) override;
  const app_context::AppContext& context() const override { return *context_; }
  // Records the answer to a held quit.
  void answer_quit(bool quit) override;
  // Records the path and kind; answers the error set with fail_reveal() if any
  // (then nothing is recorded).
  api::Result<> reveal_item(const std::string& path, api::RevealKind kind) override;
  // Records the path; answers the error set with fail_open() if any (then
  // nothing is recorded).
  api::Result<> open_file(const std::string& path) override;

  // ---- windows ----
  // Adds a window at the end of the order (replacing one of the same label).
  std::shared_ptr<FakeWindow> add_window(std::string label);
  void remove_window(std::string_view label);
  std::shared_ptr<FakeWindow> fake(std::string_view label) const;

  // ---- main-thread tasks ----
  void set_run_on_main(RunOnMain mode);
  // Makes run_on_main fail with `error` (none: succeed again).
  void fail_run_on_main(std::optional<std::string> error);
  // Runs the queued tasks (and those they queue) on the calling thread as the
  // main thread; answers how many ran.
  std::size_t pump();
  // Pumps until `done` answers true or `deadline` passes; answers `done()`.
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds deadline);
  std::size_t queued() const;

  // ---- plug-ins ----
  // Makes the registration of `name` fail with `error` without running its setup.
  void fail_registration(std::string name, std::string error);
  // The registered plug-ins' names, in registration order.
  std::vector<std::string> plugin_names() const;
  // The registered plug-in, or null.
  const api::Plugin* plugin(std::string_view name) const;

  // ---- records ----
  std::vector<Emitted> emitted() const;
  // Waits until at least `count` events were emitted or `deadline` passes.
  bool wait_emitted(std::size_t count, std::chrono::milliseconds deadline) const;
  struct Restore {
    std::string label;
    unsigned flags = 0;
    friend bool operator==(const Restore&, const Restore&) = default;
  };
  std::vector<Restore> restores() const;
  void fail_restore(std::optional<std::string> error);
  std::optional<int> exit_code() const;
  // The answers given to held quits, in order.
  std::vector<bool> quit_answers() const;
  struct Reveal {
    std::string path;
    api::RevealKind kind = api::RevealKind::SelectItem;
    friend bool operator==(const Reveal&, const Reveal&) = default;
  };
  // The paths handed to reveal_item, in order.
  std::vector<Reveal> reveals() const;
  void fail_reveal(std::optional<std::string> error);
  // The paths handed to open_file, in order.
  std::vector<std::string> opened_files() const;
  void fail_open(std::optional<std::string> error);

 private:
  struct Runtime;  // the io_context and its thread; keeps Asio out of this header

  std::unique_ptr<app_context::AppContext> own_context_;  // the default one, when none was given
  const app_context::AppContext* context_;
  const std::thread::id main_thread_;
  std::unique_ptr<Runtime> runtime_;

  // Lock order: mutex_ alone; no user code (tasks, setups, handlers) runs under it.
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;  // an event emitted
  std::vector<Emitted> emitted_;
  std::vector<std::function<void()>> tasks_;
  RunOnMain run_mode_ = RunOnMain::Queue;
  std::optional<std::string> run_on_main_error_;
  std::vector<std::shared_ptr<FakeWindow>> windows_;
  std::vector<std::unique_ptr<api::Plugin>> plugins_;  // stable addresses for plugin()
  std::map<std::string, std::string, std::less<>> registration_failures_;
  std::vector<Restore> restores_;
  std::optional<std::string> restore_error_;
  std::optional<int> exit_code_;
  std::vector<bool> quit_answers_;
  std::vector<Reveal> reveals_;
  std::optional<std::string> reveal_error_;
  std::vector<std::string> opened_files_;
  std::optional<std::string> open_error_;
  bool ended_ = false;
};

// ---- answers -----------------------------------------------------------------

// One answer a call got.
struct Answer {
  enum class Kind : std::uint8_t { Json, Bytes, Error };
  Kind kind = Kind::Json;
  std::string text;                // the JSON text or the error text
  std::vector<std::uint8_t> bytes;  // for Kind::Bytes
};

// Where a RecordingResponder puts its answers; shared with the test.
class AnswerBox {
 public:
  void put(Answer answer);
  // Every answer so far (a call answers once; more would be a fault to see).
  std::vector<Answer> answers() const;
  // The first answer, waiting up to `deadline` for it.
  std::optional<Answer> wait(std::chrono::milliseconds deadline = std::chrono::seconds(10)) const;

 private:
  mutable std::mutex mutex_;  // guards answers_
  mutable std::condition_variable changed_;
  std::vector<Answer> answers_;
};

class RecordingResponder : public api::Responder {
 public:
  explicit RecordingResponder(std::shared_ptr<AnswerBox> box) : box_(std::move(box)) {}
  void json(std::string text) override;
  void bytes(std::vector<std::uint8_t> body) override;
  void error(std::string text) override;

 private:
  std::shared_ptr<AnswerBox> box_;
};

// A call as the shell would hand it to a handler: `name` as invoked (a
// "plugin:<m>|<c>" name is split into module and command), the JSON text of
// its arguments, from window and webview `window` (the webview's label is the
// window's), answered into the returned box.
struct Call {
  api::Invocation invocation;
  std::shared_ptr<AnswerBox> box;
};
Call make_call(std::string_view name, std::string json_args = "{}", std::string window = "main");
// The same with a raw body.
Call make_raw_call(std::string_view name, api::RawBody body, std::string window = "main");

// ---- kit log lines -------------------------------------------------------------

// Captures every line written through spawn_gate::log_line while it lives.
class KitLogCapture {
 public:
  KitLogCapture();
  ~KitLogCapture();
  KitLogCapture(const KitLogCapture&) = delete;
  KitLogCapture& operator=(const KitLogCapture&) = delete;

  std::vector<std::string> lines() const;
  // The lines holding `needle`.
  std::vector<std::string> matching(std::string_view needle) const;
  // The lines since the last take.
  std::vector<std::string> take();
  // Waits until a line holding `needle` was written or `deadline` passes.
  bool wait_for(std::string_view needle, std::chrono::milliseconds deadline) const;

 private:
  struct Lines {
    mutable std::mutex mutex;  // guards lines
    std::condition_variable changed;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Lines> lines_;
  spawn_gate::LogSink previous_;
};

}  // namespace testing_support
