/*
 * Assembles the application context from build constants and reads the updater's settings back out
 * of it. main_window_context takes plain strings from main_config, checks that the development URL
 * and then the version parse, and returns an error at the first failure; the package record,
 * authority, assets and icon are filled in afterwards. Updater settings make a round trip:
 * updater_json serializes them into the plug-in map and updater_settings parses that text again,
 * so both must agree on member names. The icon pixels are computed at compile time and shared by
 * reference.
 */
#include "app/context/context.hpp"

#include <array>
#include <charconv>
#include <system_error>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/parse.hpp>

#include "app/context/permissions.hpp"
#include "names/identity.hpp"

namespace app_context {

namespace {

constexpr std::string_view kCsp =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
    "media-src 'self' asset: http://asset.localhost; font-src 'self'; connect-src 'self' ipc: http://ipc.localhost";
// Any edit that changes the policy's length must change this number too, or the build stops.
static_assert(kCsp.size() == 210);

constexpr std::string_view kFrontendDist = "../dist";

constexpr std::array<std::string_view, 5> kIcons = {"icons/32x32.png", "icons/128x128.png",
                                                    "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

}  // namespace

// The release feeds of this build, primary first, separated by spaces: the
// build setting VANTORY_UPDATE_ENDPOINTS (generated unit), empty by default,
// so that a build without a feed starts its updater disabled.
extern const char kUpdateEndpoints[];

namespace {

// The Base64 text of the release key's minisign public-key file (key id
// 4BF29E273AE1F515); the secret key never enters the repository.
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNEJGMjlFMjczQUUxRjUxNQpSV1FWOWVFNko1N3lTOUN4QUxHUk4wdHQwc"
    "WlTMzJPdEpuNzJpQmdPeExuWXhTS1FMcm9aQnNWdgo=";
// Catches a character lost or added when the key text is replaced or split across literals; a
// change that keeps the length passes here.
static_assert(kUpdaterPubkey.size() == 152);

constexpr std::string_view kAuthors = "you";
constexpr std::string_view kDescription = "A desktop application";

// The default window icon: a rounded square in the product's green with a
// white "V", drawn once when the program is compiled.
constexpr int kIconSize = 32;

// Projects the point onto the segment, clamps the position t to 0..1 so that the ends are round,
// and compares squared distances to avoid a square root. For the segment (0,0)-(10,0) and the
// point (12,1), t is 1.2, clamped to 1; the squared distance 4 + 1 = 5 exceeds 2.2 * 2.2 = 4.84,
// so the point is outside. The two ends must differ, since the squared length is the divisor.
constexpr bool near_segment(double px, double py, double ax, double ay, double bx, double by, double width) {
  const double dx = bx - ax, dy = by - ay;
  double t = ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy);
  t = t < 0 ? 0 : t > 1 ? 1 : t;
  const double ex = ax + t * dx - px, ey = ay + t * dy - py;
  return ex * ex + ey * ey <= width * width;
}

// Moves the pixel to the nearest point of the inner square 6..25 and tests the distance to it, so
// only the corner regions can fail. Pixel (0,0) gives 36 + 36 = 72 > 36 and is outside; (2,2)
// gives 16 + 16 = 32 and is inside; on a straight edge, (0,10) gives exactly 36 and is inside.
constexpr bool inside_rounded_square(int x, int y) {
  constexpr int kRadius = 6;
  const int cx = x < kRadius ? kRadius : x > kIconSize - 1 - kRadius ? kIconSize - 1 - kRadius : x;
  const int cy = y < kRadius ? kRadius : y > kIconSize - 1 - kRadius ? kIconSize - 1 - kRadius : y;
  return (x - cx) * (x - cx) + (y - cy) * (y - cy) <= kRadius * kRadius;
}

constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> draw_icon() {
  // Zero-filling matters: pixels skipped below keep alpha 0.
  std::array<std::uint8_t, kIconSize * kIconSize * 4> rgba{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      auto* px = &rgba[static_cast<std::size_t>((y * kIconSize + x) * 4)];
      if (!inside_rounded_square(x, y)) continue;  // transparent corner
      // Distances are measured from the pixel's centre. The two strokes mirror each other about x
      // = 16 and meet at (16, 24.5).
      const double fx = x + 0.5, fy = y + 0.5;
      const bool stroke = near_segment(fx, fy, 8.5, 8.5, 16, 24.5, 2.2) || near_segment(fx, fy, 23.5, 8.5, 16, 24.5, 2.2);
      px[0] = stroke ? 0xff : 0x2f;
      px[1] = stroke ? 0xff : 0x6f;
      px[2] = stroke ? 0xff : 0x62;
      px[3] = 0xff;
    }
  }
  return rgba;
}

// Has static storage because the context's icon holds only a span over these bytes.
constexpr std::array<std::uint8_t, kIconSize * kIconSize * 4> kIconRgba = draw_icon();
static_assert(kIconRgba.size() == 4096);

// Splits the feed list at spaces and keeps its order, so the primary feed stays first. An empty
// list still yields an `endpoints` array, with no entries.
std::string updater_json() {
  boost::json::object updater;
  boost::json::array endpoints;
  std::string_view rest = kUpdateEndpoints;
  while (!rest.empty()) {
    const std::size_t space = rest.find(' ');
    // A space at position 0 means a leading or doubled space, which would otherwise add an empty
    // endpoint. When no space is left, substr takes the whole remainder.
    if (space != 0) endpoints.emplace_back(rest.substr(0, space));
    // Must come before the remove_prefix: npos + 1 wraps to 0, which would remove nothing and
    // repeat the last endpoint forever.
    if (space == std::string_view::npos) break;
    rest.remove_prefix(space + 1);
  }
  updater["endpoints"] = std::move(endpoints);
  updater["pubkey"] = kUpdaterPubkey;
  updater["requireSignedVersion"] = true;
  return boost::json::serialize(updater);
}

bool is_alnum_or_hyphen(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Empty text counts as not numeric, which is how parse_number refuses the missing number in
// "1..3".
bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

// Accepts "0" but not "01", and nothing above the 64-bit maximum; `what` only names the number in
// the error text.
std::expected<std::uint64_t, std::string> parse_number(std::string_view text, std::string_view what) {
  if (!all_digits(text)) return std::unexpected("invalid " + std::string(what) + " number \"" + std::string(text) + "\"");
  if (text.size() > 1 && text[0] == '0') {
    return std::unexpected(std::string(what) + " number \"" + std::string(text) + "\" has a leading zero");
  }
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The text is known to be all digits by now, so what fails here is a value out of range, such as
  // 18446744073709551616.
  if (ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(std::string(what) + " number \"" + std::string(text) + "\" is too large");
  }
  return value;
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric pre-release ones
// without a leading zero.
std::expected<void, std::string> check_identifiers(std::string_view text, bool pre) {
  const std::string_view what = pre ? "pre-release" : "build metadata";
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('.', start);
    std::string_view part = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Also catches a trailing dot: for "a." the next start equals the length, and substr then
    // returns an empty part.
    if (part.empty()) return std::unexpected("empty " + std::string(what) + " identifier");
    for (char c : part) {
      if (!is_alnum_or_hyphen(c)) {
        return std::unexpected("invalid character in " + std::string(what) + " identifier \"" + std::string(part) + "\"");
      }
    }
    // Only purely numeric identifiers are held to this: "01" is refused, while "0a" and a lone "0"
    // pass.
    if (pre && all_digits(part) && part.size() > 1 && part[0] == '0') {
      return std::unexpected("pre-release identifier \"" + std::string(part) + "\" has a leading zero");
    }
    if (end == std::string_view::npos) return {};
    start = end + 1;
  }
}

}  // namespace

// Cuts the text from the right: build metadata, then pre-release, then the three numbers.
// "1.2.3-rc.1+local" gives build "local", pre "rc.1" and the core "1.2.3".
std::expected<SemVer, std::string> parse_semver(std::string_view text) {
  if (text.empty()) return std::unexpected("empty version");
  SemVer version;
  std::string_view core = text;
  // The plus is handled before the hyphen because build metadata may itself contain hyphens:
  // "1.2.3+a-b" has no pre-release part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    version.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (auto checked = check_identifiers(version.build, false); !checked) return std::unexpected(checked.error());
  }
  // The first hyphen separates; later ones belong to the identifiers, as in "1.2.3-0.a-b.c".
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    version.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (auto checked = check_identifiers(version.pre, true); !checked) return std::unexpected(checked.error());
  }
  std::array<std::string_view, 3> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i < 3; ++i) {
    std::size_t dot = core.find('.', start);
    if (i < 2 && dot == std::string_view::npos) {
      return std::unexpected("version \"" + std::string(text) + "\" has fewer than three numbers");
    }
    if (i == 2 && dot != std::string_view::npos) {
      return std::unexpected("version \"" + std::string(text) + "\" has more than three numbers");
    }
    parts[i] = core.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // On the last pass dot is npos and this wraps to 0, but the loop ends before start is read
    // again.
    start = dot + 1;
  }
  auto major = parse_number(parts[0], "major");
  if (!major) return std::unexpected(major.error());
  auto minor = parse_number(parts[1], "minor");
  if (!minor) return std::unexpected(minor.error());
  auto patch = parse_number(parts[2], "patch");
  if (!patch) return std::unexpected(patch.error());
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

