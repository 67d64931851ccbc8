// Where the label intent marker of an agent lives: the file that the rename
// and the session control create, touch and read the time of when an agent is
// given a new label. The rename writes it with `mark`; the session control
// only reads its time.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace label_intent {

// Whether `agent_id` may name a marker: one or more ASCII letters, digits,
// "-" and "_", so the file name is the id as it is, in any shell or tool.
bool valid_marker_id(std::string_view agent_id);

// <data_dir>/runtime/label-intents/<agent id>.stamp, or the error "invalid
// internal agent id" for an id valid_marker_id refuses. Nothing is created.
std::expected<std::filesystem::path, std::string> marker_path(const std::filesystem::path& data_dir,
                                                             std::string_view agent_id);

// Creates or truncates the marker (its folders made as needed, 0777 and
// 0666 before the umask), sets its modification time to now and syncs it.
// Errors are the failed step alone, without the system's cause: "invalid
// internal agent id", "create label intent dir", "open label intent marker",
// "touch label intent marker", "sync label intent marker". Blocks on the file
// system.
std::expected<void, std::string> mark(const std::filesystem::path& data_dir, std::string_view agent_id);

}  // namespace label_intent
