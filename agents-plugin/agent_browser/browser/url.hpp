// The URL reading the browser needs: absolute URLs with their scheme, host
// and port, written back in their usual form ("https://Example.com" reads
// as "https://example.com/"). Hierarchical URLs of the web schemes (http,
// https, ws, wss, ftp, file) get an authority and a path of at least "/";
// other schemes keep their text after the colon as it is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace browser {

struct Url {
  std::string scheme;  // lower case
  std::string host;    // lower case; empty when the URL has none
  std::optional<std::uint16_t> port;  // none when absent or the scheme's default
  std::string text;    // the URL written out
};

// None for text that is not an absolute URL.
std::optional<Url> parse_url(std::string_view text);
// The scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
std::optional<std::uint16_t> default_port(std::string_view scheme);

}  // namespace browser
