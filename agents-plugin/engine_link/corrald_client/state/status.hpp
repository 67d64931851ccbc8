// How the engine client's link to its engine stands: the result of the
// command `gui_corrald_status` and the payload of the event `corrald:status`.
// The application only writes it, as compact JSON for the web interface.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

namespace corrald_client {

// The wire protocol version this application speaks.
inline constexpr std::uint32_t kAppProtocol = 2;

struct CorraldStatus {
  struct Idle {};
  struct Connecting {};
  struct Ready {
    std::string daemon_version;  // the engine's version text from its welcome
  };
  struct VersionSkew {
    std::uint32_t daemon_protocol = 0;
    std::uint32_t app_protocol = kAppProtocol;
  };
  struct StaleBinary {
    std::string daemon_build;
    std::string app_build;
    bool auto_swap = false;  // the application swaps the engine by itself
  };
  struct Unavailable {
    std::string reason;
  };

  std::variant<Idle, Connecting, Ready, VersionSkew, StaleBinary, Unavailable> state;

  // Appends one compact object to `out`, "kind" first, then the kind's
  // members: {"kind":"idle"}, {"kind":"ready","daemonVersion":"…"},
  // {"kind":"versionSkew","daemonProtocol":3,"appProtocol":2}, … Texts that
  // are not valid UTF-8 are written with U+FFFD. Never fails.
  void to_json(std::string& out) const;
};

}  // namespace corrald_client
