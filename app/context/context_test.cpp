/*
 * Checks the context module through its public functions: version parsing, the updater settings
 * round trip and its error cases, and the fully built context. The updater tests start from
 * main_config, and the error test then replaces the plug-in entry in its own copy, so no state
 * passes between tests. Many expectations are literal copies of build values, so a deliberate
 * change to the version, window or policy has to be made here as well. The key test decodes the
 * embedded public key with libsodium to check its structure.
 */
#include "app/context/context.hpp"

#include <gtest/gtest.h>

#include <sodium.h>

#include "app/context/web_assets.hpp"
#include "kit/dirs.hpp"
#include "names/identity.hpp"

namespace context_test {

using app_context::SemVer;

// Compares whole SemVer values for accepted texts, and only the fact of refusal for the others, so
// error wording can change freely.
TEST(SemVer, ParsesVersionsAndRefusesWhatIsNotOne) {
  struct Good {
    std::string_view text;
    SemVer version;
  };
  const Good good[] = {
      {"0.11.0", {0, 11, 0, "", ""}},
      {"1.2.3", {1, 2, 3, "", ""}},
      {"1.2.3-rc.1", {1, 2, 3, "rc.1", ""}},
      {"1.2.3-rc.1+local", {1, 2, 3, "rc.1", "local"}},
      {"1.2.3+build.007", {1, 2, 3, "", "build.007"}},  // build metadata may lead with zeros
      {"1.2.3-0.a-b.c", {1, 2, 3, "0.a-b.c", ""}},
      {"18446744073709551615.0.0", {18446744073709551615ull, 0, 0, "", ""}},
  };
  for (const Good& g : good) {
    auto parsed = app_context::parse_semver(g.text);
    // Stops before the dereference below. The message is evaluated only on failure, which matters
    // because error() may be called only when there is no value.
    ASSERT_TRUE(parsed) << g.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, g.version) << g.text;
  }
  // Some of these fail in a less obvious step: "-1.2.3" is cut at its hyphen and leaves an empty
  // core, "1.2.-3" leaves an empty patch number, and "1.2.3+a+b" fails on the second plus as an
  // invalid identifier character. The last is one above the largest value accepted earlier.
  for (std::string_view bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "a.b.c", "1.2.x", "1..3",
                               "1.2.3-", "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", "1.2.3+a+b", " 1.2.3",
                               "1.2.3 ", "v1.2.3", "-1.2.3", "1.2.-3", "18446744073709551616.0.0"}) {
    EXPECT_FALSE(app_context::parse_semver(bad)) << bad;
  }
}

// Runs the real writer and reader together, so a member name changed on one side only shows up
// here.
TEST(UpdaterSettings, ReadsTheBuildsEntry) {
  auto settings = app_context::updater_settings(app_context::main_config());
  ASSERT_TRUE(settings) << settings.error();
  // the default build names no feed: its self-update starts disabled
  EXPECT_TRUE(settings->endpoints.empty());
  EXPECT_TRUE(settings->require_signed_version);
  EXPECT_FALSE(settings->allow_downgrades);

  // The key is a minisign public-key file: a comment naming the key id, and
  // "Ed" + that id + a 32-byte Ed25519 key.
  ASSERT_EQ(settings->pubkey.size(), 152u);
  // Base64 turns 4 characters into at most 3 bytes, so 152 characters need at most 114 and the
  // buffer is large enough; it is cut to the decoded length afterwards.
  std::string file(settings->pubkey.size(), '\0');
  std::size_t length = 0;
  // With a null end pointer, libsodium fails unless the whole text is consumed, so trailing junk
  // is an error as well.
  ASSERT_EQ(sodium_base642bin(reinterpret_cast<unsigned char*>(file.data()), file.size(), settings->pubkey.data(),
                              settings->pubkey.size(), nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL),
            0);
  file.resize(length);
  const std::string_view kComment = "untrusted comment: minisign public key ";
  ASSERT_TRUE(file.starts_with(kComment)) << file;
  auto newline = file.find('\n');
  ASSERT_NE(newline, std::string::npos);
  const std::string key_id = file.substr(kComment.size(), newline - kComment.size());
  // Sixteen hex digits stand for the 8 id bytes compared at the end.
  ASSERT_EQ(key_id.size(), 16u);
  std::string line = file.substr(newline + 1);
  ASSERT_TRUE(line.ends_with("\n"));
  // The decoder is given no characters to ignore, so the newline has to go before the second
  // decoding.
  line.pop_back();
  unsigned char blob[64];
  std::size_t blob_length = 0;
  ASSERT_EQ(sodium_base642bin(blob, sizeof blob, line.data(), line.size(), nullptr, &blob_length, nullptr,
                              sodium_base64_VARIANT_ORIGINAL),
            0);
  // 2 algorithm bytes, 8 id bytes and 32 key bytes.
  ASSERT_EQ(blob_length, 42u);
  EXPECT_EQ(blob[0], 'E');
  EXPECT_EQ(blob[1], 'd');
  // The comment shows the id as a little-endian number in hex.
  char hex[17];
  // Walks the id backwards, from blob[9] down to blob[2]. Each call writes two digits and a
  // terminator that the next call overwrites; the last terminator lands in hex[16], hence the 17
  // bytes.
  for (int i = 0; i < 8; ++i) std::snprintf(hex + 2 * i, 3, "%02X", blob[2 + 7 - i]);
  EXPECT_EQ(key_id, std::string(hex, 16));
}

