// The attach tests' shared pieces: a command through the plug-in's
// dispatcher as the page would call it, and a `claude` of the test's own on
// PATH (so an attach asks no login shell for one).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/page_commands/dispatch/gui/dispatch.hpp"
#include "testing/files.hpp"
#include "testing/recording_app.hpp"

namespace terminal_attach_testing {

// The answer's JSON text, "error: <text>" for a refusal, "<no answer>".
inline std::string dispatch_call(testing_support::RecordingApp& app, const std::string& command,
                                 const std::string& args) {
  auto c = testing_support::make_call("plugin:agents|" + command, args);
  EXPECT_TRUE(gui::dispatch(app, c.invocation)) << command;
  const auto answer = c.box->wait(std::chrono::seconds(60));
  if (!answer) return "<no answer>";
  return answer->kind == testing_support::Answer::Kind::Error ? "error: " + answer->text : answer->text;
}

// <dir>/bin with a `claude` that runs `body`; the folder to put first on PATH.
inline std::filesystem::path claude_bin(const std::filesystem::path& dir, const std::string& body) {
  const std::filesystem::path bin = dir / "bin";
  std::filesystem::create_directories(bin);
  testing_support::spill_executable(bin / "claude", "#!/bin/sh\n" + body);
  return bin;
}

}  // namespace terminal_attach_testing
