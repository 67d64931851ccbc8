/*
 * Classifies the engine on a local port by fetching its health document in probe_family and
 * judging it in family_verdict, which does no I/O itself.
 */
#include "agents-plugin/engine_link/corrald_client/supervise/probe_family.hpp"

#include <boost/json.hpp>

#include "agents-plugin/engine_link/corrald_client/link/link.hpp"
#include "agents-plugin/engine_link/corrald_client/link/probes.hpp"

namespace corrald_client {
namespace {

// Returns a view into the input, so it lives only as long as that text; blank input gives an empty
// view.
std::string_view sv_trim_ascii(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

}  // namespace

FamilyVerdict family_verdict(std::uint16_t port, std::optional<std::uint16_t> status, std::string_view body) {
  if (!status || *status != 200) return {};
  // The expected word depends on the port: on 3044 "stable" is foreign, while on port 5000
  // "stable" is ours and "channels" is foreign.
  const std::string_view expected = (port == kSlotPortA || port == kSlotPortB) ? kFamilyFlavour : kOtherPortFlavour;
  boost::system::error_code ec;
  // The error_code form keeps malformed JSON from throwing; such a body falls through to ours.
  const boost::json::value doc = boost::json::parse(body, ec);
  if (!ec && doc.is_object()) {
    if (const auto* flavor = doc.as_object().if_contains("flavor"); flavor && flavor->is_string()) {
      const std::string_view trimmed = sv_trim_ascii(flavor->get_string());
      if (!trimmed.empty() && trimmed != expected) return {FamilyVerdict::Kind::foreign, std::string(trimmed)};
    }
  }
  return {FamilyVerdict::Kind::ours, {}};
}

}  // namespace corrald_client

namespace corrald_client {

FamilyVerdict probe_family(std::uint16_t port) {
  const auto answer = http_get_local(Endpoint::local(port), "/health", kProbeTimeout);
  if (!answer) return {};
  return family_verdict(port, answer->status, answer->body);
}

}  // namespace corrald_client
