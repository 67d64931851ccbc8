#include "agents-plugin/clone/isolate.hpp"
