/*
 * Answers a request path with a decompressed file, its content type and, for HTML, a
 * Content-Security-Policy that admits the document's own inline scripts and styles. serve turns
 * the path into four candidate table keys and takes the first one that AssetTable::get can find
 * and decompress. Paths are percent-decoded, then repaired as UTF-8, then split into segments;
 * that order makes an encoded slash or dot count like a plain one. For HTML the policy goes
 * through add_sources twice, with sources the table looks up by the same key. Nothing is cached or
 * changed between calls.
 */
#include "app/context/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <memory>

namespace app_context {

namespace {

// Follows the table's sorted order.
const AssetEntry* find(std::span<const AssetEntry> files, std::string_view path) {
  // Works only while the table is sorted by path in byte order. lower_bound stops at the first
  // entry not less than path, so the equality test is what tells a hit from a neighbour.
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const AssetEntry& entry, std::string_view p) { return entry.path < p; });
  return it != files.end() && it->path == path ? &*it : nullptr;
}

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> input) {
  std::unique_ptr<BrotliDecoderState, void (*)(BrotliDecoderState*)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
  if (!state) return std::nullopt;
  // The first guess is four times the input, with a floor of 256 bytes so that the size is never
  // zero, which doubling could not grow. An input of 100 bytes starts at 400, then 800, then 1600.
  std::vector<std::uint8_t> out(std::max<std::size_t>(input.size() * 4, 256));
  std::size_t available_in = input.size();
  const std::uint8_t* next_in = input.data();
  std::size_t produced = 0;
  for (;;) {
    // The decoder moves available_in and next_in forward, so they carry over between rounds. The
    // output pair is worked out again each time, because resize may move the buffer and produced
    // marks where writing goes on.
    std::size_t available_out = out.size() - produced;
    std::uint8_t* next_out = out.data() + produced;
    BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
    produced = out.size() - available_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) {
      // Bytes after the end of the stream mean the entry is not one stream.
      if (available_in != 0) return std::nullopt;
      out.resize(produced);
      return out;
    }
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    return std::nullopt;  // an error, or input that ends inside the stream
  }
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `text`; a "%" without two hex digits stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The bound needs two characters after the "%", so "100%" and "a%2" stay as they are. Decoding
    // is a single pass: "%2541" becomes "%41", not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int hi = hex_value(text[i + 1]);
      int lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// `bytes` with every invalid UTF-8 sequence replaced by U+FFFD.
std::string valid_utf8(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    if (b0 < 0x80) {
      out += static_cast<char>(b0);
      ++i;
      continue;
    }
    // The top bits of the first byte announce the length: 0xe2 shifted right by 4 is 0xe, so 3.
    // Zero marks a byte that cannot start a sequence.
    std::size_t length = (b0 >> 5) == 0x6 ? 2 : (b0 >> 4) == 0xe ? 3 : (b0 >> 3) == 0x1e ? 4 : 0;
    // The second byte's range rules out overlong forms, surrogates and values past U+10FFFF.
    unsigned char low = 0x80, high = 0xbf;
    if (b0 == 0xe0) low = 0xa0;
    if (b0 == 0xed) high = 0x9f;
    if (b0 == 0xf0) low = 0x90;
    if (b0 == 0xf4) high = 0x8f;
    // 0xc0, 0xc1 and 0xf5 to 0xf7 pass the bit test above, but could only start overlong forms or
    // values past U+10FFFF.
    if (b0 < 0xc2 || b0 > 0xf4) length = 0;
    std::size_t good = 0;  // bytes of a valid sequence seen so far
    if (length != 0) {
      good = 1;
      for (std::size_t k = 1; k < length && i + k < bytes.size(); ++k) {
        const auto b = static_cast<unsigned char>(bytes[i + k]);
        const bool fits = k == 1 ? (b >= low && b <= high) : (b & 0xc0) == 0x80;
        if (!fits) break;
        ++good;
      }
    }
    if (length != 0 && good == length) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      // One replacement for the longest start of a valid sequence (at least one byte).
      out += kReplacement;
      // For E2 82 41, good stops at 2: both bytes give one U+FFFD, and 41 is read afresh as "A".
      // For the surrogate ED A0 80, good stops at 1 and the two bytes left fail on their own,
      // giving three.
      i += std::max<std::size_t>(good, 1);
    }
  }
  return out;
}

