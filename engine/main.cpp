// corrald: the engine daemon.
#include <string>
#include <vector>

#include "engine/startup.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args;
  args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  return engine::run_main(args);
}
