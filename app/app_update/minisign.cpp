/*
 * Turns the text of minisign key and signature files into fixed-size structs and checks data
 * against them with libsodium. Both parsers split the text into lines, decode the Base64 and check
 * the byte count before copying fields from fixed offsets. They check form only, so a parsed
 * Signature still holds an unproven trusted_comment until verify returns success. Failures come
 * back as text in std::expected.
 */
#include "app/app_update/minisign.hpp"

#include <sodium.h>

#include <algorithm>
#include <vector>

namespace app_update::minisign {
namespace {

// The lines of a file, without their line ends (CR LF or LF).
std::vector<std::string_view> lines_of(std::string_view file) {
  // The views point into `file` and must not outlive it. A final line end adds no empty entry, so
  // "a\r\nb\n" gives "a" and "b", but a blank line in between is kept and shifts the index of
  // those after it.
  std::vector<std::string_view> lines;
  while (!file.empty()) {
    std::size_t end = file.find('\n');
    std::string_view line = file.substr(0, end);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    file.remove_prefix(end + 1);
  }
  return lines;
}

bool ready() {
  // sodium_init returns 1 when it has already run, so only a negative value is a failure. The
  // static keeps the first result for the whole process.
  static const bool ok = sodium_init() >= 0;
  return ok;
}

}  // namespace

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (!ready()) return std::unexpected("the signature library did not start");
  if (text.size() % 4 != 0) return std::unexpected("invalid Base64 length");
  // Reserves the most the text can hold, then `length` cuts it to the real size: 100 characters
  // reserve 75 bytes, and one '=' leaves the 74 of a signature line.
  std::string out(text.size() / 4 * 3, '\0');
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium can return 0 after stopping at a character outside the
  // alphabet, so `end` must also have reached the end of the text.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::unexpected("invalid Base64");
  }
  out.resize(length);
  return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view file) {
  const auto lines = lines_of(file);
  if (lines.size() < 2 || !lines[0].starts_with("untrusted comment:")) {
    return std::unexpected("a public key is an untrusted comment and a key line");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw) return std::unexpected("public key: " + raw.error());
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the fixed offsets below rely on this
  // check.
  if (raw->size() != 42) return std::unexpected("public key: wrong length");
  if (raw->compare(0, 2, "Ed") != 0) return std::unexpected("public key: unsupported algorithm");
  PublicKey key;
  std::copy_n(raw->begin() + 2, 8, key.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, key.key.begin());
  return key;
}

std::expected<Signature, std::string> parse_signature(std::string_view file) {
  const auto lines = lines_of(file);
  constexpr std::string_view kTrusted = "trusted comment: ";
  if (lines.size() < 4 || !lines[0].starts_with("untrusted comment:") || !lines[2].starts_with(kTrusted)) {
    return std::unexpected("a signature is an untrusted comment, a signature, a trusted comment and a global signature");
  }
  auto raw = base64_decode(lines[1]);
  if (!raw) return std::unexpected("signature: " + raw.error());
  if (raw->size() != 74) return std::unexpected("signature: wrong length");
  Signature sig;
  if (raw->compare(0, 2, "ED") == 0) {
    sig.prehashed = true;
  } else if (raw->compare(0, 2, "Ed") == 0) {
    sig.prehashed = false;
  } else {
    return std::unexpected("signature: unsupported algorithm");
  }
  std::copy_n(raw->begin() + 2, 8, sig.key_id.begin());
  std::copy_n(raw->begin() + 10, 64, sig.signature.begin());
  // Kept byte for byte after the prefix, because the global signature covers exactly these bytes.
  sig.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = base64_decode(lines[3]);
  if (!global) return std::unexpected("global signature: " + global.error());
  if (global->size() != 64) return std::unexpected("global signature: wrong length");
  std::copy_n(global->begin(), 64, sig.global_signature.begin());
  return sig;
}

std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data) {
  if (!ready()) return std::unexpected("the signature library did not start");
  // Tells a wrong key apart from altered data; a matching id proves nothing by itself.
  if (sig.key_id != key.key_id) return std::unexpected("the signature was made with another key");
  int rc;
  if (sig.prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data.data(), data.size(), nullptr, 0);
    rc = crypto_sign_verify_detached(sig.signature.data(), hash.data(), hash.size(), key.key.data());
  } else {
    rc = crypto_sign_verify_detached(sig.signature.data(), data.data(), data.size(), key.key.data());
  }
  if (rc != 0) return std::unexpected("the signature does not match the data");
  // The signed bytes are the 64 of the signature followed directly by the comment, so a 20-byte
  // comment gives 84. This ties the comment to this one signature.
  std::vector<std::uint8_t> signed_comment(sig.signature.begin(), sig.signature.end());
  signed_comment.insert(signed_comment.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature.data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0) {
    return std::unexpected("the trusted comment's signature does not match");
  }
  return {};
}

}  // namespace app_update::minisign
