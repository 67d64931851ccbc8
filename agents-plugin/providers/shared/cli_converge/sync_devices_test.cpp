// The devices of a CLI version sync.
#include "agents-plugin/providers/shared/cli_converge/sync_devices.hpp"

#include <gtest/gtest.h>

namespace cli_converge_sync_devices_test {
namespace {

using cli_converge::SyncDevice;

// Alias and label are derived from `id`, so host("h2", true) has "h2-alias" and "h2 label" and the
// expected devices can be written out by hand.
workspace::Host host(std::string id, bool provisioned, std::optional<std::string> claude = std::nullopt) {
  workspace::Host h;
  h.id = id;
  h.alias = id + "-alias";
  h.label = id + " label";
  h.provisioned = provisioned;
  h.remote_claude_path = std::move(claude);
  return h;
}

// h1 is not provisioned and must drop out without disturbing the order, while h3 stays although it
// has no program path. Without a first device the list starts at the first provisioned host, and
// without hosts it holds this computer alone.
TEST(SyncDevices, ThisComputerThenProvisionedHosts) {
  const SyncDevice here{std::nullopt, "local", "This Mac", std::nullopt};
  const std::vector<workspace::Host> hosts = {host("h1", false), host("h2", true, "/opt/claude"), host("h3", true)};
  EXPECT_EQ(cli_converge::sync_devices(here, hosts),
            (std::vector<SyncDevice>{here, {"h2", "h2-alias", "h2 label", "/opt/claude"},
                                     {"h3", "h3-alias", "h3 label", std::nullopt}}));
  EXPECT_EQ(cli_converge::sync_devices(std::nullopt, {host("h1", false), host("h2", true)}),
            (std::vector<SyncDevice>{{"h2", "h2-alias", "h2 label", std::nullopt}}));
  EXPECT_EQ(cli_converge::sync_devices(here, {}), std::vector<SyncDevice>{here});
}

}  // namespace
}  // namespace cli_converge_sync_devices_test