Config main_config() {
  Config config;
  config.product_name = std::string(vantory_names::kProductName);
  config.executable_name = std::string(vantory_names::kExecutableName);
  config.version = std::string(vantory_names::kVersion);
  config.identifier = std::string(vantory_names::kIdentifier);
  config.dev_url = std::string(vantory_names::kDevUrl);
  config.frontend_dist = std::string(kFrontendDist);
  // The single window takes its values from WindowConfig's member defaults, so those defaults are
  // the window configuration.
  config.windows.emplace_back();
  config.csp = std::string(kCsp);
  config.icons.assign(kIcons.begin(), kIcons.end());
  config.plugins.emplace("updater", updater_json());
  return config;
}

// Keeps only the address of `assets`, so the table must outlive the returned context.
std::expected<std::unique_ptr<AppContext>, std::string> main_window_context(const AssetTable& assets) {
  auto context = std::make_unique<AppContext>();
  context->config = main_config();
  // The parsed URL is discarded; the configuration keeps the text.
  if (auto dev = boost::urls::parse_absolute_uri(context->config.dev_url); !dev) {
    return std::unexpected("development URL " + context->config.dev_url + " unreadable: " + dev.error().message());
  }
  auto version = parse_semver(context->config.version);
  if (!version) return std::unexpected("version " + context->config.version + " unreadable: " + version.error());
  context->package.name = std::string(vantory_names::kProductName);
  context->package.version = std::move(*version);
  context->package.authors = std::string(kAuthors);
  context->package.description = std::string(kDescription);
  context->package.package_name = std::string(vantory_names::kExecutableName);
  context->authority = Authority::build(plugin_manifests());
  context->assets = &assets;
  context->default_icon.rgba = kIconRgba;
  return context;
}

