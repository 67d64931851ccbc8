// The keeper note's lookup against a launchctl program of the test's own
// (this machine has no launchd): what it asks, what counts as a known job,
// and that the tmux mode of a Linux build asks nothing.
#include "agents-plugin/engine_link/engine_status/keeper_lookup.hpp"

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/engine_install/keeper_names.hpp"
#include "testing/env_guard.hpp"
#include "testing/temp_dir.hpp"

namespace keeper_lookup_test {

namespace {

namespace fs = std::filesystem;

struct KlLaunchctl {
  testing_support::TempDir dir{"fx-kl"};
  fs::path program = dir.path() / "launchctl";
  fs::path calls = dir.path() / "calls";

  // Answers `print` of `known` (and only that) with exit 0; records each call.
  explicit KlLaunchctl(const std::string& known) {
    std::ofstream(program) << "#!/bin/sh\n"
                              "echo \"$*\" >> '" << calls.string() << "'\n"
                              "[ \"$1\" = print ] && [ \"$2\" = '" << known << "' ] && { echo 'state = running'; exit 0; }\n"
                              "exit 1\n";
    fs::permissions(program, fs::perms(0755));
  }
  std::string recorded() const {
    std::ifstream in(calls);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
};

TEST(SystemKeeperLookup, AsksLaunchctlPrintOfTheSlotLabel) {
  testing_support::EnvGuard no_port_base{"PORT_BASE", std::nullopt};
  testing_support::EnvGuard no_keeper{"ENGINE_KEEPER", std::nullopt};
  const std::string domain = "gui/" + std::to_string(::getuid());
  const std::string label_b = keeper::slot_label(true);
  KlLaunchctl fake(domain + "/" + label_b);
  keeper::launchd::SystemLaunchctl launchctl(fake.program);
  engine_status::SystemKeeperLookup lookup(launchctl);

  // The label keeper_note builds from the family is the launchd keeper's own.
  EXPECT_EQ("com.vantory.engine." + lookup.family() + ".b", label_b);
  EXPECT_TRUE(lookup.launchd_knows(label_b));
  EXPECT_FALSE(lookup.launchd_knows(keeper::slot_label(false)));
  EXPECT_EQ(fake.recorded(), "print " + domain + "/" + label_b + "\nprint " + domain + "/" + keeper::slot_label(false) + "\n");

  // A launchctl that cannot run knows no job.
  keeper::launchd::SystemLaunchctl missing(fake.dir.path() / "no-launchctl");
  engine_status::SystemKeeperLookup without(missing);
  EXPECT_FALSE(without.launchd_knows(label_b));

  // This build keeps its engine in tmux: the note is derived without asking.
  EXPECT_TRUE(lookup.tmux_mode());
  engine_status::reset_note_for_tests();
  fs::remove(fake.calls);
  EXPECT_EQ(engine_status::keeper_note(true, 3045, lookup).keeper, engine_status::KeeperKind::tmux);
  EXPECT_FALSE(fs::exists(fake.calls));
}

}  // namespace

}  // namespace keeper_lookup_test
