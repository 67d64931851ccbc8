/*
 * Checks the asset table and the serving of request paths from it, against three kinds of table:
 * one generated from a folder of sample files, small ones written by hand for hashes and damaged
 * data, and the one holding the real interface. The serving tests pass a request path and a policy
 * to serve, then check which table path answered, what the body holds, its content type and the
 * policy sent with it. Unknown paths fall back to the index page, so a returned document alone
 * proves little and the answering path is compared as well. The sample folder named by
 * CONTEXT_FIXTURE_SITE must be the one the generated table was made from.
 */
#include "app/context/assets.hpp"

#include <gtest/gtest.h>

#include <brotli/encode.h>

#include <array>
#include <fstream>
#include <iterator>
#include <set>

#include "app/context/context.hpp"
#include "app/context/web_assets.hpp"

namespace context_test {
// The table vantory_asset_table made of app/context/testdata/site.
const app_context::AssetTable& fixture_assets();
}  // namespace context_test

namespace assets_test {

using app_context::AssetTable;
using app_context::serve;

// Copies byte for byte, zero bytes included, so binary files can be compared as strings too.
std::string text_of(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// `relative` has no leading slash, unlike a table path. Binary mode keeps line endings as they are
// on disk, which a byte comparison needs. A file that cannot be opened marks the test as failed,
// yet the function still returns, with an empty string.
std::string fixture_file(std::string_view relative) {
  std::ifstream in(CONTEXT_FIXTURE_SITE + "/" + std::string(relative), std::ios::binary);
  EXPECT_TRUE(in) << relative;
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A namespace-scope object, so main_config() runs before a test body reads the policy.
const std::string kCsp = app_context::main_config().csp;

// The expected list is in byte order: "/caf\xC3\xA9.txt" stands between "/big.txt" and
// "/data.bin", and "/image.png" comes before "/index.html" because 'm' sorts before 'n'. A file
// added to the sample folder must be added here at its sorted place.
TEST(AssetTable, HoldsEveryFileOfTheFolderSortedAndCompressed) {
  const AssetTable& table = context_test::fixture_assets();
  std::vector<std::string> paths;
  for (const auto& entry : table.iterate()) paths.emplace_back(entry.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"/about.html", "/assets/app-1234abcd.js", "/assets/style.css",
                                             "/big.txt", "/caf\xC3\xA9.txt", "/data.bin", "/docs/index.html",
                                             "/fonts/Mono-Bold.ttf", "/image.png", "/index.html", "/logo.svg"}));
  // get returns decompressed content, so it must equal the file on disk; substr(1) drops the
  // leading slash to turn the table path into a file name.
  for (const std::string& path : paths) {
    auto content = table.get(path);
    ASSERT_TRUE(content) << path;
    EXPECT_EQ(text_of(*content), fixture_file(path.substr(1))) << path;
  }
  // Stored compressed: the large text is much smaller in the table.
  for (const auto& entry : table.iterate()) {
    // If the entry were absent this loop would check nothing; the path list above already
    // guarantees that it exists.
    if (entry.path == "/big.txt") {
      EXPECT_LT(entry.brotli.size(), fixture_file("big.txt").size() / 3);
    }
  }
  // get looks up the exact key and has no fallback. The same "/missing" given to serve would be
  // answered with the index page.
  EXPECT_FALSE(table.get("/missing"));
  EXPECT_FALSE(table.get("index.html"));  // paths carry their leading "/"
  EXPECT_FALSE(table.get("/INDEX.HTML"));
  // No document has hashes of its own.
  EXPECT_TRUE(table.hashes_for("/index.html").empty());
  // A document the table does not know yields an empty list, not an error.
  EXPECT_TRUE(table.hashes_for("/nothing.html").empty());
}

TEST(Serve, AnswersRoutesAndFallbacksWithTheRightDocument) {
  struct Case {
    std::string_view request;
    std::string_view path;  // the table path that answers
  };
  // The cases show the ways a path finds its document. "/about" has no entry of its own and is
  // found as "/about.html"; "/docs" is found as "/docs/index.html"; "/docs/index" is found by
  // adding ".html". What matches none of these, such as "/Index.html" with its capital letter,
  // ends at "/index.html".
  const Case cases[] = {
      {"", "/index.html"},
      {"/", "/index.html"},
      {"/index.html", "/index.html"},
      {"/projects/42/agents/7", "/index.html"},  // a route of the interface's own router
      {"/about", "/about.html"},
      {"/about.html", "/about.html"},
      {"/docs", "/docs/index.html"},
      {"/docs/", "/docs/index.html"},
      {"/docs/index", "/docs/index.html"},
      {"/assets/style.css", "/assets/style.css"},
      {"//assets///style.css", "/assets/style.css"},
      {"/assets/./style.css", "/assets/style.css"},
      {"/fonts/../assets/style.css", "/assets/style.css"},
      {"/../../../etc/passwd", "/index.html"},  // never above the table's root
      {"/caf%C3%A9.txt", "/caf\xC3\xA9.txt"},
      {"/caf%c3%a9.txt", "/caf\xC3\xA9.txt"},
      {"/caf\xC3\xA9.txt", "/caf\xC3\xA9.txt"},
      {"/assets%2Fstyle.css", "/assets/style.css"},
      {"/caf%E9.txt", "/index.html"},  // Latin-1, not UTF-8: replaced, so no such file
      {"/%00", "/index.html"},
      {"/100%", "/index.html"},
      {"/Index.html", "/index.html"},
  };
  const AssetTable& table = context_test::fixture_assets();
  for (const Case& c : cases) {
    // ASSERT_TRUE ends the whole test at the first unanswered request, because the lines after it
    // dereference the result.
    auto served = serve(table, c.request, kCsp);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.path) << c.request;
    // The body is compared as well as the path, so an answer that names one file but carries
    // another fails.
    EXPECT_EQ(text_of(served->body), fixture_file(std::string(c.path).substr(1))) << c.request;
  }
}

