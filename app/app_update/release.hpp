// The pieces of a check that need no network: the release record the feed
// answers, which release counts as an update (the feed's own rule, then the
// channel rule and the version order), the archive's signature check with
// the version its trusted comment names, and the download's failures.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/app_update/status.hpp"

namespace app_update {

// The feed's platform key of this build.
inline constexpr std::string_view kTarget = "linux";
inline constexpr std::string_view kArch = "x86_64";

struct ReleaseRecord {
  std::string version;
  std::string notes;
  std::optional<std::string> pub_date;  // RFC 3339 as the feed gave it
  std::string url;                      // the archive
  std::string signature;                // Base64 of the archive's minisign signature file
  std::vector<std::pair<std::string, std::string>> headers;
};

// An endpoint template with {{target}}, {{arch}} and {{current_version}} filled in.
std::string fill_endpoint(std::string_view endpoint, std::string_view current);

// Reads the feed's JSON for the platform "<target>-<arch>".
std::expected<ReleaseRecord, std::string> parse_release_record(std::string_view json);

// The feed's own rule: a newer version, or with allow_downgrades any other.
bool feed_offers(std::string_view current, std::string_view offered, bool allow_downgrades);

// What a check found: up to date, a newer stable release, or (stage check)
// a pre-release or non-version offered to a stable build.
UpdateEvent check_outcome(std::string_view current, const std::string& checked_at,
                          const std::optional<ReleaseRecord>& release);

// The archive's signature with `pubkey` (Base64 of a public-key file) and the
// version its trusted comment names against the one the feed announced.
std::expected<void, std::string> verify_archive(std::span<const std::uint8_t> archive, std::string_view signature,
                                                std::string_view pubkey, std::string_view announced,
                                                bool require_signed_version);

// Limits of one download.
struct FetchLimits {
  std::uint64_t max_archive = 64ull * 1024 * 1024;
  std::uint64_t max_piece = 1024 * 1024;
};

struct FetchError {
  enum class Kind : std::uint8_t { AdvertisedTooLarge, PassedCap, TimedOut, Other };
  Kind kind = Kind::Other;
  std::uint64_t bytes = 0;  // the announced length, or the bytes accepted before the piece
  std::string text;         // Other's
  std::string message() const;
  std::optional<FailReason> reason() const;
};

}  // namespace app_update
