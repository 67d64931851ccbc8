#include "engine/proctree/proctree.hpp"