// The policy must be present exactly when the type is "text/html". The types carry no charset
// parameter, since whole strings are compared.
TEST(Serve, TypesByExtensionAndSendsThePolicyOnlyWithHtml) {
  struct Case {
    std::string_view request;
    std::string_view type;
    bool html;
  };
  const Case cases[] = {
      {"/", "text/html", true},
      {"/about", "text/html", true},
      {"/assets/app-1234abcd.js", "text/javascript", false},
      {"/assets/style.css", "text/css", false},
      {"/fonts/Mono-Bold.ttf", "font/ttf", false},
      {"/image.png", "image/png", false},
      {"/logo.svg", "image/svg+xml", false},
      {"/caf%C3%A9.txt", "text/plain", false},
      {"/data.bin", "application/octet-stream", false},
  };
  const AssetTable& table = context_test::fixture_assets();
  for (const Case& c : cases) {
    auto served = serve(table, c.request, kCsp);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->content_type, c.type) << c.request;
    // Compares presence only; the content of the policy is checked below, where it is known to
    // exist.
    EXPECT_EQ(served->csp.has_value(), c.html) << c.request;
    // No hashes to add: the policy goes out unchanged.
    if (served->csp) {
      EXPECT_EQ(*served->csp, kCsp) << c.request;
    }
  }
  // The extension is matched whatever its case.
  EXPECT_EQ(app_context::content_type_for("/A.HTML"), "text/html");
  EXPECT_EQ(app_context::content_type_for("/x.woff2"), "font/woff2");
  EXPECT_EQ(app_context::content_type_for("/x.mjs"), "text/javascript");
  EXPECT_EQ(app_context::content_type_for("/no-extension"), "application/octet-stream");
  // Only a dot in the last segment starts an extension: the ".js" here belongs to a folder, so the
  // file gets the same general type as a name without a dot.
  EXPECT_EQ(app_context::content_type_for("/dir.js/file"), "application/octet-stream");
}

