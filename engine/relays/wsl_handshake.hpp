// The WSL relay's challenge-response handshake, over any byte stream: both
// sides prove with HMAC-SHA256 over fresh nonces that they hold the shared
// secret, bound to the relay's listening port.
//
//   hello     client -> relay  37 bytes  "VYRL", version 2, client nonce (32)
//   challenge relay -> client  69 bytes  "VYRL", version 2, relay nonce (32), relay proof (32)
//   proof     client -> relay  32 bytes  client proof
//
// proof = HMAC-SHA256(secret, label || 0x02 || port (2 bytes, big-endian) ||
//                     client nonce || relay nonce)
// with label kRelayToAppLabel for the relay's proof and kAppToRelayLabel for
// the client's. No acknowledgement follows: the next bytes come from the target.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace wsl_handshake {

inline constexpr std::array<std::uint8_t, 4> kMagic = {'V', 'Y', 'R', 'L'};
inline constexpr std::uint8_t kVersion = 2;
inline constexpr std::string_view kRelayToAppLabel = "vantory-wsl-relay/2 relay-to-app";
inline constexpr std::string_view kAppToRelayLabel = "vantory-wsl-relay/2 app-to-relay";
inline constexpr std::size_t kHelloSize = 37;
inline constexpr std::size_t kChallengeSize = 69;

using Tag = std::array<std::uint8_t, 32>;
using Nonce = std::array<std::uint8_t, 32>;
using Clock = std::chrono::steady_clock;

// Why a handshake was refused; the texts are the log values.
enum class Refusal { busy, mac, timeout, version, closed };
std::string_view reason_text(Refusal reason);

// HMAC-SHA256 keyed with `key` (any length) over the concatenated parts.
Tag hmac_sha256(std::string_view key, std::initializer_list<std::span<const std::uint8_t>> parts);
// The proof for one direction.
Tag proof(std::string_view secret, std::string_view label, std::uint16_t port, const Nonce& client_nonce,
          const Nonce& relay_nonce);
// Compares all 32 bytes whatever the first difference.
bool tags_equal(const Tag& a, const Tag& b);

// 32 bytes from the system's secure random source; none when it fails.
std::optional<Nonce> random_nonce();
using RandomSource = std::function<std::optional<Nonce>()>;

// The byte stream a handshake runs over; every operation ends by `deadline`.
class Stream {
 public:
  virtual ~Stream() = default;
  // Exactly `out.size()` bytes, or timeout / closed.
  virtual std::expected<void, Refusal> read_exact_until(std::span<std::uint8_t> out, Clock::time_point deadline) = 0;
  // All of `data`, or timeout / closed.
  virtual std::expected<void, Refusal> write_all_until(std::span<const std::uint8_t> data,
                                                       Clock::time_point deadline) = 0;
};

// A connected socket descriptor (not owned). Each read or write sets the
// socket's receive or send time-out to the time left; writes raise no SIGPIPE.
class SocketStream final : public Stream {
 public:
  explicit SocketStream(int fd) : fd_(fd) {}
  std::expected<void, Refusal> read_exact_until(std::span<std::uint8_t> out, Clock::time_point deadline) override;
  std::expected<void, Refusal> write_all_until(std::span<const std::uint8_t> data,
                                               Clock::time_point deadline) override;
  // Removes both time-outs, for the relaying phase.
  bool clear_timeouts();

 private:
  int fd_;  // the connection; its owner closes it
};

// The relay's side: reads the hello, sends the challenge, checks the proof.
std::expected<void, Refusal> relay_side(Stream& stream, std::string_view secret, std::uint16_t port,
                                        Clock::time_point deadline, const RandomSource& random);

// The application's side: sends the hello, checks the relay's proof (mac when
// it is wrong), sends its own proof.
std::expected<void, Refusal> client_side(Stream& stream, std::string_view secret, std::uint16_t port,
                                         Clock::time_point deadline, const RandomSource& random);

}  // namespace wsl_handshake
