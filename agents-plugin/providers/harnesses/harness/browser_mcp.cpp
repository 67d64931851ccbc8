#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"

#include "json/writer.hpp"

namespace harness {

// Written straight into one string (the same bytes as json::Writer gives):
// the document goes into every launch of an agent with the browser.
std::string browser_mcp_document(const McpServer& server) {
  std::string out;
  out.reserve(96 + server.url.size() + server.name.size() + server.token_env.size());
  json::StringSink sink(out);
  out += R"({"mcpServers":{)";
  json::write_quoted(sink, server.name);
  out += R"(:{"type":"http","url":)";
  json::write_quoted(sink, server.url);
  // the provider program expands the variable itself, so the token never
  // appears in the document
  out += R"(,"headers":{"Authorization":)";
  std::string bearer;
  bearer.reserve(10 + server.token_env.size());
  bearer += "Bearer ${";
  bearer += server.token_env;
  bearer += '}';
  json::write_quoted(sink, bearer);
  out += "}}}}";
  return out;
}

}  // namespace harness
