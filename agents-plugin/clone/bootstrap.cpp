#include "agents-plugin/clone/bootstrap.hpp"
