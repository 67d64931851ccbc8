// The script that writes one settings file on a host, and the reading of its
// answer. The script takes the file's lock (`flock -w 2` on ".<name>.lock"
// beside it, where the host has flock), answers VY_CHANGED when the file no
// longer holds what was fetched, copies the old file's mode and owner onto a
// temporary file beside it, fills that with the new text from a quoted
// here-document and moves it over the file, answering VY_WRITTEN.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "agents-plugin/providers/claude/claude_config/store.hpp"
#include "agents-plugin/providers/claude/remote_settings/ssh.hpp"

namespace remote_settings {

// The lock file the script takes for `path`: "<parent>/.<name>.lock".
std::string remote_lock_path(std::string_view path);

// The script that replaces `path` (whose fetched state is `old`, Missing or
// Content) with `text`. Refused with "configWriteFailed:remote" when the
// path names no file or holds a NUL byte, or when the text holds a NUL byte
// (a shell drops those from a here-document, so the file would not get the
// text).
std::expected<std::string, std::string> remote_write_script(std::string_view path, const claude_config::FileRead& old,
                                                            std::string_view text);

// The write's outcome from the script's answer: any line VY_CHANGED gives
// "remoteSettingsChanged", else any line VY_BUSY "remoteSettingsBusy", else
// success when the script exited 0 and a line is VY_WRITTEN, else
// "configWriteFailed:remote".
std::expected<void, std::string> remote_write_outcome(const ScriptOutput& answer);

}  // namespace remote_settings
