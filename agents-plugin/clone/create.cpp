#include "agents-plugin/clone/create.hpp"
