/*
 * Both functions ignore their arguments, and the request line comes back empty.
 */
#include "engine/wire/claude.hpp"

namespace wire::claude {

void apply_record(const RecordContext&, std::shared_ptr<const json::Value>) {}

std::string initialize_request(const std::string&) { return {}; }

}  // namespace wire::claude
