// Where the Claude Code sign-in is read from: the macOS keychain item
// "Claude Code-credentials" or `.credentials.json` in a Claude configuration
// folder. The bytes read are a secret: never logged, stored or put on a
// command line.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "json/buffered.hpp"

namespace quota {

// How the credential lookup reaches the system; tests script their own.
class CredentialStores {
 public:
  virtual ~CredentialStores() = default;
  // The default Claude configuration folder: CLAUDE_CONFIG_DIR when set (any
  // value), else ~/.claude; none without HOME either.
  virtual std::optional<std::filesystem::path> app_config_dir() const = 0;
  // The keychain item's text, or none (no item, refused, timed out, no tool).
  virtual std::optional<std::string> keychain() const = 0;
};

// The system's stores: the environment and the `security` tool.
class RealStores final : public CredentialStores {
 public:
  struct Limits {
    std::chrono::milliseconds deadline{60'000};  // the keychain query's run
    std::chrono::milliseconds grace{1'000};
    std::size_t output_cap = 262'144;            // each of stdout and stderr
  };
  RealStores() = default;
  explicit RealStores(Limits limits, std::string security = "security")
      : limits_(limits), security_(std::move(security)) {}

  std::optional<std::filesystem::path> app_config_dir() const override;
  // `security find-generic-password -s "Claude Code-credentials" -w`: its
  // standard output when it ran in time with exit status 0.
  std::optional<std::string> keychain() const override;

 private:
  Limits limits_;
  std::string security_ = "security";  // the program, a name looked up on PATH or a path
};

// The bytes of a credentials document. With `explicit_dir`: that folder's
// `.credentials.json` only (the keychain is not asked). Without: the
// keychain's text when it is a JSON object whose "claudeAiOauth" is an
// object, else `.credentials.json` of the default folder; none when neither
// can be read.
std::optional<std::string> read_credentials(const CredentialStores& stores,
                                            const std::optional<std::filesystem::path>& explicit_dir);

// The last member named `key` of an object (null when there is none or
// `object` is no object), as a credentials document or a response is read.
const json::Buffered* member(const json::Buffered& object, std::string_view key);

}  // namespace quota
