#include "engine/fleet/remote_scans.hpp"