TEST(UpdaterSettings, ReportsAMissingOrMisshapenEntry) {
  auto config = app_context::main_config();
  // Removes the entry altogether, which has its own message, distinct from the "unreadable" prefix
  // expected below.
  config.plugins.clear();
  auto missing = app_context::updater_settings(config);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "updater config missing");

  struct Case {
    std::string_view json;
    bool ok;
  };
  // Covers accepted shapes first, including an unknown member, then a wrong top-level type, broken
  // JSON, a missing key, wrong member types and a flag given in both spellings.
  const Case cases[] = {
      {R"({"endpoints":[],"pubkey":"k","requireSignedVersion":false})", true},
      {R"({"endpoints":["a"],"pubkey":"k","requireSignedVersion":true,"allowDowngrades":true,"other":1})", true},
      {R"({"pubkey":"k"})", true},  // endpoints and the booleans have defaults
      {R"({"pubkey":"k","require-signed-version":true,"windows":{}})", true},
      {R"([])", false},
      {R"("text")", false},
      {R"({)", false},
      {R"({"endpoints":[],"requireSignedVersion":true})", false},  // no key
      {R"({"endpoints":"a","pubkey":"k"})", false},
      {R"({"endpoints":[1],"pubkey":"k"})", false},
      {R"({"endpoints":null,"pubkey":"k"})", false},
      {R"({"pubkey":7})", false},
      {R"({"pubkey":null})", false},
      {R"({"pubkey":"k","requireSignedVersion":"yes"})", false},
      {R"({"pubkey":"k","allow-downgrades":1})", false},
      {R"({"pubkey":"k","dangerousAcceptInvalidCerts":"true"})", false},
      {R"({"pubkey":"k","windows":[]})", false},
      {R"({"pubkey":"k","requireSignedVersion":true,"require-signed-version":true})", false},
  };
  for (const Case& c : cases) {
    config.plugins["updater"] = std::string(c.json);
    auto settings = app_context::updater_settings(config);
    EXPECT_EQ(settings.has_value(), c.ok) << c.json;
    if (!settings) {
      // Only the common prefix is fixed, since the rest may be the JSON library's own message.
      EXPECT_TRUE(settings.error().starts_with("updater config unreadable: ")) << settings.error();
    }
  }
  // Mixes camel-case and kebab-case names to show that either reaches its field, and gives one
  // flag an explicit false among the true ones.
  config.plugins["updater"] = R"({"endpoints":["a"],"pubkey":"k","require-signed-version":true,"allowDowngrades":true,)"
                              R"("dangerous-accept-invalid-certs":true,"dangerousAcceptInvalidHostnames":true,)"
                              R"("dangerousInsecureTransportProtocol":false})";
  auto flags = app_context::updater_settings(config);
  ASSERT_TRUE(flags) << flags.error();
  EXPECT_EQ(flags->endpoints, std::vector<std::string>{"a"});
  EXPECT_EQ(flags->pubkey, "k");
  EXPECT_TRUE(flags->require_signed_version);
  EXPECT_TRUE(flags->allow_downgrades);
  EXPECT_TRUE(flags->dangerous_accept_invalid_certs);
  EXPECT_TRUE(flags->dangerous_accept_invalid_hostnames);
  EXPECT_FALSE(flags->dangerous_insecure_transport_protocol);
  // The smallest accepted entry. Each call starts from fresh settings, so nothing set by the
  // previous parse may remain.
  config.plugins["updater"] = R"({"pubkey":"k"})";
  auto defaults = app_context::updater_settings(config);
  ASSERT_TRUE(defaults);
  EXPECT_TRUE(defaults->endpoints.empty());
  EXPECT_FALSE(defaults->require_signed_version);
}

