// The product's identity and the facts of this build, fixed when it is built;
// the kit, the engine client and the shell read them here (constants only,
// no code).
#pragma once

#include <string_view>

namespace vantory_names {

inline constexpr std::string_view kProductName = "Vantory";
inline constexpr std::string_view kExecutableName = "vantory";
inline constexpr std::string_view kVersion = "0.11.0";
inline constexpr std::string_view kIdentifier = "com.vantory";
// The identifier of the stable install, which a nightly build runs beside.
inline constexpr std::string_view kStableIdentifier = "com.vantory";

// The build channel and the identifier it expects in the configuration.
inline constexpr std::string_view kChannel = "stable";
inline constexpr std::string_view kExpectedIdentifier = "com.vantory";
inline constexpr std::string_view kNightlyIdentifier = "com.vantory.nightly";
inline constexpr std::string_view kSocketName = "vantory";
inline constexpr std::string_view kCloneDirName = ".vantory";

// The URL scheme the shell registers for the embedded interface, served as
// "vantory://localhost/".
inline constexpr std::string_view kScheme = "vantory";
inline constexpr std::string_view kSchemeHost = "localhost";
// The development server a development build loads the interface from.
inline constexpr std::string_view kDevUrl = "http://localhost:1422/";

// This build serves the embedded interface; a development build would load
// it from the development URL instead. Development-only modes and overrides
// are logged and ignored ("releaseBuild").
inline constexpr bool kDevelopmentBuild = false;

}  // namespace vantory_names
