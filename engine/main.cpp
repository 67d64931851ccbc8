// corrald: the engine daemon.
#include <cstdio>

namespace {

constexpr const char* kUsage = "usage: vantory-engine (--port <u16> | --socket <path>) [--launcher <path>]\n";

}  // namespace

int main(int argc, char** argv) {
  (void)argc;
  (void)argv;
  // The listener does not exist yet: every invocation is a usage error.
  std::fputs(kUsage, stderr);
  return 2;
}
