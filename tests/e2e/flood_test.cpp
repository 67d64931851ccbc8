// The relay under a flood: a fast reader, a stalled reader and the engine's
// log while one agent's child writes as fast as it can.
#include <gtest/gtest.h>
