// Test helpers of the keeper folder: a captured engine log and a scoped
// product-prefixed environment variable. Tests only.
#pragma once

#include "engine/enginelog/log_capture.hpp"
#include "testing/env_guard.hpp"

namespace keeper_testing {

using testing_support::EnvGuard;
using testing_support::LogCapture;

}  // namespace keeper_testing
