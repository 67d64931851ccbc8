// Which kind of engine answers on a loopback port: nobody, one of this
// application's family, or an engine of another install flavour.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corrald_client {

// The two fixed slot ports of the local engine.
inline constexpr std::uint16_t kSlotPortA = 3044;
inline constexpr std::uint16_t kSlotPortB = 3045;
// The flavour word engines of this application report on the slot ports, and
// the one expected on every other port.
inline constexpr std::string_view kFamilyFlavour = "channels";
inline constexpr std::string_view kOtherPortFlavour = "stable";

struct FamilyVerdict {
  enum class Kind : std::uint8_t { nobody, ours, foreign };
  Kind kind = Kind::nobody;
  std::string flavour;  // the (trimmed) flavour a foreign engine reported
  friend bool operator==(const FamilyVerdict&, const FamilyVerdict&) = default;
};

// The verdict on a GET /health answer from `port`: none or a status other
// than 200 is nobody; a JSON object whose "flavor" is a string, non-empty
// after trimming and not the expected word, is foreign; anything else ours.
FamilyVerdict family_verdict(std::uint16_t port, std::optional<std::uint16_t> status, std::string_view body);

// GET /health on 127.0.0.1:<port> within 1.5 s, judged by family_verdict.
FamilyVerdict probe_family(std::uint16_t port);

}  // namespace corrald_client
