/*
 * Checks both ways of naming a family against tables of accepted and refused spellings, then
 * checks that dir_name and from_dir_name agree. Families are compared by kind and port together,
 * so a right kind with a wrong port fails.
 */
#include "engine/dirs/family.hpp"

#include <gtest/gtest.h>

namespace engine {
namespace {

using Family = std::optional<EngineFamily>;

// The pair 65535 and 65536 marks the upper edge of the port, and the twenty-digit number overflows
// far beyond it. "channels/." still names the channels family because "." is skipped, whereas ".."
// is kept as the last component and gives none.
TEST(EngineFamily, FromDirNameReadsTheLastComponent) {
  const struct {
    std::string path;
    Family want;
  } cases[] = {
      {"/b/engines/channels", EngineFamily::channels()},
      {"channels", EngineFamily::channels()},
      {"/b/engines/channels/", EngineFamily::channels()},
      {"/b/engines/channels/.", EngineFamily::channels()},
      {"/b/engines/dev-8080", EngineFamily::dev(8080)},
      {"/b/engines/dev-+8080", EngineFamily::dev(8080)},
      {"/b/engines/dev-0", EngineFamily::dev(0)},
      {"/b/engines/dev-65535", EngineFamily::dev(65535)},
      {"/b/engines/dev-0008080", EngineFamily::dev(8080)},
      {"/b/engines/dev-65536", std::nullopt},
      {"/b/engines/dev-", std::nullopt},
      {"/b/engines/dev-+", std::nullopt},
      {"/b/engines/dev--1", std::nullopt},
      {"/b/engines/dev-++1", std::nullopt},
      {"/b/engines/dev- 1", std::nullopt},
      {"/b/engines/dev-1x", std::nullopt},
      {"/b/engines/dev-99999999999999999999", std::nullopt},
      {"/b/engines/Channels", std::nullopt},
      {"/b/engines/dev", std::nullopt},
      {"/b/engines/channels/..", std::nullopt},
      {"/", std::nullopt},
      {"", std::nullopt},
      {"/b/engines/dev-1\xff", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(EngineFamily::from_dir_name(c.path), c.want) << c.path;
}

TEST(EngineFamily, FromFlavorTrimsUnicodeSpaceAndKeepsCase) {
  const struct {
    std::string flavor;
    Family want;
  } cases[] = {
      {"stable", EngineFamily::channels()},
      {"nightly\n", EngineFamily::channels()},
      {" \tchannels\r\n", EngineFamily::channels()},
      {"\u00a0\u3000nightly\u2028", EngineFamily::channels()},
      {"dev", EngineFamily::dev(4242)},
      {"devpeer", EngineFamily::dev(4242)},
      {"Stable", std::nullopt},
      {"DEV", std::nullopt},
      {"sta ble", std::nullopt},
      {"", std::nullopt},
      {"\u00a0", std::nullopt},
      {"dev-4242", std::nullopt},
      {"stable\xe3\x80", std::nullopt},  // a cut sequence is no space
  };
  // The port 4242 is passed in for each case, yet "dev-4242" gives none: a flavour is a bare word
  // and its port comes from the argument. The bytes E3 80 are the first two of the three that
  // encode U+3000, so they are not trimmed and the word no longer equals "stable".
  for (const auto& c : cases) EXPECT_EQ(EngineFamily::from_flavor(c.flavor, 4242), c.want) << c.flavor;
}

TEST(EngineFamily, DirNameReadsBack) {
  EXPECT_EQ(EngineFamily::channels().dir_name(), "channels");
  EXPECT_EQ(EngineFamily::dev(8080).dir_name(), "dev-8080");
  EXPECT_EQ(EngineFamily::dev(0).dir_name(), "dev-0");
  EXPECT_EQ(EngineFamily::channels().name(), "channels");
  EXPECT_EQ(EngineFamily::dev(1).name(), "dev");
  // Covers both ends of the port range, where a narrowing or formatting mistake would show.
  for (const auto family : {EngineFamily::channels(), EngineFamily::dev(0), EngineFamily::dev(65535)})
    EXPECT_EQ(EngineFamily::from_dir_name(std::filesystem::path("/b/engines") / family.dir_name()), family);
}

}  // namespace
}  // namespace engine
