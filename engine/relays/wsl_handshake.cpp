#include "engine/relays/wsl_handshake.hpp"

#include <sodium.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace wsl_handshake {

namespace {

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

bool set_timeout(int fd, int option, Clock::duration left) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(left).count();
  if (us < 1) us = 1;
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(us / 1'000'000);
  tv.tv_usec = static_cast<suseconds_t>(us % 1'000'000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

Refusal refusal_for_errno(int err) {
  return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT ? Refusal::timeout : Refusal::closed;
}

}  // namespace

std::string_view reason_text(Refusal reason) {
  switch (reason) {
    case Refusal::busy: return "busy";
    case Refusal::mac: return "mac";
    case Refusal::timeout: return "timeout";
    case Refusal::version: return "version";
    case Refusal::closed: return "closed";
  }
  return "closed";
}

Tag hmac_sha256(std::string_view key, std::initializer_list<std::span<const std::uint8_t>> parts) {
  // A key longer than the block is hashed first, as HMAC prescribes; libsodium
  // does so for any key length given to _init.
  crypto_auth_hmacsha256_state state;
  crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()), key.size());
  for (auto part : parts) crypto_auth_hmacsha256_update(&state, part.data(), part.size());
  Tag tag{};
  crypto_auth_hmacsha256_final(&state, tag.data());
  sodium_memzero(&state, sizeof state);
  return tag;
}

Tag proof(std::string_view secret, std::string_view label, std::uint16_t port, const Nonce& client_nonce,
          const Nonce& relay_nonce) {
  const std::uint8_t version[1] = {kVersion};
  const std::uint8_t port_be[2] = {static_cast<std::uint8_t>(port >> 8), static_cast<std::uint8_t>(port & 0xff)};
  return hmac_sha256(secret, {bytes(label), version, port_be, client_nonce, relay_nonce});
}

bool tags_equal(const Tag& a, const Tag& b) { return sodium_memcmp(a.data(), b.data(), a.size()) == 0; }

std::optional<Nonce> random_nonce() {
  if (sodium_init() < 0) return std::nullopt;
  Nonce n{};
  randombytes_buf(n.data(), n.size());
  return n;
}

std::expected<void, Refusal> SocketStream::read_exact_until(std::span<std::uint8_t> out,
                                                            Clock::time_point deadline) {
  std::size_t got = 0;
  while (got < out.size()) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return std::unexpected(Refusal::timeout);
    if (!set_timeout(fd_, SO_RCVTIMEO, left)) return std::unexpected(Refusal::closed);
    const ssize_t n = ::recv(fd_, out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(refusal_for_errno(errno));
    if (n == 0) return std::unexpected(Refusal::closed);
    got += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, Refusal> SocketStream::write_all_until(std::span<const std::uint8_t> data,
                                                           Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) return std::unexpected(Refusal::timeout);
  if (!set_timeout(fd_, SO_SNDTIMEO, left)) return std::unexpected(Refusal::closed);
  std::size_t sent = 0;
  while (sent < data.size()) {
    const ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(refusal_for_errno(errno));
    if (n == 0) return std::unexpected(Refusal::closed);
    sent += static_cast<std::size_t>(n);
  }
  return {};
}

bool SocketStream::clear_timeouts() {
  timeval none{};
  return ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &none, sizeof none) == 0 &&
         ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none) == 0;
}

std::expected<void, Refusal> relay_side(Stream& stream, std::string_view secret, std::uint16_t port,
                                        Clock::time_point deadline, const RandomSource& random) {
  std::array<std::uint8_t, 5> head{};
  if (auto r = stream.read_exact_until(head, deadline); !r) return r;
  if (!std::equal(kMagic.begin(), kMagic.end(), head.begin()) || head[4] != kVersion) {
    return std::unexpected(Refusal::version);
  }
  Nonce client_nonce{};
  if (auto r = stream.read_exact_until(client_nonce, deadline); !r) return r;
  std::optional<Nonce> relay_nonce = random();
  if (!relay_nonce) return std::unexpected(Refusal::closed);

  std::array<std::uint8_t, kChallengeSize> challenge{};
  std::copy(kMagic.begin(), kMagic.end(), challenge.begin());
  challenge[4] = kVersion;
  std::copy(relay_nonce->begin(), relay_nonce->end(), challenge.begin() + 5);
  const Tag relay_proof = proof(secret, kRelayToAppLabel, port, client_nonce, *relay_nonce);
  std::copy(relay_proof.begin(), relay_proof.end(), challenge.begin() + 37);
  if (auto r = stream.write_all_until(challenge, deadline); !r) return r;

  Tag client_proof{};
  if (auto r = stream.read_exact_until(client_proof, deadline); !r) return r;
  if (!tags_equal(client_proof, proof(secret, kAppToRelayLabel, port, client_nonce, *relay_nonce))) {
    return std::unexpected(Refusal::mac);
  }
  return {};
}

std::expected<void, Refusal> client_side(Stream& stream, std::string_view secret, std::uint16_t port,
                                         Clock::time_point deadline, const RandomSource& random) {
  std::optional<Nonce> client_nonce = random();
  if (!client_nonce) return std::unexpected(Refusal::closed);
  std::array<std::uint8_t, kHelloSize> hello{};
  std::copy(kMagic.begin(), kMagic.end(), hello.begin());
  hello[4] = kVersion;
  std::copy(client_nonce->begin(), client_nonce->end(), hello.begin() + 5);
  if (auto r = stream.write_all_until(hello, deadline); !r) return r;

  std::array<std::uint8_t, kChallengeSize> challenge{};
  if (auto r = stream.read_exact_until(challenge, deadline); !r) return r;
  if (!std::equal(kMagic.begin(), kMagic.end(), challenge.begin()) || challenge[4] != kVersion) {
    return std::unexpected(Refusal::version);
  }
  Nonce relay_nonce{};
  std::copy(challenge.begin() + 5, challenge.begin() + 37, relay_nonce.begin());
  Tag relay_proof{};
  std::copy(challenge.begin() + 37, challenge.end(), relay_proof.begin());
  if (!tags_equal(relay_proof, proof(secret, kRelayToAppLabel, port, *client_nonce, relay_nonce))) {
    return std::unexpected(Refusal::mac);
  }
  const Tag mine = proof(secret, kAppToRelayLabel, port, *client_nonce, relay_nonce);
  if (auto r = stream.write_all_until(mine, deadline); !r) return r;
  return {};
}

}  // namespace wsl_handshake
