// The catalog against the real Codex CLI (scripts/setup's tool folder), with
// no network (a namespace of the test's own): this computer's bundled model
// list, then the same on a loopback SSH host, each cached so that a second
// read starts only `codex --version`. A wrapper named codex records every
// start and runs the real program.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agents-plugin/hosts_and_terminals/transport/sshd_fixture.hpp"
#include "agents-plugin/providers/codex/codex_models/probe.hpp"
#include "testing/env_guard.hpp"
#include "testing/files.hpp"
#include "testing/netns.hpp"
#include "testing/own_home.hpp"
#include "testing/process.hpp"
#include "testing/temp_dir.hpp"

namespace real_codex_test {

namespace {

namespace fs = std::filesystem;
using codex_models::CatalogRow;

constexpr const char* kCodex = VANTORY_REAL_CODEX;

// A `codex` in `dir` that appends its arguments to `calls` and runs the real one.
fs::path wrapper(const fs::path& dir, const fs::path& calls) {
  fs::create_directories(dir);
  const fs::path path = dir / "codex";
  testing_support::spill(path, "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" + calls.string() + "'\nexec '" +
                                   std::string(kCodex) + "' \"$@\"\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

std::vector<std::string> lines_of(const fs::path& path) {
  std::vector<std::string> out;
  const std::string text = testing_support::slurp(path);
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

// What codex 0.169.0 bundles, as the pickers show it.
const std::vector<CatalogRow>& bundled() {
  static const std::vector<std::string> six = {"low", "medium", "high", "xhigh", "max", "ultra"};
  static const std::vector<CatalogRow> rows = {
      {"sol", "Sol", "gpt-6.1-sol", six, "low"},
      {"astra", "Astra", "gpt-6-astra", six, "low"},
      {"luna", "Luna", "gpt-6-luna", {"low", "medium", "high", "xhigh", "max"}, "medium"},
      {"terra", "Terra", "gpt-6.1-terra", six, "low"},
      {"gpt-5.5", "gpt-5.5", std::nullopt, {"low", "medium", "high", "xhigh"}, "medium"},
  };
  return rows;
}

class RealCodexCatalog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::access(kCodex, X_OK) != 0) GTEST_SKIP() << "no Codex CLI at " << kCodex << " (scripts/setup installs it)";
  }
  testing_support::OwnHome home_;
  testing_support::TempDir dir_{"real-codex-models"};
};

TEST_F(RealCodexCatalog, ThisComputersModelsThenCached) {
  fs::create_directories(home_.path() / ".codex");  // codex refuses a Codex home that does not exist
  const fs::path calls = dir_.path() / "calls";
  const fs::path bin = dir_.path() / "bin";
  wrapper(bin, calls);
  const testing_support::PathGuard path(testing_support::path_with_first(bin.string()));
  const auto refused = testing_support::in_own_netns([&] {
    codex_models::Catalog catalog;
    auto first = codex_models::read_local(catalog);
    ASSERT_TRUE(first) << first.error().reason();
    EXPECT_EQ(first->version, "0.169.0");
    EXPECT_FALSE(first->cached);
    EXPECT_EQ(first->rows, bundled());
    auto second = codex_models::read_local(catalog);
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cached);
    EXPECT_EQ(second->rows, bundled());
    EXPECT_EQ(lines_of(calls), (std::vector<std::string>{"--version", "app-server", "--version"}));
    const codex_models::LiveCodexCatalog live(catalog);
    EXPECT_EQ(codex_models::resolve_slug(live, false, "luna"), "gpt-6-luna");
  });
  if (refused) GTEST_SKIP() << *refused;
  EXPECT_TRUE(testing_support::own_children().empty());
}

TEST_F(RealCodexCatalog, AHostsModelsThenCached) {
  const auto refused = testing_support::in_own_netns([&] {
    remote_test::LoopbackSshd sshd;
    if (!sshd.unavailable().empty()) GTEST_SKIP() << sshd.unavailable();
    fs::create_directories(sshd.home() / ".codex");
    const fs::path calls = sshd.scratch() / "calls";
    const fs::path codex = wrapper(sshd.home() / "bin", calls);
    codex_models::Catalog catalog;
    auto first = codex_models::read_remote(catalog, sshd.transport(), "host-1", codex.string());
    ASSERT_TRUE(first) << first.error().reason();
    EXPECT_EQ(first->version, "0.169.0");
    EXPECT_FALSE(first->cached);
    EXPECT_EQ(first->rows, bundled());
    EXPECT_TRUE(catalog.peek("host-1", "0.169.0"));
    EXPECT_FALSE(catalog.peek("local", "0.169.0"));
    auto second = codex_models::read_remote(catalog, sshd.transport(), "host-1", codex.string());
    ASSERT_TRUE(second);
    EXPECT_TRUE(second->cached);
    EXPECT_EQ(lines_of(calls), (std::vector<std::string>{"--version", "app-server", "--version"}));

    // An unreachable host fails at the version step.
    auto down = codex_models::read_remote(catalog, sshd.transport("box-down"), "host-2", codex.string());
    ASSERT_FALSE(down);
    EXPECT_FALSE(down.error().exchange);
    EXPECT_EQ(down.error().reason(), "unreachable");
  });
  if (refused) GTEST_SKIP() << *refused;
}

}  // namespace

}  // namespace real_codex_test
