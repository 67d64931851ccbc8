// What any web page an agent opens can send the application: the marker
// navigations of its views. A key, paint, trace, passkey, gesture or
// take-over marker carries a nonce of 1 to 64 bytes; a trace's detail is
// cleaned within its bound.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "agents-plugin/agent_browser/browser/messages.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

namespace {

void check_nonce(const std::string& nonce, std::string_view url) {
  if (nonce.empty() || nonce.size() > 64) fault("a marker with a nonce out of bounds", url, nonce);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view url = fuzz::text_of(data, size);
  const browser::PageMarker marker = browser::classify_navigation(url);
  std::visit(
      [&](const auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, browser::marker::Key>) check_nonce(m.key.nonce, url);
        else if constexpr (std::is_same_v<M, browser::marker::Trace>) {
          check_nonce(m.nonce, url);
          if (m.detail != browser::clean_trace_detail(m.detail)) fault("a trace detail not cleaned", url, m.detail);
        } else if constexpr (!std::is_same_v<M, browser::marker::NotMarker> && !std::is_same_v<M, browser::marker::Malformed>)
          check_nonce(m.nonce, url);
      },
      marker);
  if (auto nonce = browser::parse_nonce_query(url)) check_nonce(*nonce, url);
  const std::string cleaned = browser::clean_trace_detail(url);
  if (cleaned.size() > 200 * 4) fault("a cleaned trace detail past its bound", url, cleaned);
  return 0;
}
