// Agent ids of this test process's own. A marked provider process (the
// hooks-settings mark on its command line, VANTORY_AGENT_ID=<id> in its
// environment) is its agent's wherever it runs on the machine, and the
// removal's and the move's scans look at the whole machine, where other tests
// run agents named "a1" too: a test that starts a marked process or runs the
// real scan names its agents with these. Kept short: clone folder names are
// built from the id.
#pragma once

#include <unistd.h>

#include <string>
#include <string_view>

namespace testing_support {

// `name` with this process's tag: "a1" is "a1-<pid>".
inline std::string own_agent_id(std::string_view name) {
  std::string id(name);
  id += '-';
  id += std::to_string(::getpid());
  return id;
}

}  // namespace testing_support