// table_path only normalises; it takes no table, so the results need not exist as files. Percent
// escapes are decoded before the path is split, which is why "/%2e%2e/x" behaves like "/../x" and
// gives "/x". Surplus ".." segments stop at the root, and an incomplete or non-hexadecimal escape
// stays as literal text.
TEST(Serve, DecodesTheRequestPath) {
  struct Case {
    std::string_view request, path;
  };
  // The number of replacement characters follows the longest valid start of a sequence. E2 82 is a
  // valid beginning that was cut, so it gives one. After ED only 80 to 9F may follow, so in ED A0
  // 80 each byte fails alone and gives three; F4 90 80 80 gives four for the same reason, as 8F is
  // the highest byte allowed after F4.
  const Case cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/a%20b", "/a b"},
      {"/%E2%82%AC", "/\xE2\x82\xAC"},
      {"/%FF", "/\xEF\xBF\xBD"},
      {"/%E2%82", "/\xEF\xBF\xBD"},                            // a cut sequence is one replacement
      {"/%C0%AF", "/\xEF\xBF\xBD\xEF\xBF\xBD"},                // an overlong form
      {"/%ED%A0%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"/%F4%90%80%80", "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // past U+10FFFF
      {"/a%2", "/a%2"},
      {"/a%zz", "/a%zz"},
      {"/a%", "/a%"},
      {"//a///b/", "/a/b"},
      {"/a/./b/../c", "/a/c"},
      {"/../../x", "/x"},
      {"/%2e%2e/x", "/x"},
      {"a/b", "/a/b"},
  };
  for (const Case& c : cases) EXPECT_EQ(app_context::table_path(c.request), c.path) << c.request;
}

// A table written by hand, for what the generator never makes.
std::vector<std::uint8_t> brotli_of(std::string_view text) {
  // Holds the capacity of the buffer on entry to the encoder and the number of bytes written
  // afterwards.
  std::size_t size = BrotliEncoderMaxCompressedSize(text.size());
  std::vector<std::uint8_t> out(size);
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, text.size(),
                                    reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
  // Cuts the buffer to the real stream. Left at full capacity, it would carry spare bytes after
  // the end, and a table entry with trailing bytes is refused, as a later test shows.
  out.resize(size);
  return out;
}

