// The browser-mcp.json document: its exact bytes, the token variable left
// unexpanded, and texts that need escaping.
#include "agents-plugin/providers/harnesses/harness/browser_mcp.hpp"

#include <gtest/gtest.h>

#include <string>

#include "agents-plugin/providers/harnesses/harness/claude.hpp"
#include "agents-plugin/providers/harnesses/harness/muse.hpp"
#include "json/parse_value.hpp"

namespace browser_mcp_test {

namespace {

TEST(BrowserMcpDocument, OneHttpServerWithTheTokenAsAVariableReference) {
  // The third field is the name of an environment variable, not a token. The expected text below
  // therefore holds "${VANTORY_BROWSER_MCP_TOKEN}" with its braces, exactly as the document
  // carries it.
  const harness::McpServer server{"http://127.0.0.1:3028/mcp/a1", "vantory-browser", "VANTORY_BROWSER_MCP_TOKEN"};
  const std::string doc = harness::browser_mcp_document(server);
  EXPECT_EQ(doc,
            R"({"mcpServers":{"vantory-browser":{"type":"http","url":"http://127.0.0.1:3028/mcp/a1",)"
            R"("headers":{"Authorization":"Bearer ${VANTORY_BROWSER_MCP_TOKEN}"}}}})");
  // Claude and Muse answer with this document; the mode plays no part.
  for (const harness::Harness* h : {&harness::claude::instance(), &harness::muse::instance()}) {
    for (const char* mode : {"auto", "unrestricted", ""}) {
      const auto reg = h->mcp_registration(server, mode);
      // get_if gives null when the registration holds another alternative, so the assertion must
      // come before got->json is read.
      const auto* got = std::get_if<harness::McpDocument>(&reg);
      ASSERT_NE(got, nullptr) << h->name();
      EXPECT_EQ(got->json, doc) << h->name() << " " << mode;
    }
  }
}

TEST(BrowserMcpDocument, TextsAreEscapedSoTheDocumentStaysOneServer) {
  // Each field holds a character that JSON must escape: a quote in the URL, quotes and a newline
  // in the name, a backslash in the variable.
  const harness::McpServer server{"http://h/mcp/a\"b", "odd \"name\"\n", "TOKEN\\X"};
  const std::string doc = harness::browser_mcp_document(server);
  const auto parsed = json::parse_value(doc);
  ASSERT_TRUE(parsed.has_value()) << doc;
  const auto& servers = parsed->as_object().at("mcpServers").as_object();
  // An unescaped quote in the name would end the key early and could break the text or add
  // entries.
  ASSERT_EQ(servers.size(), 1u);
  const auto& entry = servers.at("odd \"name\"\n").as_object();
  EXPECT_EQ(entry.at("url").as_string(), "http://h/mcp/a\"b");
  // The single backslash is doubled in the document and read back as one.
  EXPECT_EQ(entry.at("headers").as_object().at("Authorization").as_string(), "Bearer ${TOKEN\\X}");
}

}  // namespace

}  // namespace browser_mcp_test
