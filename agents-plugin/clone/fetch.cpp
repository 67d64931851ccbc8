#include "agents-plugin/clone/fetch.hpp"
