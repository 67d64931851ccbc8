// The registration document of the browser MCP server (browser-mcp.json), as
// Claude Code and Muse take it with "--mcp-config".
#pragma once

#include <string>

#include "agents-plugin/providers/harnesses/harness/harness.hpp"

namespace harness {

// The JSON document whose `mcpServers` holds one entry for `server`, with its
// URL and an `Authorization` header "Bearer ${<token variable>}".
std::string browser_mcp_document(const McpServer& server);

}  // namespace harness
