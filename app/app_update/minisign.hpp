// minisign signatures over libsodium: the public-key and signature files,
// Ed25519 over the data's BLAKE2b-512 ("ED", pre-hashed) or over the raw
// data ("Ed", legacy), and the global signature over the signature and its
// trusted comment, which is what makes the comment trustworthy.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace app_update::minisign {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct Signature {
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// The standard Base64 alphabet, canonical padding.
std::expected<std::string, std::string> base64_decode(std::string_view text);

// A public-key file: an untrusted comment line, then the key's Base64.
std::expected<PublicKey, std::string> parse_public_key(std::string_view file);
// A signature file: untrusted comment, signature, trusted comment, global signature.
std::expected<Signature, std::string> parse_signature(std::string_view file);

// The key id, the signature over `data`, and the global signature over the
// signature and its trusted comment, in that order.
std::expected<void, std::string> verify(const PublicKey& key, const Signature& sig, std::span<const std::uint8_t> data);

}  // namespace app_update::minisign
