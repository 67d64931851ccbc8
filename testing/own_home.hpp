// A HOME of the test's own: a fresh directory set as HOME for the object's
// lifetime (processes the test starts meanwhile inherit it, never the user's
// own), removed with its contents afterwards.
#pragma once

#include "testing/own_dir.hpp"

namespace testing_support {

class OwnHome : public OwnDir {
 public:
  OwnHome() : OwnDir("HOME", "vantory-home") {}
};

}  // namespace testing_support
