/*
 * Runs the name filter and the search for an agent's first status against real files in temporary
 * folders. The search gets the real read_capped as its reader and a lambda that collects log
 * lines.
 */
#include "agents-plugin/providers/shared/mod_status/listings.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace mod_status {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Runs the walk to its end and sorts the names, because the directory order is not fixed and the
// tests compare whole vectors.
std::vector<std::string> drain(JsonFileNames walk) {
  std::vector<std::string> out;
  while (auto name = walk.next()) out.push_back(*name);
  std::sort(out.begin(), out.end());
  return out;
}

TEST(ModStatusListings, ListsVisibleJsonNamesWithAndWithoutPrefix) {
  testing_support::TempDir tmp("mod-listing");
  for (const char* name : {"a1.p.json", "a1.q.json", "b2.p.json", ".x.json", ".json", "a1.p.txt", "a1.p.json.bak"})
    put(tmp.path() / name, "{}");
  // The byte 0xff never occurs in UTF-8, so this name has to be dropped although it ends in
  // ".json".
  put(tmp.path() / std::string("bad\xff.json"), "{}");
  EXPECT_EQ(drain(json_file_names(tmp.path())), (std::vector<std::string>{"a1.p.json", "a1.q.json", "b2.p.json"}));
  EXPECT_EQ(drain(json_file_names_with_prefix(tmp.path(), "a1.")),
            (std::vector<std::string>{"a1.p.json", "a1.q.json"}));
  EXPECT_EQ(drain(json_file_names(tmp.path() / "missing")), std::vector<std::string>{});
}

TEST(ModStatusListings, FirstStatusSkipsOversizeBrokenAndOtherAgents) {
  testing_support::TempDir tmp("mod-first");
  auto rec = [](const char* agent, const char* plugin) {
    return std::string(R"({"agentId":")") + agent + R"(","plugin":")" + plugin + R"(","state":"ready","at":"t"})";
  };
  put(tmp.path() / "big.json", std::string(kMaxStatusBytes + 1, ' '));
  put(tmp.path() / "broken.json", "{");
  // "a10" begins with "a1", so a prefix comparison would stop here instead of at mine.json.
  put(tmp.path() / "other.json", rec("a10", "p"));
  put(tmp.path() / "mine.json", rec("a1", "p"));
  put(tmp.path() / "later.json", rec("a1", "q"));
  // gone.json is never created. mine.json stands before later.json, so finding plugin "p" and not
  // "q" shows that the first match wins.
  std::vector<std::string> names{"big.json", "gone.json", "broken.json", "other.json", "mine.json", "later.json"};
  std::vector<std::string> lines;
  auto found = first_status_for(tmp.path(), names, read_capped,
                                [&](std::string_view line) { lines.emplace_back(line); }, "a1");
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->plugin, "p");
  EXPECT_EQ(lines, (std::vector<std::string>{"[vantory] WARN mod_status.oversize file=big.json"}));
  // With no record for "a2" the loop runs through every name and ends with none.
  EXPECT_FALSE(first_status_for(tmp.path(), names, read_capped, [](std::string_view) {}, "a2").has_value());
}

}  // namespace
}  // namespace mod_status
