// The permission modes each harness offers and the mode an agent's stored
// mode becomes when the application reads its workspace back after a
// restart: the part of the harness interface the workspace store calls.
#pragma once

#include "agents-plugin/providers/harness/harness.hpp"
