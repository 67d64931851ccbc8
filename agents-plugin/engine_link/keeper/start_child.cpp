// A second application process for the keeper tests: runs one local engine
// start on the port and binary given as arguments with this process's HOME
// and TMUX_TMPDIR, prints "ok adopted=<0|1>" or "failed <reason> <error>" on
// standard output and exits 0 (ok) or 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents-plugin/engine_link/keeper/local_start.hpp"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  corrald_client::LocalStartOptions options;
  options.resolve_probes = [] {};
  options.answer_wait = std::chrono::seconds(60);
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[1]));
  const auto result = corrald_client::start_local_engine(kit::AppHandle{}, port, std::filesystem::path(argv[2]), options);
  if (result) {
    std::printf("ok adopted=%d\n", result->adopted ? 1 : 0);
    return 0;
  }
  std::printf("failed %s %s\n", result.error().reason.c_str(), result.error().error.c_str());
  return 1;
}
