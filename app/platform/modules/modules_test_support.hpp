// What the modules' tests share: the application context of this build over
// an empty asset table, a recording app with the groups registered, and a
// call that waits for its answer while the main thread's work (queued tasks
// and, under a display, GLib's own sources) runs.
#pragma once

#include <glib.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "app/context/context.hpp"
#include "app/platform/modules/modules.hpp"
#include "testing/recording_app.hpp"

namespace modules_test {

inline const app_context::AppContext& real_context() {
  static const app_context::AssetTable table({}, {}, {});
  static const std::unique_ptr<app_context::AppContext> context = [] {
    auto made = app_context::main_window_context(table);
    if (!made) std::abort();
    return std::move(*made);
  }();
  return *context;
}

struct Fixture {
  testing_support::RecordingApp app{real_context()};
  Fixture() {
    app.add_window("main");
    for (auto& plugin : platform::modules::builtin_groups()) EXPECT_TRUE(app.register_plugin(std::move(plugin)));
    EXPECT_TRUE(app.register_plugin(platform::modules::opener()));
    EXPECT_TRUE(app.register_plugin(platform::modules::dialog()));
    EXPECT_TRUE(app.register_plugin(platform::modules::clipboard_manager()));
  }

  // Invokes "plugin:<module>|<command>" and waits for the answer; none when
  // the module does not take the command (or no answer came in time).
  std::optional<testing_support::Answer> call(std::string_view name, std::string args = "{}",
                                              std::chrono::milliseconds deadline = std::chrono::seconds(10)) {
    auto made = testing_support::make_call(name, std::move(args));
    return run(std::move(made), deadline);
  }

  std::optional<testing_support::Answer> run(testing_support::Call made, std::chrono::milliseconds deadline) {
    const api::Plugin* plugin = app.plugin(made.invocation.module);
    if (plugin == nullptr) return std::nullopt;
    if (!plugin->invoke(made.invocation)) return std::nullopt;
    auto box = made.box;
    app.pump_until(
        [&] {
          while (g_main_context_iteration(nullptr, FALSE)) {
          }
          return !box->answers().empty();
        },
        deadline);
    auto answers = box->answers();
    if (answers.empty()) return std::nullopt;
    return answers.front();
  }

  // The JSON answer's text; a failure names the error instead.
  std::string json(std::string_view name, std::string args = "{}") {
    auto answer = call(name, std::move(args));
    if (!answer) return "<no answer>";
    if (answer->kind == testing_support::Answer::Kind::Error) return "<error> " + answer->text;
    if (answer->kind == testing_support::Answer::Kind::Bytes) return "<bytes>";
    return answer->text;
  }

  // The error text of a call that must fail.
  std::string error(std::string_view name, std::string args = "{}") {
    auto answer = call(name, std::move(args));
    if (!answer) return "<no answer>";
    if (answer->kind != testing_support::Answer::Kind::Error) return "<answered> " + answer->text;
    return answer->text;
  }
};

}  // namespace modules_test