// `scripts` applies to both documents, while `own_scripts` and `own_styles` belong to
// "/other.html" alone. The list from hashes_for puts the shared ones first, then the document's
// scripts, then its styles.
TEST(Serve, AddsTheTablesHashesToTheirDirectives) {
  const auto index = brotli_of("<p>index</p>");
  const auto other = brotli_of("<p>other</p>");
  const std::array<app_context::AssetEntry, 2> files = {{{"/index.html", index}, {"/other.html", other}}};
  const std::array<std::string_view, 2> scripts = {"'sha256-AAA='", "'sha256-BBB='"};
  const std::array<std::string_view, 1> own_scripts = {"'sha256-CCC='"};
  const std::array<std::string_view, 1> own_styles = {"'sha256-DDD='"};
  const std::array<app_context::DocumentHashes, 1> documents = {{{"/other.html", own_scripts, own_styles}}};
  const AssetTable table(files, scripts, documents);

  EXPECT_EQ(table.hashes_for("/index.html"), (std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='"}));
  EXPECT_EQ(table.hashes_for("/other.html"),
            (std::vector<std::string>{"'sha256-AAA='", "'sha256-BBB='", "'sha256-CCC='", "'sha256-DDD='"}));

  // The request is "/other", but the hashes are recorded under "/other.html": they are chosen by
  // the path that answered, not by the one requested.
  auto served = serve(table, "/other", "default-src 'self'; script-src 'self'; style-src 'self'");
  ASSERT_TRUE(served);
  // Each hash goes to the directive of its kind, after the sources already there: AAA, BBB and CCC
  // to script-src, DDD to style-src.
  EXPECT_EQ(served->csp, "default-src 'self'; script-src 'self' 'sha256-AAA=' 'sha256-BBB=' 'sha256-CCC='; "
                         "style-src 'self' 'sha256-DDD='");
  // A policy without script-src gets one, with what default-src allowed.
  auto fallback = serve(table, "/", "default-src 'self' data:; img-src *");
  ASSERT_TRUE(fallback);
  // The new directive is appended at the end and starts with a copy of the default-src sources,
  // 'self' and data:. No style-src appears, because the index page has no style hash to add.
  EXPECT_EQ(fallback->csp, "default-src 'self' data:; img-src *; script-src 'self' data: 'sha256-AAA=' 'sha256-BBB='");
  // 'none' cannot stand beside a source.
  auto none = serve(table, "/", "script-src 'none'");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->csp, "script-src 'sha256-AAA=' 'sha256-BBB='");
}

// Three kinds of damage are covered: a stream cut in half, bytes that are no stream, and a
// complete stream followed by one extra byte.
TEST(Serve, BadBytesAndAMissingIndexAreNotServed) {
  const auto good = brotli_of("<p>index</p>");
  auto truncated = brotli_of(std::string(5000, 'x') + "end");
  truncated.resize(truncated.size() / 2);
  const std::array<std::uint8_t, 4> junk = {0xff, 0x00, 0x12, 0x34};
  auto trailing = good;
  trailing.push_back(0x00);
  // The entries are listed in path order, like those of the generated table.
  const std::array<app_context::AssetEntry, 4> files = {{{"/cut.js", truncated},
                                                         {"/index.html", good},
                                                         {"/junk.js", junk},
                                                         {"/trailing.js", trailing}}};
  const AssetTable table(files, {}, {});
  EXPECT_FALSE(table.get("/cut.js"));
  EXPECT_FALSE(table.get("/junk.js"));
  EXPECT_FALSE(table.get("/trailing.js"));
  // A file that does not decompress is not answered with garbage.
  auto served = serve(table, "/junk.js", "");
  ASSERT_TRUE(served);
  // An entry that fails to decompress is treated like an absent one, so the request falls back to
  // the index page.
  EXPECT_EQ(served->path, "/index.html");

  // Without "/index.html" there is nothing to fall back to, so serve returns no document, while a
  // direct hit such as "/app.js" still works.
  const std::array<app_context::AssetEntry, 1> no_index = {{{"/app.js", good}}};
  const AssetTable without(no_index, {}, {});
  EXPECT_FALSE(serve(without, "/", ""));
  EXPECT_FALSE(serve(without, "/missing", ""));
  EXPECT_TRUE(serve(without, "/app.js", ""));
  const AssetTable empty({}, {}, {});
  EXPECT_FALSE(serve(empty, "/", ""));
}

TEST(WebAssets, ServesTheInterfaceAndEveryModuleItImports) {
  const AssetTable& table = app_context::web_assets();
  std::set<std::string> paths;
  for (const auto& entry : table.iterate()) paths.emplace(entry.path);
  // Looked up in the path set, not through serve, whose fallback would hide a missing file.
  for (const char* path : {"/index.html", "/app.css", "/app.js"}) EXPECT_TRUE(paths.contains(path)) << path;
  auto served = serve(table, "/", kCsp);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, "/index.html");
  EXPECT_EQ(served->content_type, "text/html");
  // Holds only if a policy is present and unchanged, which agrees with the empty hash list checked
  // below.
  EXPECT_EQ(served->csp, kCsp);
  const std::string html = text_of(served->body);
  EXPECT_NE(html.find("Vantory"), std::string::npos);
  EXPECT_NE(html.find("src=\"/app.js\""), std::string::npos);
  // The policy forbids inline scripts: every script is a file.
  EXPECT_EQ(html.find("<script>"), std::string::npos);
  EXPECT_TRUE(table.hashes_for("/index.html").empty());
  auto script = serve(table, "/app.js", kCsp);
  ASSERT_TRUE(script);
  EXPECT_NE(text_of(script->body).find("shell_reveal_window"), std::string::npos);

  // A module left out of the build's list would stop the page from loading:
  // every "from './<name>'" of a served script is served as a script.
  constexpr std::string_view kFrom = "from './";
  // Scans the scripts listed in the table itself, so imports need not be followed recursively: an
  // imported ".js" module gets its own turn.
  for (const std::string& path : paths) {
    if (!path.ends_with(".js")) continue;
    auto module = serve(table, path, kCsp);
    ASSERT_TRUE(module) << path;
    EXPECT_EQ(module->content_type, "text/javascript") << path;
    const std::string text = text_of(module->body);
    // For "from './a.js'" the prefix is 8 characters long, so `start` is at + 8, `end` is the
    // closing quote and the result is "/a.js".
    for (std::size_t at = text.find(kFrom); at != std::string::npos; at = text.find(kFrom, at + 1)) {
      const std::size_t start = at + kFrom.size();
      const std::size_t end = text.find('\'', start);
      // Must come before substr: without a closing quote, end - start would be meaningless.
      ASSERT_NE(end, std::string::npos) << path;
      // The name is joined to the table's root, which is right for a script that lies in the root
      // folder.
      const std::string imported = "/" + text.substr(start, end - start);
      EXPECT_TRUE(paths.contains(imported)) << path << " imports " << imported;
      auto served_import = serve(table, imported, kCsp);
      ASSERT_TRUE(served_import) << imported;
      // A missing module would be answered with the index page, and the type "text/html" would
      // show it.
      EXPECT_EQ(served_import->content_type, "text/javascript") << imported;
    }
  }
}

