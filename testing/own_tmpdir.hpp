// A TMPDIR of the test's own: a fresh directory set as TMPDIR for the
// object's lifetime (what the test and the processes it starts meanwhile
// make there goes with it), removed with its contents afterwards.
#pragma once

#include "testing/own_dir.hpp"

namespace testing_support {

class OwnTmpdir : public OwnDir {
 public:
  OwnTmpdir() : OwnDir("TMPDIR", "vantory-tmp") {}
};

}  // namespace testing_support
