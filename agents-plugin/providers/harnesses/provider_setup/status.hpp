// Whether a provider program is installed and signed in on this computer,
// for the provider cards of the settings pane: the status record, its
// reading, the program's path and version, and the record's JSON.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace provider_setup {

// The harness kind numbers.
enum class Kind : std::uint8_t { claude = 0, muse = 1, codex = 2 };

// "claude", "muse", "codex".
std::string_view name_of(Kind kind);
// The kind of an exact provider name; none for any other text ("Claude" too).
std::optional<Kind> kind_named(std::string_view name);

struct ProviderStatus {
  Kind provider = Kind::claude;
  bool installed = false;
  std::optional<std::string> version;
  bool signed_in = false;
  bool via_api_key = false;  // an API key, not an account sign-in
};

// {"provider","installed","version","signedIn","viaApiKey"}, compact, in
// that order; a missing version as null.
std::string provider_status_to_json(const ProviderStatus& status);

// <home>/.local/bin/<name> when it is a regular file, else the first PATH
// entry holding <entry>/<name> as a regular file.
std::optional<std::filesystem::path> find_binary(const std::filesystem::path& home, std::string_view path_env,
                                                 std::string_view name);

// `<path> --version` (within `deadline`, 8 MiB caps): the word after
// "codex-cli" (Codex) or "Muse Code" (Muse) on the first non-empty line, at
// most 64 characters of ASCII letters, digits, "." and "-" starting with a
// digit. None for a failed start, a timeout, a non-zero exit, another first
// line, or Claude.
std::optional<std::string> binary_version(Kind kind, const std::filesystem::path& path,
                                          std::chrono::milliseconds deadline = std::chrono::seconds(20));

// The provider's status here, from this process's HOME and PATH; never
// fails (what cannot be read reads as not installed, not signed in or no
// version). Logs "provider.status provider=<name> installed=<b> signed_in=<b>".
ProviderStatus read_status(Kind kind);

}  // namespace provider_setup
