// The application context: one constant record built once at start-up, on a
// thread of its own, and read-only afterwards: the configuration, the package
// record, the embedded web assets, the default window icon and the command
// authority (which holds the plug-in permission manifests).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/context/assets.hpp"
#include "app/context/authority.hpp"

namespace app_context {

// The one interface window of the configuration.
struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";  // relative to the interface's base URL
  std::string title = "Vantory";
  double width = 1830;   // inner size, logical pixels
  double height = 1116;
  bool center = true;
  bool visible = false;  // shown by the shell when the page asks, or by the fail-safe
  bool hidden_title = true;
  bool title_bar_overlay = true;   // no overlay title bar on this platform: the window is decorated normally
  double traffic_light_x = 20;     // where the window buttons would sit under an overlay title bar
  double traffic_light_y = 22;
  bool resizable = true, maximizable = true, minimizable = true, closable = true, decorations = true, focus = true,
       focusable = true, shadow = true, drag_drop_enabled = true, allow_link_preview = true,
       general_autofill_enabled = true;
  bool fullscreen = false, maximized = false, transparent = false, always_on_top = false, always_on_bottom = false,
       visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false, accept_first_mouse = false,
       incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false,
       use_https_scheme = false, javascript_disabled = false, disable_input_accessory_view = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre;    // pre-release identifiers, "" for none
  std::string build;  // build metadata, "" for none
  friend bool operator==(const SemVer&, const SemVer&) = default;
};
// "1.2.3", "1.2.3-rc.1+local": none when the text is not a semantic version.
std::expected<SemVer, std::string> parse_semver(std::string_view text);

struct Config {
  std::string product_name;     // "Vantory"
  std::string executable_name;  // "vantory"
  std::string version;          // "0.11.0"
  std::string identifier;       // "com.vantory"
  std::string dev_url;          // "http://localhost:1422/", checked as a URL when built
  std::string frontend_dist;    // "../dist"
  std::vector<WindowConfig> windows;
  std::string csp;                 // the interface's content security policy, 210 characters
  std::vector<std::string> icons;  // packaging icons, in order
  // Plug-in settings by plug-in name, as compact JSON: only "updater".
  std::map<std::string, std::string, std::less<>> plugins;
};

struct Package {
  std::string name;  // "Vantory"
  SemVer version;
  std::string authors;
  std::string description;
  std::string package_name;  // "vantory"
};

// A 32 x 32 RGBA image.
struct Icon {
  std::uint32_t width = 32;
  std::uint32_t height = 32;
  std::span<const std::uint8_t> rgba;  // 4,096 bytes
};

struct AppContext {
  Config config;
  Package package;
  const AssetTable* assets = nullptr;  // constant data of the program
  Icon default_icon;
  Authority authority;
};

// The configuration of this build (no input; a test may change a copy).
Config main_config();

// Builds the whole context over `assets`; fails (a fatal start-up error) when
// the development URL or the version does not parse.
std::expected<std::unique_ptr<AppContext>, std::string> main_window_context(const AssetTable& assets);

// The "updater" plug-in settings: "updater config missing" without the
// entry, "updater config unreadable: <reason>" when it is not an object with
// a string `pubkey`, or when a member it knows has the wrong type: `endpoints`
// (array of strings, default empty), the booleans (default false)
// `requireSignedVersion`, `allowDowngrades`,
// `dangerousInsecureTransportProtocol`, `dangerousAcceptInvalidCerts`,
// `dangerousAcceptInvalidHostnames` (each also accepted in kebab case,
// "require-signed-version", but not in both forms), and `windows` (an object,
// unused here). Other members are ignored.
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  bool allow_downgrades = false;
  bool dangerous_insecure_transport_protocol = false;
  bool dangerous_accept_invalid_certs = false;
  bool dangerous_accept_invalid_hostnames = false;
};
std::expected<UpdaterSettings, std::string> updater_settings(const Config& config);

}  // namespace app_context