// The page bundles markdown-it's browser build (web/node_modules, pinned by
// web/package-lock.json), which holds its dependencies: it is served as one
// module, and the licences of all of it are served beside it.
TEST(WebAssets, ServesTheBundledMarkdownParserWithItsLicences) {
  const AssetTable& table = app_context::web_assets();
  auto parser = serve(table, "/markdown-it.esm.min.mjs", kCsp);
  ASSERT_TRUE(parser);
  // Rules out the fallback: a missing bundle would still be answered, but with "/index.html".
  EXPECT_EQ(parser->path, "/markdown-it.esm.min.mjs");
  EXPECT_EQ(parser->content_type, "text/javascript");
  const std::string code = text_of(parser->body);
  EXPECT_TRUE(code.starts_with("/*! markdown-it ")) << code.substr(0, 80);
  EXPECT_NE(code.find("as default };"), std::string::npos);
  EXPECT_EQ(code.find("\nimport "), std::string::npos) << "the bundle imports another file";
  for (const char* licence : {"/markdown-it.LICENSE.txt", "/mdurl.LICENSE.txt", "/uc.micro.LICENSE.txt",
                              "/entities.LICENSE.txt", "/linkify-it.LICENSE.txt", "/punycode.LICENSE.txt"}) {
    auto served = serve(table, licence, kCsp);
    ASSERT_TRUE(served) << licence;
    EXPECT_EQ(served->path, licence);
    EXPECT_EQ(served->content_type, "text/plain") << licence;
    const std::string text = text_of(served->body);
    // One phrase is from the MIT licence and the other from the BSD licences; either is accepted.
    // The message is cut to 200 characters to keep a failure readable.
    EXPECT_TRUE(text.find("Permission is hereby granted") != std::string::npos ||
                text.find("Redistribution and use in source and binary forms") != std::string::npos)
        << licence << ": " << text.substr(0, 200);
  }
}

}  // namespace assets_test
