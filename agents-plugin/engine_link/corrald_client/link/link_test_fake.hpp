// Test support: one run of tests/fakes/fake_engine with a script, in a
// scratch directory of its own; the process is killed and reaped when the
// object goes.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "testing/files.hpp"
#include "tests/e2e/harness.hpp"

namespace link_test {

struct FakeEngine {
  e2e::ScratchDir dir;
  std::optional<e2e::Process> process;
  std::uint16_t port = 0;

  std::filesystem::path log_path() const { return dir.path() / "fake.log"; }
  std::string log_text() const {
    std::error_code ec;
    if (!std::filesystem::exists(log_path(), ec)) return {};
    return testing_support::slurp(log_path());
  }
  bool log_has(std::string_view needle) const { return log_text().find(needle) != std::string::npos; }

  // Starts the fake with `script`; `runner` goes before the program (for
  // example setpriv and its options). The directory is opened to every user
  // when `open_dir` is set, so a fake under another uid can write there.
  static std::unique_ptr<FakeEngine> start(const std::string& script, std::vector<std::string> runner = {},
                                           bool open_dir = false, std::vector<std::string> extra_env = {}) {
    auto fake = std::make_unique<FakeEngine>();
    const auto dir = fake->dir.path();
    if (open_dir) {
      std::filesystem::permissions(dir, std::filesystem::perms::all);
    }
    {
      std::ofstream out(dir / "script");
      out << script;
    }
    const auto port_file = dir / "port";
    std::vector<std::string> args = runner;
    args.emplace_back(VANTORY_FAKE_ENGINE);
    const std::filesystem::path exe =
        runner.empty() ? std::filesystem::path(VANTORY_FAKE_ENGINE) : std::filesystem::path(runner.front());
    std::vector<std::string> env = {"FAKE_ENGINE_SCRIPT=" + (dir / "script").string(),
                                    "FAKE_ENGINE_PORT_FILE=" + port_file.string(),
                                    "FAKE_ENGINE_LOG=" + fake->log_path().string(), "PATH=/usr/bin:/bin",
                                    "ASAN_OPTIONS=detect_leaks=0"};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    auto proc = e2e::Process::spawn(exe, args, env, dir, dir / "stdout", dir / "stderr");
    if (!proc) return nullptr;
    fake->process.emplace(std::move(*proc));
    const auto deadline = std::chrono::steady_clock::now() + e2e::kWait;
    while (std::chrono::steady_clock::now() < deadline) {
      std::error_code ec;
      if (std::filesystem::exists(port_file, ec)) {
        fake->port = static_cast<std::uint16_t>(std::stoul(testing_support::slurp(port_file)));
        return fake;
      }
      if (!fake->process->running()) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return nullptr;
  }

  ~FakeEngine() {
    if (process) process->kill_and_reap();
  }
};

}  // namespace link_test
