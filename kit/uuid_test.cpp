/*
 * Draws 64 UUIDs and checks the text form of each, then the version and variant digits, which
 * is_lowercase_uuid leaves open, and that no text came up before.
 */
#include "kit/uuid.hpp"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace uuid_test {
namespace {

TEST(RandomUuid, IsALowercaseVersionFourUuidAndNeverRepeats) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto uuid = kit::random_uuid_v4();
    ASSERT_TRUE(uuid.has_value());
    ASSERT_TRUE(kit::is_lowercase_uuid(*uuid)) << *uuid;
    EXPECT_EQ((*uuid)[14], '4') << *uuid;
    EXPECT_NE(std::string("89ab").find((*uuid)[19]), std::string::npos) << *uuid;
    EXPECT_TRUE(seen.insert(*uuid).second) << *uuid;
  }
}

}  // namespace
}  // namespace uuid_test
