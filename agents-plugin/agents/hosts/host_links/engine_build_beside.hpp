// For tests and benchmarks: the engine build the application deploys to
// hosts, put where it looks for one (<its program's folder>/../<target>/
// release/vantory-engine) as a link to the real corrald. The program is this
// one unless another is named (a window test's program). A file already
// there is kept. The link stays when the object goes: tests of one program
// run side by side, and the one that made it cannot know whether another
// is deploying from it at that moment.
#pragma once

#include <sys/utsname.h>

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "tests/e2e/harness.hpp"

namespace host_links_test {

class EngineBuildBeside {
 public:
  explicit EngineBuildBeside(std::optional<std::filesystem::path> program = std::nullopt) {
    utsname u{};
    ::uname(&u);
    const std::optional<std::string> target = host::engine_target_triple(std::string(u.sysname), std::string(u.machine));
    std::error_code ec;
    const std::filesystem::path exe =
        program ? std::filesystem::canonical(*program, ec) : std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!target || ec) return;
    const std::filesystem::path at = exe.parent_path() / ".." / *target / "release" / "vantory-engine";
    if (std::filesystem::exists(at, ec)) return;
    std::filesystem::create_directories(at.parent_path(), ec);
    std::filesystem::create_symlink(e2e::corrald_path(), at, ec);  // one made meanwhile by another test stays
  }
  EngineBuildBeside(const EngineBuildBeside&) = delete;
  EngineBuildBeside& operator=(const EngineBuildBeside&) = delete;
};

}  // namespace host_links_test
