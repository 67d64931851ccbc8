#include "agents-plugin/harness/browser_mcp.hpp"

namespace harness {

// Placeholder body: the builder lands with the Muse harness.
std::string browser_mcp_document(const McpServer&) { return {}; }

}  // namespace harness