// The table key of a decoded request path: "/" followed by its segments, with
// empty and "." segments dropped and ".." taking the one before it away (never
// above the root).
std::string table_key(std::string_view path) {
  std::vector<std::string_view> segments;
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view segment = path.substr(start, end - start);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    start = end + 1;
  }
  std::string key;
  for (std::string_view segment : segments) {
    key += '/';
    key += segment;
  }
  return key.empty() ? "/" : key;
}

std::string lower_extension(std::string_view path) {
  // Only the last segment is searched, so "/v1.2/readme" has no extension.
  std::string_view name = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = name.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(name.substr(dot + 1));
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool is_html_path(std::string_view path) {
  const std::string ext = lower_extension(path);
  return ext == "html" || ext == "htm";
}

std::string trim(std::string_view text) {
  auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// `csp` with `sources` added to `directive`. A policy without that directive
// gets one with what default-src allows (which it took its place of) and the
// sources.
std::string add_sources(std::string_view csp, std::string_view directive, const std::vector<std::string>& sources) {
  // Without this early return, a document with no hashes would still gain a directive copied from
  // default-src when the policy lacks its own.
  if (sources.empty()) return std::string(csp);
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= csp.size()) {
    std::size_t end = csp.find(';', start);
    if (end == std::string_view::npos) end = csp.size();
    std::string part = trim(csp.substr(start, end - start));
    if (!part.empty()) parts.push_back(std::move(part));
    start = end + 1;
  }
  auto name_of = [](const std::string& part) { return part.substr(0, part.find_first_of(" \t")); };
  std::string extra;
  for (const std::string& source : sources) extra += " " + source;
  bool found = false;
  for (std::string& part : parts) {
    if (name_of(part) == directive) {
      // 'none' allows nothing and may not stand beside a source.
      if (trim(part.substr(directive.size())) == "'none'") part = std::string(directive);
      part += extra;
      found = true;
      // Only the first directive of that name is extended, as browsers ignore a repeated one.
      break;
    }
  }
  if (!found) {
    std::string added(directive);
    // Once a directive exists, browsers stop falling back to default-src for it, so its sources
    // are copied over. Adding 'sha256-x' to style-src in "default-src 'self'" gives "default-src
    // 'self'; style-src 'self' 'sha256-x'". A 'none' is not copied, since it may not stand beside
    // a source.
    for (const std::string& part : parts) {
      if (name_of(part) == "default-src") {
        std::string fallback = trim(part.substr(std::string_view("default-src").size()));
        if (!fallback.empty() && fallback != "'none'") added += " " + fallback;
        break;
      }
    }
    parts.push_back(added + extra);
  }
  std::string out;
  for (const std::string& part : parts) {
    if (!out.empty()) out += "; ";
    out += part;
  }
  return out;
}

const DocumentHashes* find_document(std::span<const DocumentHashes> documents, std::string_view path) {
  for (const DocumentHashes& document : documents) {
    if (document.path == path) return &document;
  }
  return nullptr;
}

}  // namespace

std::string policy_with_sources(std::string_view csp, std::string_view directive,
                                const std::vector<std::string>& sources) {
  return add_sources(csp, directive, sources);
}

