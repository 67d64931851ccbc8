// Where the label intent marker of an agent lives: the file that the rename
// and the session control create, touch and read the time of when an agent is
// given a new label. Only the path is decided here; the file is its users'.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace label_intent {

// Whether `agent_id` may name a marker: non-empty, ASCII letters, digits, "-"
// and "_" only, so it can never leave the markers' folder.
bool valid_agent_id(std::string_view agent_id);

// <data_dir>/runtime/label-intents/<agent id>.stamp, or the error "invalid
// internal agent id" for an id that is not valid. Nothing is created.
std::expected<std::filesystem::path, std::string> marker_path(const std::filesystem::path& data_dir,
                                                             std::string_view agent_id);

}  // namespace label_intent
