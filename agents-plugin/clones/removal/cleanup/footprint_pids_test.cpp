// Which processes of a host scan work inside a cleanup's footprint.
#include "agents-plugin/clones/removal/cleanup/footprint_pids.hpp"

#include <gtest/gtest.h>

namespace cleanup_footprint_pids_test {
namespace {

using folder_holders::ProcessRow;

std::vector<std::uint32_t> pids_in(const std::vector<ProcessRow>& rows, const cleanup::Footprint& footprint,
                                   const std::vector<std::string>& extra) {
  std::span<const ProcessRow> rest(rows);
  std::vector<std::uint32_t> out;
  while (auto pid = cleanup::next_footprint_pid(rest, footprint, extra)) out.push_back(*pid);
  return out;
}

TEST(NextFootprintPid, RootsSiblingsAndExtraPaths) {
  cleanup::Footprint footprint;
  footprint.host = "local";
  footprint.roots = {{"/home/u/.vantory/projects/app/agent-1", false}};
  footprint.siblings = {{"/home/u/.vantory/projects/app", ".trash-agent-1-"}, {"/srv/any", ""}};
  struct Case {
    const char* what;
    const char* path;
    bool inside;
  };
  const Case cases[] = {
      {"the root itself", "/home/u/.vantory/projects/app/agent-1", true},
      {"below the root", "/home/u/.vantory/projects/app/agent-1/src/lib", true},
      {"doubled separators", "/home/u//.vantory/projects/app/agent-1/", true},
      {"a name that only begins like the root", "/home/u/.vantory/projects/app/agent-10", false},
      {"a sibling clone with the prefix", "/home/u/.vantory/projects/app/.trash-agent-1-4242-0", true},
      {"below such a sibling", "/home/u/.vantory/projects/app/.trash-agent-1-4242-0/node_modules", true},
      {"a name holding the prefix later", "/home/u/.vantory/projects/app/old.trash-agent-1-4242-0", false},
      {"the siblings folder itself", "/home/u/.vantory/projects/app", false},
      {"another project's folder", "/home/u/.vantory/projects/web/.trash-agent-1-1", false},
      {"an empty prefix takes every name below", "/srv/any/whatever", true},
      {"but not the folder itself", "/srv/any", false},
      {"a first name that is not UTF-8", "/srv/any/\xff\xfe", false},
      {"an extra path", "/tmp/vantory-agent-1/x", true},
      {"outside everything", "/home/u/code", false},
      {"a relative path", "home/u/.vantory/projects/app/agent-1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pids_in({{42, c.path}}, footprint, {"/tmp/vantory-agent-1"}).size(), c.inside ? 1u : 0u) << c.what;
  }
  EXPECT_EQ(pids_in({{1, "/home/u/code"}, {2, "/tmp/vantory-agent-1"}, {3, "/srv/any/x"}, {4, "/"}}, footprint,
                    {"/tmp/vantory-agent-1"}),
            (std::vector<std::uint32_t>{2, 3}));
  EXPECT_TRUE(pids_in({{2, "/tmp/vantory-agent-1"}}, footprint, {}).empty()) << "extra paths are the caller's";
}

}  // namespace
}  // namespace cleanup_footprint_pids_test