bool is_loopback_origin(std::string_view origin) {
  constexpr std::string_view prefix = "http://127.0.0.1:";
  if (!origin.starts_with(prefix)) return false;
  const std::string_view port = origin.substr(prefix.size());
  // Five digits at most keep value at 99999 or below, so the sum cannot overflow and the last test
  // only has to turn down 65536 and up. Refusing a leading "0" rules out port 0 as well.
  if (port.empty() || port.size() > 5 || port.front() == '0') return false;
  unsigned value = 0;
  for (const char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value <= 65535;
}

std::optional<std::vector<std::uint8_t>> AssetTable::get(std::string_view path) const {
  const AssetEntry* entry = find(files_, path);
  if (!entry) return std::nullopt;
  return decompress(entry->brotli);
}

std::vector<std::string> AssetTable::script_sources_for(std::string_view html_path) const {
  std::vector<std::string> out(script_hashes_.begin(), script_hashes_.end());
  if (const DocumentHashes* document = find_document(documents_, html_path)) {
    out.insert(out.end(), document->hashes.begin(), document->hashes.end());
  }
  return out;
}

std::vector<std::string> AssetTable::style_sources_for(std::string_view html_path) const {
  std::vector<std::string> out;
  if (const DocumentHashes* document = find_document(documents_, html_path)) {
    out.assign(document->style_hashes.begin(), document->style_hashes.end());
  }
  return out;
}

std::vector<std::string> AssetTable::hashes_for(std::string_view html_path) const {
  std::vector<std::string> out = script_sources_for(html_path);
  std::vector<std::string> styles = style_sources_for(html_path);
  out.insert(out.end(), styles.begin(), styles.end());
  return out;
}

std::string_view content_type_for(std::string_view path) {
  // The array size must match the list: with a larger number the spare pairs would be empty, and a
  // path without an extension would match one and get an empty type.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 22> kTypes = {{
      {"avif", "image/avif"},
      {"css", "text/css"},
      {"gif", "image/gif"},
      {"htm", "text/html"},
      {"html", "text/html"},
      {"ico", "image/vnd.microsoft.icon"},
      {"jpeg", "image/jpeg"},
      {"jpg", "image/jpeg"},
      {"js", "text/javascript"},
      {"json", "application/json"},
      {"map", "application/json"},
      {"mjs", "text/javascript"},
      {"otf", "font/otf"},
      {"png", "image/png"},
      {"svg", "image/svg+xml"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain"},
      {"wasm", "application/wasm"},
      {"webm", "video/webm"},
      {"webp", "image/webp"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
  }};
  const std::string ext = lower_extension(path);
  for (const auto& [known, type] : kTypes) {
    if (known == ext) return type;
  }
  return "application/octet-stream";
}

std::string table_path(std::string_view request_path) { return table_key(valid_utf8(percent_decode(request_path))); }

std::optional<Served> serve(const AssetTable& table, std::string_view request_path, std::string_view csp) {
  std::string path = valid_utf8(percent_decode(request_path));
  if (path.empty()) path = "index.html";
  // "/docs" gives "/docs", "/docs.html", "/docs/index.html" and "/index.html", in that order. The
  // last one lets a path the table does not know, even "/missing.js", get the start page; the
  // content type then follows the file found, not the path requested.
  const std::array<std::string, 4> candidates = {table_key(path), table_key(path + ".html"),
                                                 table_key(path + "/index.html"), table_key("index.html")};
  for (const std::string& candidate : candidates) {
    auto body = table.get(candidate);
    // An entry that does not decompress counts as missing too, and the next candidate is tried.
    if (!body) continue;
    Served served;
    served.path = candidate;
    served.content_type = std::string(content_type_for(candidate));
    served.body = std::move(*body);
    if (is_html_path(candidate)) {
      // The style sources go onto the policy that already holds the script sources, so both
      // additions survive. An HTML document without hashes still carries csp, unchanged; other
      // files carry no policy.
      std::string policy = add_sources(csp, "script-src", table.script_sources_for(candidate));
      served.csp = add_sources(policy, "style-src", table.style_sources_for(candidate));
    }
    return served;
  }
  return std::nullopt;
}

}  // namespace app_context
