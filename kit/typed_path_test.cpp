#include "kit/typed_path.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(TypedPath, HomeShorthandAbsoluteAndRelativeReadOneWay) {
  const std::optional<std::filesystem::path> none;
  struct Case {
    const char* text;
    std::optional<std::filesystem::path> home;
    std::optional<std::filesystem::path> base;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"~", "/home/u", none, "/home/u"},
      {"~", "/home/u//", none, "/home/u"},
      {"~/x", "/home/u/", none, "/home/u/x"},
      {"~//x", "/home/u", none, "/home/u//x"},  // stays under home, as a shell reads it
      {"~", "/", none, "/"},
      {"~/x", "/", none, "/x"},
      {"~/x", none, "/w", std::nullopt},
      {"~/x", "", "/w", std::nullopt},          // no home is not the root folder
      {"~x", "/home/u", "/w", "/w/~x"},         // another user's home is not read
      {"/abs/y", none, none, "/abs/y"},
      {"rel/y", none, "/w", "/w/rel/y"},
      {"rel/y", "/home/u", none, std::nullopt},
      {"", "/home/u", "/w", "/w/"},
  };
  for (const Case& c : cases) {
    const auto got = kit::typed_path(c.text, c.home, c.base);
    EXPECT_EQ(got ? std::optional<std::string>(got->native()) : std::nullopt, c.want) << c.text;
  }
}

}  // namespace
