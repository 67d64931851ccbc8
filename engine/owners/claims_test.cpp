#include "engine/owners/claims.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

namespace owners {
namespace {

TEST(OwnersDir, NeedsEnginesParentAFamilyAndABase) {
  const struct {
    std::string engine_dir;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"/b/engines/channels", "/b/runtime/owners"},  {"/b/engines/dev-+8080", "/b/runtime/owners"},
      {"/b/engines/channels/", "/b/runtime/owners"}, {"/engines/channels", "/runtime/owners"},
      {"engines/channels", "runtime/owners"},        {"/b/engine/channels", std::nullopt},
      {"/b/Engines/channels", std::nullopt},         {"/b/engines/other", std::nullopt},
      {"/b/engines/dev-65536", std::nullopt},        {"channels", std::nullopt},
      {"/b/engines/channels/..", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(owners_dir(c.engine_dir), c.want) << c.engine_dir;
}

TEST(Claims, CreateNamesTheEngineAndStartsEmpty) {
  auto claims = Claims::create("/b/engines/dev-8080");
  ASSERT_TRUE(claims.has_value());
  EXPECT_EQ(claims->dir(), std::filesystem::path("/b/runtime/owners"));
  EXPECT_EQ(claims->label(), "Vantory engine (dev-8080)");
  EXPECT_TRUE(claims->held().empty());
  EXPECT_EQ(Claims::create("/b/engines/channels")->label(), "Vantory engine (channels)");
  EXPECT_FALSE(Claims::create("/b/engine/channels").has_value());
  EXPECT_FALSE(Claims::create("/b/engines/\xff").has_value());
}

TEST(Claims, HeldIsACopyOfTheSetUnderConcurrentChange) {
  auto claims = Claims::create("/b/engines/channels");
  ASSERT_TRUE(claims.has_value());
  EXPECT_TRUE(claims->add("a"));
  EXPECT_FALSE(claims->add("a"));
  EXPECT_TRUE(claims->add("b"));
  auto held = claims->held();
  std::sort(held.begin(), held.end());
  EXPECT_EQ(held, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(claims->remove("a"));
  EXPECT_FALSE(claims->remove("a"));
  EXPECT_EQ(claims->held(), std::vector<std::string>{"b"});

  // Writers and a reader at once: the reader's copies never tear.
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        const std::string id = std::to_string(t) + "-" + std::to_string(i);
        claims->add(id);
        if (i % 2 == 0) claims->remove(id);
      }
    });
  }
  for (int i = 0; i < 200; ++i) (void)claims->held();
  for (auto& w : writers) w.join();
  EXPECT_EQ(claims->held().size(), 1u + 4u * 250u);

  Claims moved = std::move(*claims);
  EXPECT_EQ(moved.held().size(), 1u + 4u * 250u);
  EXPECT_EQ(moved.label(), "Vantory engine (channels)");
}

}  // namespace
}  // namespace owners
