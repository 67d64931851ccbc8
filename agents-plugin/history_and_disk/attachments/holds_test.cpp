#include "agents-plugin/history_and_disk/attachments/holds.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"

namespace attachments {
namespace {

using testing_support::EnvGuard;

TEST(AttachmentHolds, PublishesTheWholeSetOnlyWhenAPathIsNew) {
  HoldsRegistry registry;
  std::vector<std::string> published;
  const PublishHolds publish = [&](const std::filesystem::path& dir, std::string_view owner,
                                   const std::set<std::string>& paths) {
    std::string line = dir.string() + " " + std::string(owner) + ":";
    for (const auto& p : paths) line += " " + p;
    published.push_back(line);
  };
  const std::vector<std::string> two = {"/s/b.png", "/s/a.png"};
  record_holds("/s", registry, two, publish);
  record_holds("/s", registry, two, publish);                           // known: nothing
  record_holds("/s", registry, std::vector<std::string>{}, publish);   // empty: nothing
  record_holds("/s", registry, std::vector<std::string>{"/s/a.png", "/s/c.png"}, publish);
  EXPECT_EQ(published, (std::vector<std::string>{"/s/.holds com.vantory: /s/a.png /s/b.png",
                                                 "/s/.holds com.vantory: /s/a.png /s/b.png /s/c.png"}));
}

TEST(AttachmentHolds, UnresolvableRootsAreOneErrorForThePage) {
  // A configuration folder at the file system's root has nothing beside it.
  EnvGuard config(EnvGuard::Unprefixed{}, "XDG_CONFIG_HOME", std::string("/"));
  EnvGuard data(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::string("/nonexistent"));
  testing_support::LogCapture log;
  auto roots = attachment_roots_for(kit::AppHandle{""}, "save_task_image");
  ASSERT_FALSE(roots);
  EXPECT_EQ(roots.error(), "attachment I/O failed");
  const auto lines = log.matching("WARN save_task_image cannot resolve attachment roots: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("cannot resolve the shared attachments dir"), std::string::npos) << lines[0];
}

}  // namespace
}  // namespace attachments
