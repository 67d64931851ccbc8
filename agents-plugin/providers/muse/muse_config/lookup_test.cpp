// Dotted keys looked up in a settings document.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "agents-plugin/providers/muse/muse_config/lookup.hpp"

namespace muse_lookup_test {
namespace {

TEST(MuseLookupKeys, FoundValuesInOrderAndTheSkippedKeys) {
  const json::Value doc = boost::json::parse(R"({
    "model": "muse-spark-1.3",
    "ui": {"theme": "dark", "font": {"size": 12}},
    "profile": null,
    "name": "plain",
    "count": 0,
    "flags": {"off": false, "gone": null},
    "a.b": 1
  })");
  struct Case {
    std::string key;
    std::optional<std::string> value;  // the JSON text found; none: skipped
  };
  const std::vector<Case> cases = {
      {"model", R"("muse-spark-1.3")"},
      {"ui.theme", R"("dark")"},
      {"ui.font", R"({"size":12})"},      // an object yields the whole object
      {"ui.font.size", "12"},
      {"name.first", std::nullopt},       // a middle part naming a string
      {"ui.theme.x", std::nullopt},
      {"profile", std::nullopt},          // null
      {"flags.gone", std::nullopt},
      {"flags.off", "false"},             // false and 0 are values
      {"count", "0"},
      {"missing", std::nullopt},
      {"ui.missing", std::nullopt},
      {"a.b", std::nullopt},              // a dot always splits
      {"", std::nullopt},
      {"ui.", std::nullopt},
  };
  std::vector<std::string> keys;
  std::vector<std::string> want;
  for (const Case& c : cases) {
    keys.push_back(c.key);
    if (c.value) want.push_back(c.key + "=" + *c.value);
  }
  std::vector<std::string> got;
  for (const muse_config::LookupEntry& e : muse_config::lookup_keys(keys, doc)) {
    EXPECT_EQ(e.source, "user");
    got.push_back(e.key + "=" + boost::json::serialize(e.value));
  }
  EXPECT_EQ(got, want);

  // The top level must be an object, and a key asked twice answers twice.
  EXPECT_TRUE(muse_config::lookup_keys({"model"}, boost::json::parse("[1]")).empty());
  EXPECT_EQ(muse_config::lookup_keys({"model", "model"}, doc).size(), 2u);
}

}  // namespace
}  // namespace muse_lookup_test
