// What the update feed sends: the release record, the minisign signature
// file it names (Base64 inside the record), and a public-key file. None of
// them may crash a reader; a signature never verifies against a key and
// archive it was not made with (the test key below signs nothing).
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "app/app_update/minisign.hpp"
#include "app/app_update/release.hpp"
#include "fuzz/check.hpp"

using fuzz::fault;

// Base64 of the test feed's public-key file (app/app_update/testdata/release.pub).
constexpr std::string_view kTestFeedKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgNkM5M0YxMTYzNTAzNDE5OApSV1NZUVFNMUZ2R1RiTm9iL1dxRjRvMTAwYzNDM0I2MVZ6a2VxUUw4b0V3OWVjZ2wrTStSYTJwego=";

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz::text_of(data, size);
  if (auto record = app_update::parse_release_record(text)) {
    (void)app_update::feed_offers("0.11.0", record->version, false);
    (void)app_update::check_outcome("0.11.0", "2026-12-19T00:00:00Z", *record);
    // The record's signature as the feed gave it, under the test feed's key, against an
    // archive of the input itself: no input signs itself.
    const auto archive = std::span(data, size);
    auto verified = app_update::verify_archive(archive, record->signature, kTestFeedKey, record->version, true);
    if (verified) fault("a signature of unknown origin verified", text);
  }
  (void)app_update::minisign::base64_decode(text);
  (void)app_update::minisign::parse_public_key(text);
  if (auto sig = app_update::minisign::parse_signature(text)) {
    app_update::minisign::PublicKey key;  // all zero: signs nothing
    key.key_id = sig->key_id;
    if (app_update::minisign::verify(key, *sig, std::span(data, size)))
      fault("a signature verified under a zero key", text);
  }
  return 0;
}