// Stops at the first problem found, and copies strings out of the parsed JSON, so the result does
// not depend on the local document.
std::expected<UpdaterSettings, std::string> updater_settings(const Config& config) {
  auto entry = config.plugins.find("updater");
  if (entry == config.plugins.end()) return std::unexpected("updater config missing");
  auto unreadable = [](std::string_view reason) {
    return std::unexpected("updater config unreadable: " + std::string(reason));
  };
  boost::system::error_code ec;
  boost::json::value value = boost::json::parse(entry->second, ec);
  if (ec) return unreadable(ec.message());
  const boost::json::object* object = value.if_object();
  if (!object) return unreadable("expected an object");
  UpdaterSettings settings;
  // A member by its name or its kebab-case alias; both at once is a duplicate.
  std::string duplicate;
  // Returns a pointer into the parsed document, or null when neither name is present. It cannot
  // return an error itself, so it records the first duplicate for the check at the end.
  auto member = [&](std::string_view name, std::string_view alias) -> const boost::json::value* {
    const boost::json::value* own = object->if_contains(name);
    const boost::json::value* other = alias.empty() ? nullptr : object->if_contains(alias);
    if (own && other && duplicate.empty()) duplicate = std::string(name);
    return own ? own : other;
  };

  // An absent member leaves the list empty, but an explicit null is present and not an array, so
  // it is refused.
  if (const boost::json::value* endpoints = member("endpoints", "")) {
    if (!endpoints->is_array()) return unreadable("`endpoints` is not an array");
    for (const boost::json::value& endpoint : endpoints->get_array()) {
      if (!endpoint.is_string()) return unreadable("an entry of `endpoints` is not a string");
      settings.endpoints.emplace_back(endpoint.get_string());
    }
  }

  const boost::json::value* pubkey = member("pubkey", "");
  if (!pubkey) return unreadable("missing field `pubkey`");
  if (!pubkey->is_string()) return unreadable("`pubkey` is not a string");
  settings.pubkey = std::string(pubkey->get_string());

  // Ties both spellings of a boolean member to the field it sets, so that one loop handles every
  // flag. Errors quote the camel-case name even when the kebab-case one was used.
  struct Flag {
    std::string_view name, alias;
    bool UpdaterSettings::*field;
  };
  static constexpr Flag kFlags[] = {
      {"requireSignedVersion", "require-signed-version", &UpdaterSettings::require_signed_version},
      {"allowDowngrades", "allow-downgrades", &UpdaterSettings::allow_downgrades},
      {"dangerousInsecureTransportProtocol", "dangerous-insecure-transport-protocol",
       &UpdaterSettings::dangerous_insecure_transport_protocol},
      {"dangerousAcceptInvalidCerts", "dangerous-accept-invalid-certs",
       &UpdaterSettings::dangerous_accept_invalid_certs},
      {"dangerousAcceptInvalidHostnames", "dangerous-accept-invalid-hostnames",
       &UpdaterSettings::dangerous_accept_invalid_hostnames},
  };
  for (const Flag& flag : kFlags) {
    if (const boost::json::value* value = member(flag.name, flag.alias)) {
      if (!value->is_bool()) return unreadable("`" + std::string(flag.name) + "` is not a boolean");
      settings.*flag.field = value->get_bool();
    }
  }
  if (const boost::json::value* windows = member("windows", ""); windows && !windows->is_object()) {
    return unreadable("`windows` is not an object");
  }
  // Comes after all member lookups, so a missing key or a wrong type is reported in preference to
  // a duplicate.
  if (!duplicate.empty()) return unreadable("duplicate field `" + duplicate + "`");
  return settings;
}

}  // namespace app_context