// Builds over the program's real asset table and compares against literals, rather than against
// the constants the builder itself reads.
TEST(MainWindowContext, FillsEveryMember) {
  auto built = app_context::main_window_context(app_context::web_assets());
  ASSERT_TRUE(built) << built.error();
  // Refers into the object owned by `built`, which stays in scope for the whole test.
  const app_context::AppContext& context = **built;
  const auto& config = context.config;
  EXPECT_EQ(config.product_name, "Vantory");
  EXPECT_EQ(config.executable_name, "vantory");
  EXPECT_EQ(config.version, "0.11.0");
  EXPECT_EQ(config.identifier, "com.vantory");
  EXPECT_EQ(config.dev_url, "http://localhost:1422/");
  EXPECT_EQ(config.frontend_dist, "../dist");
  EXPECT_EQ(config.csp,
            "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
            "media-src 'self' asset: http://asset.localhost; font-src 'self'; connect-src 'self' ipc: "
            "http://ipc.localhost");
  EXPECT_EQ(config.csp.size(), 210u);
  EXPECT_EQ(config.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                                                    "icons/icon.icns", "icons/icon.ico"}));
  ASSERT_EQ(config.plugins.size(), 1u);
  EXPECT_TRUE(config.plugins.contains("updater"));

  // Must hold before front() is called, which is undefined on an empty vector.
  ASSERT_EQ(config.windows.size(), 1u);
  const auto& window = config.windows.front();
  EXPECT_EQ(window.label, "main");
  EXPECT_TRUE(window.create);
  EXPECT_EQ(window.url, "index.html");
  EXPECT_EQ(window.title, "Vantory");
  EXPECT_EQ(window.width, 1830);
  EXPECT_EQ(window.height, 1116);
  EXPECT_TRUE(window.center);
  EXPECT_FALSE(window.visible);
  EXPECT_TRUE(window.hidden_title);
  EXPECT_EQ(window.traffic_light_x, 20);
  EXPECT_EQ(window.traffic_light_y, 22);
  EXPECT_TRUE(window.resizable && window.decorations && window.drag_drop_enabled && window.focus);
  EXPECT_FALSE(window.fullscreen || window.maximized || window.transparent || window.always_on_top ||
               window.skip_taskbar || window.incognito || window.javascript_disabled);

  EXPECT_EQ(context.package.name, "Vantory");
  EXPECT_EQ(context.package.package_name, "vantory");
  EXPECT_EQ(context.package.version, (SemVer{0, 11, 0, "", ""}));
  EXPECT_FALSE(context.package.authors.empty());
  EXPECT_FALSE(context.package.description.empty());

  // Compares addresses: the context must point at the very table it was given, not at a copy.
  EXPECT_EQ(context.assets, &app_context::web_assets());
  EXPECT_EQ(context.default_icon.width, 32u);
  EXPECT_EQ(context.default_icon.height, 32u);
  ASSERT_EQ(context.default_icon.rgba.size(), 4096u);
  // Something is drawn: opaque pixels inside, transparent corners.
  EXPECT_EQ(context.default_icon.rgba[3], 0);
  // Alpha of pixel (16,16): (16 * 32 + 16) * 4 = 2112 is its first byte, and 3 more reaches alpha
  // at 2115.
  EXPECT_EQ(context.default_icon.rgba[(16 * 32 + 16) * 4 + 3], 0xff);

  // Exact totals, so adding or removing a manifest or an allowed entry means updating these
  // numbers.
  EXPECT_EQ(context.authority.allowed().size(), 302u);
  EXPECT_EQ(context.authority.manifests().size(), 16u);
}

// The kit and names headers each carry identity constants; this test fails if the two drift apart,
// or if the configuration reports another identifier.
TEST(ContextIdentity, KitTakesTheBuildFactsFromTheContext) {
  EXPECT_EQ(kit::kBundleIdentifier, vantory_names::kIdentifier);
  EXPECT_EQ(kit::kBuildFlavor, "stable");
  EXPECT_EQ(kit::kStableIdentifier, "com.vantory");
  EXPECT_EQ(kit::kNightlyIdentifier, "com.vantory.nightly");
  EXPECT_EQ(app_context::main_config().identifier, vantory_names::kExpectedIdentifier);
}

}  // namespace context_test
