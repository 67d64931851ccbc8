// Whether this is a test build: compiled once into the release library and
// once, with VANTORY_PLATFORM_TEST_BUILD, into the tests' copy.
#include "app/platform/shell.hpp"

namespace platform {

bool test_build() {
#ifdef VANTORY_PLATFORM_TEST_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace platform
