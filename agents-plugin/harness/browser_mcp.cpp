#include "agents-plugin/harness/browser_mcp.hpp"

#include <fmt/format.h>

#include "json/writer.hpp"

namespace harness {

std::string browser_mcp_document(const McpServer& server) {
  std::string out;
  out.reserve(128 + server.url.size() + server.name.size() + server.token_env.size());
  json::StringSink sink(out);
  json::Writer writer(sink);
  writer.begin_object();
  writer.key("mcpServers");
  writer.begin_object();
  writer.key(server.name);
  writer.begin_object();
  writer.key("type");
  writer.string("http");
  writer.key("url");
  writer.string(server.url);
  writer.key("headers");
  writer.begin_object();
  // the provider program expands the variable itself, so the token never
  // appears in the document
  writer.key("Authorization");
  writer.string(fmt::format("Bearer ${{{}}}", server.token_env));
  writer.end_object();
  writer.end_object();
  writer.end_object();
  writer.end_object();
  return out;
}

}  // namespace harness
