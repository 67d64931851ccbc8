// The environment variables of a list that are set, in order, for the
// provider homes and data roots (XDG_DATA_HOME then HOME, CODEX_HOME then
// HOME): each caller walks them and takes the first its rule accepts.
// Reads the process environment; keeps nothing.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace provider_env {

struct EnvHit {
  std::string name;
  std::string value;
  bool operator==(const EnvHit&) const = default;
};

// Each of `names` in order that is set to valid UTF-8, with its value; unset
// variables and values that are not UTF-8 are passed over.
std::vector<EnvHit> set_env_vars(const std::vector<std::string_view>& names);

}  // namespace provider_env
