// The embedded web interface: a read-only table of Brotli-compressed files
// made from the front-end directory when the application is built
// (vantory_asset_table in app/context/CMakeLists.txt), and how a request for
// a path under the application scheme is served from it.
//
// Every operation is free of side effects and safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

// One file: its path below the front-end directory with a leading "/", and
// its content compressed with Brotli (window of 22 bits).
struct AssetEntry {
  std::string_view path;
  std::span<const std::uint8_t> brotli;
};

// The hashes of one HTML document's own inline scripts and styles, each a
// policy source such as "'sha256-<Base64>'".
struct DocumentHashes {
  std::string_view path;
  std::span<const std::string_view> hashes;        // its inline scripts (script-src)
  std::span<const std::string_view> style_hashes = {};  // its inline styles (style-src)
};

class AssetTable {
 public:
  // The spans point at constant data that outlives the table.
  AssetTable(std::span<const AssetEntry> files, std::span<const std::string_view> script_hashes,
             std::span<const DocumentHashes> documents)
      : files_(files), script_hashes_(script_hashes), documents_(documents) {}

  // The file's decompressed content, decompressed anew on every call; none
  // when the table has no such path (or its bytes do not decompress).
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  // Every file with its compressed bytes, in table order.
  std::span<const AssetEntry> iterate() const { return files_; }
  // The script hashes together with the document's own (its script hashes,
  // then its style hashes); the script hashes alone for a path the table has
  // no entry for.
  std::vector<std::string> hashes_for(std::string_view html_path) const;
  // The policy sources serve() adds to script-src and to style-src.
  std::vector<std::string> script_sources_for(std::string_view html_path) const;
  std::vector<std::string> style_sources_for(std::string_view html_path) const;

 private:
  std::span<const AssetEntry> files_;                // sorted by path
  std::span<const std::string_view> script_hashes_;  // added to every HTML document's script-src
  std::span<const DocumentHashes> documents_;        // per document
};

// A response for a request under the application scheme.
struct Served {
  std::string path;          // the table path that answered
  std::string content_type;  // "text/html", "text/javascript", "font/ttf", ...
  std::vector<std::uint8_t> body;
  std::optional<std::string> csp;  // the Content-Security-Policy header of an HTML document
};

// Serves `request_path` (percent-encoded, as requested): decoded (invalid
// UTF-8 replaced); "" is "index.html"; then the path, the path + ".html",
// the path + "/index.html" and "index.html" are tried in turn. An HTML
// document carries `csp` with the document's hashes added (script hashes to
// script-src, style hashes to style-src). None only when the table lacks
// "/index.html".
std::optional<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view csp);

// `csp` with `sources` added to `directive`; a policy without that directive
// gets one with what default-src allows, and the sources.
std::string policy_with_sources(std::string_view csp, std::string_view directive,
                                const std::vector<std::string>& sources);

// True for exactly "http://127.0.0.1:<port>", the port 1 to 65535 in decimal
// without a leading zero: nothing in it can end a policy's source list.
bool is_loopback_origin(std::string_view origin);

// The table path a request path names: percent-decoded (a "%" without two
// hex digits stays), invalid UTF-8 replaced by U+FFFD, then "/" followed by
// its segments without empty and "." ones, each ".." taking away the one
// before it (never past the root): "/a//b/../c%20d" is "/a/c d", "" is "/".
std::string table_path(std::string_view request_path);

// The content type for a path's extension ("application/octet-stream" when
// unknown).
std::string_view content_type_for(std::string_view path);

}  // namespace app_context
