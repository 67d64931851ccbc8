#include "agents-plugin/base/own_process/own_process.hpp"

#include <gtest/gtest.h>

namespace own_process {
namespace {

TEST(IsOwnEngineCommand, KnowsTheApplicationsOwnProcesses) {
  struct Case {
    const char* command;
    bool own;
  };
  const Case cases[] = {
      {"", true},
      {" \t \n", true},
      {"\xE2\x80\x83", true},  // an em space only
      {"/usr/local/bin/tmux -L vantory new-session -d", true},
      {"tmux", true},
      {"-tmux new-session -s x", true},
      {"\xC2\xA0 tmux attach", true},  // led by a no-break space
      {"tmux-helper --watch", false},
      {"/usr/bin/tmuxinator start", false},
      {"/usr/bin/TMUX", false},
      {"/opt/vantory/corrald --port 0", true},
      {"bash -c 'echo corrald is here'", true},
      {"/home/u/.local/bin/vantory-engine serve", true},
      {"node /srv/app/server.js", false},
      {"-bash -lc make", false},
      {"bash -l -c make", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_own_engine_command(c.command), c.own) << '"' << c.command << '"';
}

}  // namespace
}  // namespace own_process
