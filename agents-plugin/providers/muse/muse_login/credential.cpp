/*
 * Decides whether Muse credentials are present, working from a snapshot of three environment
 * variables so that the same rules apply to whichever snapshot is passed in. A non-empty key
 * variable settles it without file access; otherwise the configuration directory is derived and
 * its auth.json examined, without reading its contents.
 */
#include "agents-plugin/providers/muse/muse_login/credential.hpp"

#include <sys/stat.h>

#include <utility>

#include "agents-plugin/providers/shared/provider_env/env_lookup.hpp"

namespace muse_login {

EnvSnapshot credential_env() {
  EnvSnapshot out;
  for (provider_env::EnvHit& hit : provider_env::set_env_vars({"XDG_CONFIG_HOME", "HOME", "META_API_KEY"}))
    out.emplace(std::move(hit.name), std::move(hit.value));
  return out;
}

std::optional<std::filesystem::path> config_dir_in(const EnvSnapshot& env) {
  if (const auto xdg = env.find("XDG_CONFIG_HOME"); xdg != env.end() && !xdg->second.empty())
    return std::filesystem::path(xdg->second) / "muse";
  if (const auto home = env.find("HOME"); home != env.end() && !home->second.empty())
    return std::filesystem::path(home->second) / ".config" / "muse";
  return std::nullopt;
}

bool authed_in(const EnvSnapshot& env) {
  if (const auto key = env.find("META_API_KEY"); key != env.end() && !key->second.empty()) return true;
  const auto dir = config_dir_in(env);
  if (!dir) return false;
  struct stat st {};
  const std::filesystem::path auth = *dir / "auth.json";
  // stat follows links, so a link to a filled regular file counts, while an empty file or a
  // directory does not.
  return ::stat(auth.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

bool authed_here() { return authed_in(credential_env()); }

}  // namespace muse_login
