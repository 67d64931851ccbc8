// The effort defaults the application holds (model identifier to its default
// effort level, as the effort-defaults feed gives them), in the form of the
// event "agents:effort-defaults-changed" and the command `effort_defaults_get`.
#pragma once

#include <map>
#include <string>

namespace effort_defaults {

// The flat table {"<model>":"<level>",...}: the models in ascending byte
// order of their identifiers, whatever order they came in, so the same
// defaults always give the same text; no models as {}. Compact. Texts that are not valid UTF-8
// are written with U+FFFD. Never fails.
std::string payload_json(const std::map<std::string, std::string>& models);

}  // namespace effort_defaults
