#include "agents-plugin/clone/listing.hpp"
