// The environment lookup over a list of names.
#include "agents-plugin/providers/shared/provider_env/env_lookup.hpp"

#include <gtest/gtest.h>

#include "testing/env_guard.hpp"

namespace provider_env_lookup_test {
namespace {

using provider_env::EnvHit;
using testing_support::EnvGuard;

TEST(EnvLookup, SetNamesInOrder) {
  // Unset for the whole test, while HOME below stays set, so both calls that ask for HOME find the
  // same value.
  const EnvGuard xdg(EnvGuard::Unprefixed{}, "XDG_DATA_HOME", std::nullopt);
  const EnvGuard home(EnvGuard::Unprefixed{}, "HOME", "/home/someone");
  EXPECT_EQ(provider_env::set_env_vars({"XDG_DATA_HOME", "HOME"}), (std::vector<EnvHit>{{"HOME", "/home/someone"}}));

  // The literal is split because a hex escape takes every hex digit that follows, and the d and e
  // of "dex" are hex digits.
  const EnvGuard codex(EnvGuard::Unprefixed{}, "CODEX_HOME", "/opt/c\xc3\xb6" "dex");
  const EnvGuard broken(EnvGuard::Unprefixed{}, "VANTORY_TEST_NOT_UTF8", "/tmp/\xff\xfe");
  const EnvGuard empty(EnvGuard::Unprefixed{}, "VANTORY_TEST_EMPTY", "");
  EXPECT_EQ(provider_env::set_env_vars({"VANTORY_TEST_NOT_UTF8", "CODEX_HOME", "HOME", "VANTORY_TEST_EMPTY"}),
            (std::vector<EnvHit>{{"CODEX_HOME", "/opt/c\xc3\xb6" "dex"}, {"HOME", "/home/someone"}, {"VANTORY_TEST_EMPTY", ""}}))
      << "a value that is not UTF-8 counts as unset; an empty one is the caller's to judge";
  // One name is unset and the other holds bytes that are not UTF-8, so both are passed over and no
  // placeholder is left.
  EXPECT_TRUE(provider_env::set_env_vars({"XDG_DATA_HOME", "VANTORY_TEST_NOT_UTF8"}).empty());
  EXPECT_TRUE(provider_env::set_env_vars({}).empty());
}

}  // namespace
}  // namespace provider_env_lookup_test
