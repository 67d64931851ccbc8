// Test support of the provider program syncs on real devices: files in a
// HOME, a loopback HTTPS server in a network namespace of the test's own,
// the host devices, and a recorder of what a run publishes and restarts.
// Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "agents-plugin/providers/claude/claude_cli/device_ops.hpp"
#include "agents-plugin/providers/claude/claude_cli/status.hpp"
#include "agents-plugin/providers/claude/claude_cli/version.hpp"
#include "testing/env_guard.hpp"
#include "testing/https_server.hpp"
#include "testing/netns.hpp"

namespace sync_test_support {

inline void write_file(const std::filesystem::path& path, const std::string& text, bool executable = false) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
  if (executable) {
    std::filesystem::permissions(path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
  }
}

// Runs `body` with a server in a network namespace of its own, curl
// trusting its CA and a plain PATH; skips when no namespace can be made.
template <class Body>
void with_server(Body body) {
  using testing_support::EnvGuard;
  const auto refused = testing_support::in_own_netns([&] {
    testing_support::HttpsServer server;
    EnvGuard ca(EnvGuard::Unprefixed{}, "CURL_CA_BUNDLE", server.ca().string());
    EnvGuard path(EnvGuard::Unprefixed{}, "PATH", "/usr/sbin:/usr/bin:/sbin:/bin");
    body(server);
  });
  if (refused) GTEST_SKIP() << *refused;
}

inline claude_cli::Device host(const std::string& id, const std::string& alias) {
  return claude_cli::Device{id, alias, id + " label", std::nullopt};
}

// "<state>:<version or ->" of each device row.
inline std::vector<std::string> row_states(const claude_cli::CliStatus& s) {
  std::vector<std::string> out;
  for (const auto& d : s.devices) out.push_back(std::string(claude_cli::spelling(d.state)) + ":" + d.version.value_or("-"));
  return out;
}

// The publishing and restart operations of a run, recorded.
struct SyncRecorder {
  std::vector<claude_cli::CliStatus> published;
  std::vector<std::string> restarts;  // "<device key>@<version>"
  void restart_stale_agents(const claude_cli::Device& d, const claude_cli::CliVersion& version) {
    restarts.push_back(claude_cli::device_key(d) + "@" + version.text());
  }
  void publish(const claude_cli::CliStatus& s) { published.push_back(s); }
};

}  // namespace sync_test_support
