/*
 * Decides, without touching the network, whether a feed's answer is an update and whether a
 * downloaded archive may be accepted. Feed text becomes a ReleaseRecord in parse_release_record,
 * and feed_offers and check_outcome judge its version, the latter answering with an UpdateEvent
 * for the status code. verify_archive later ties the archive's bytes to the public key and to the
 * version that was announced. The functions keep no state between calls and report bad input as
 * values.
 */
#include "app/app_update/release.hpp"

#include <compare>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "app/app_update/minisign.hpp"
#include "app/context/context.hpp"
#include "kit/utf8.hpp"

namespace app_update {
namespace {

// Semantic Versioning precedence of two pre-release parts ("" ranks above any).
std::strong_ordering compare_pre(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return b.empty() <=> a.empty();
  // Cuts the next dot-separated identifier off the front of `s`; after the last one `s` is empty,
  // which is what ends the loop below.
  auto next = [](std::string_view& s) {
    const std::size_t dot = s.find('.');
    std::string_view id = s.substr(0, dot);
    s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
    return id;
  };
  auto numeric = [](std::string_view id) {
    return !id.empty() && id.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (!a.empty() || !b.empty()) {
    // All identifiers so far were equal, so the part that runs out first ranks lower: "beta" comes
    // before "beta.1".
    if (a.empty()) return std::strong_ordering::less;
    if (b.empty()) return std::strong_ordering::greater;
    const std::string_view x = next(a), y = next(b);
    const bool nx = numeric(x), ny = numeric(y);
    if (nx && ny) {
      // Compared as text to avoid overflow on long digit runs: without leading zeros the longer
      // number is the larger, so "9" ranks below "10", and equal lengths compare digit by digit.
      if (x.size() != y.size()) return x.size() <=> y.size();
      if (auto c = x.compare(y); c != 0) return c <=> 0;
    } else if (nx != ny) {
      // A numeric identifier ranks below one with letters, so "beta.2" comes before "beta.x".
      return nx ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = x.compare(y); c != 0) {
      return c <=> 0;
    }
  }
  return std::strong_ordering::equal;
}

std::strong_ordering compare(const app_context::SemVer& a, const app_context::SemVer& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (auto c = compare_pre(a.pre, b.pre); c != 0) return c;
  // Build metadata breaks the last tie as plain text, so two versions that differ only there are
  // not equal here, although Semantic Versioning ignores it for precedence.
  return a.build.compare(b.build) <=> 0;
}

// Drops each leading 'v', so "v1.4.0" and "1.4.0" parse alike.
std::string_view strip_v(std::string_view text) {
  while (text.starts_with('v')) text.remove_prefix(1);
  return text;
}

std::unexpected<std::string> sig_failed(std::string_view why) {
  return std::unexpected("signature verification failed: " + std::string(why));
}

// The key and the signature arrive as Base64 of a whole minisign file, whose own lines hold Base64
// again; this removes the outer layer only, and the minisign parsers remove the inner one.
std::expected<std::string, std::string> decode_text(std::string_view base64) {
  auto raw = minisign::base64_decode(base64);
  if (!raw) return std::unexpected(raw.error());
  if (!kit::valid_utf8(*raw)) return std::unexpected(std::string("key or signature is not UTF-8"));
  return raw;
}

}  // namespace

std::string fill_endpoint(std::string_view endpoint, std::string_view current) {
  std::string out(endpoint);
  auto replace = [&](std::string_view from, std::string_view to) {
    // The search resumes after the inserted text, so a value that contains its own placeholder
    // cannot loop forever.
    for (std::size_t at = out.find(from); at != std::string::npos; at = out.find(from, at + to.size())) {
      out.replace(at, from.size(), to);
    }
  };
  replace("{{target}}", kTarget);
  replace("{{arch}}", kArch);
  // Filled last, so placeholder text inside the version string is not expanded by the other two
  // replacements.
  replace("{{current_version}}", current);
  return out;
}

std::expected<ReleaseRecord, std::string> parse_release_record(std::string_view text) {
  boost::system::error_code ec;
  // The error-code overload reports malformed JSON through `ec` instead of throwing.
  const boost::json::value value = boost::json::parse(text, ec);
  if (ec || !value.is_object()) return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  const auto& obj = value.as_object();
  ReleaseRecord record;
  const auto* version = obj.if_contains("version");
  if (version == nullptr || !version->is_string()) {
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  }
  record.version = std::string(version->as_string());
  // Notes and date are optional: a missing or non-string value leaves the field at its default and
  // does not reject the record.
  if (const auto* notes = obj.if_contains("notes"); notes && notes->is_string()) record.notes = notes->as_string();
  if (const auto* date = obj.if_contains("pub_date"); date && date->is_string()) record.pub_date = std::string(date->as_string());
  const std::string platform = fmt::format("{}-{}", kTarget, kArch);
  const auto* platforms = obj.if_contains("platforms");
  // The lookup needs the exact key, here "linux-x86_64"; an absent or non-object `platforms` ends
  // in the same error as a missing platform.
  const boost::json::value* entry = platforms && platforms->is_object() ? platforms->as_object().if_contains(platform) : nullptr;
  if (entry == nullptr || !entry->is_object()) {
    return std::unexpected(fmt::format("the platform `{}` was not found in the response `platforms` object", platform));
  }
  const auto* url = entry->as_object().if_contains("url");
  const auto* signature = entry->as_object().if_contains("signature");
  if (url == nullptr || !url->is_string() || signature == nullptr || !signature->is_string()) {
    return std::unexpected(std::string("Could not fetch a valid release JSON from the remote"));
  }
  record.url = url->as_string();
  record.signature = signature->as_string();
  return record;
}

bool feed_offers(std::string_view current, std::string_view offered, bool allow_downgrades) {
  const auto c = app_context::parse_semver(strip_v(current));
  const auto o = app_context::parse_semver(strip_v(offered));
  // Without two parsed versions there is no order to apply, so any difference in the text counts
  // as an offer, whatever allow_downgrades says.
  if (!c || !o) return current != offered;
  return allow_downgrades ? compare(*o, *c) != 0 : compare(*o, *c) > 0;
}

UpdateEvent check_outcome(std::string_view current, const std::string& checked_at,
                          const std::optional<ReleaseRecord>& release) {
  if (!release) return event::UpToDate{checked_at};
  const auto c = app_context::parse_semver(current);
  const auto o = app_context::parse_semver(release->version);
  // The channel rule comes before the version order, so a stable build reports a pre-release as a
  // failure even when its number is lower than the current one. A build that is itself a
  // pre-release, or whose version does not parse, skips this rule.
  if (c && c->pre.empty() && (!o || !o->pre.empty())) {
    return event::Failed{fmt::format("the feed offered {}, which is not a stable release", release->version), checked_at,
                         UpdateStage::Check, FailReason::WrongChannel};
  }
  const bool newer = (c && o) ? compare(*o, *c) > 0 : current != release->version;
  if (!newer) return event::UpToDate{checked_at};
  std::optional<std::string> date;
  // A date that does not normalize is dropped and the update is still offered without it.
  if (release->pub_date) date = normalize_rfc3339(*release->pub_date);
  return event::Available{release->version, release->notes, std::move(date)};
}

// Works in a fixed order: decode and parse the key, then the signature, verify both signatures,
// and only then read the version from the trusted comment. Each failure returns at once with the
// prefix that sig_failed adds.
std::expected<void, std::string> verify_archive(std::span<const std::uint8_t> archive, std::string_view signature,
                                                std::string_view pubkey, std::string_view announced,
                                                bool require_signed_version) {
  auto key_file = decode_text(pubkey);
  if (!key_file) return sig_failed(key_file.error());
  auto key = minisign::parse_public_key(*key_file);
  if (!key) return sig_failed(key.error());
  auto sig_file = decode_text(signature);
  if (!sig_file) return sig_failed(sig_file.error());
  auto sig = minisign::parse_signature(*sig_file);
  if (!sig) return sig_failed(sig.error());
  // the global signature too: the comment's version is trusted only once it holds
  if (auto ok = minisign::verify(*key, *sig, archive); !ok) return sig_failed(ok.error());

  std::optional<std::string_view> signed_version;
  std::string_view rest = sig->trusted_comment;
  for (;;) {
    // The comment is read as tab-separated fields and the first "version:" wins:
    // "timestamp:1\tversion:1.4.0" gives "1.4.0". An empty value still counts as a version being
    // present and goes on to the comparison.
    const std::size_t tab = rest.find('\t');
    const std::string_view field = rest.substr(0, tab);
    if (field.starts_with("version:")) {
      signed_version = field.substr(8);
      break;
    }
    if (tab == std::string_view::npos) break;
    rest.remove_prefix(tab + 1);
  }
  if (!signed_version) {
    // A signature without a version passes on its cryptographic check alone unless the caller
    // demands one.
    if (require_signed_version) return sig_failed("the signature carries no version");
    return {};
  }
  const auto s = app_context::parse_semver(strip_v(*signed_version));
  const auto a = app_context::parse_semver(strip_v(announced));
  // Parsed versions are compared as values, so "v1.4.0" signed matches "1.4.0" announced; if
  // either does not parse, the two texts must be identical. This stops a validly signed archive of
  // one version from being delivered under the number of another.
  const bool same = (s && a) ? *s == *a : *signed_version == announced;
  if (!same) return sig_failed(fmt::format("signed for {}, announced as {}", *signed_version, announced));
  return {};
}

std::string FetchError::message() const {
  switch (kind) {
    case Kind::AdvertisedTooLarge: return fmt::format("update archive advertised {} bytes, over the size cap", bytes);
    case Kind::PassedCap: return fmt::format("update archive passed the size cap after {} bytes", bytes);
    case Kind::TimedOut: return "timed out";
    case Kind::Other: return text;
  }
  // Reached only when `kind` holds a value outside the enum.
  return text;
}

// Both size failures share one reason, while message() keeps them apart. Other has none, so its
// text is the only explanation.
std::optional<FailReason> FetchError::reason() const {
  switch (kind) {
    case Kind::AdvertisedTooLarge:
    case Kind::PassedCap: return FailReason::TooLarge;
    case Kind::TimedOut: return FailReason::Timeout;
    case Kind::Other: return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace app_update
