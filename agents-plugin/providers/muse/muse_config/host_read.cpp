/*
 * The settings file of another host is fetched by one script whose answer announces its length
 * before the bytes. remote_settings_script passes the script to the caller's runner and gives the
 * output to parse_host_read, which accepts a marker only on the first line.
 */
#include "agents-plugin/providers/muse/muse_config/host_read.hpp"

#include <cstdint>

#include "agents-plugin/providers/muse/muse_config/settings.hpp"
#include "kit/decimal.hpp"
#include "kit/utf8.hpp"

namespace muse_config {

std::string_view host_read_script() {
  // The size is tested before cat, so an oversized file is not sent. tr removes the padding some
  // wc programs print.
  return "set -u\n"
         "f=\"${XDG_CONFIG_HOME:-$HOME/.config}/muse/settings.json\"\n"
         "if [ -f \"$f\" ]; then n=$(wc -c < \"$f\" | tr -d ' '); if [ \"$n\" -gt 67108864 ]; then echo BIG; "
         "else echo \"FILE $n\"; cat \"$f\"; fi; elif [ -e \"$f\" ]; then echo BIG; else echo MISSING; fi\n";
}

std::expected<std::optional<std::string>, std::string> parse_host_read(std::string_view output) {
  const std::size_t nl = output.find('\n');
  if (nl == std::string_view::npos) return std::unexpected(std::string(kUnreadable));
  const std::string_view head = kit::trim_white_space(output.substr(0, nl));
  const std::string_view rest = output.substr(nl + 1);
  if (head == "BIG") return std::unexpected(std::string(kTooLarge));
  if (head == "MISSING") return std::nullopt;
  if (!head.starts_with("FILE ")) return std::unexpected(std::string(kUnreadable));
  const auto n = kit::parse_unsigned(head.substr(5), UINT64_MAX);
  // Fewer bytes than announced mean a cut answer; surplus bytes are dropped, so "FILE 4\nabcdef"
  // gives "abcd".
  if (!n || *n > rest.size()) return std::unexpected(std::string(kUnreadable));
  return std::string(rest.substr(0, static_cast<std::size_t>(*n)));
}

std::expected<std::optional<std::string>, std::string> remote_settings_script(const ScriptRunner& run) {
  auto output = run(host_read_script(), kHostReadDeadline);
  if (!output) return std::unexpected(std::move(output).error());
  return parse_host_read(*output);
}

}  // namespace muse_config
