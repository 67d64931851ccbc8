// The hooks' installation into the application's data directory.
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "agents-plugin/providers/claude/claude_config/local_files.hpp"
#include "agents-plugin/providers/claude/claude_hooks/hooks.hpp"
#include "kit/io_error.hpp"
#include "kit/posix_file.hpp"
#include "kit/utf8.hpp"

namespace claude_hooks {

namespace fs = std::filesystem;

namespace {

// Joins the step and its cause in the "<context>: <cause>" form that callers see.
std::unexpected<std::string> hk_failed(std::string context, const std::string& cause) {
  return std::unexpected(context + ": " + cause);
}

}  // namespace

// The script is put in place before the settings that name it, so a failure at any script step
// returns with the settings file untouched.
std::expected<fs::path, std::string> install_local(const kit::AppHandle& app) {
  const auto data = kit::data_dir_path(app);
  if (!data) return hk_failed("resolve data dir", data.error().describe());
  if (auto made = kit::make_dirs(*data, 0777); !made) return hk_failed("create data dir", kit::describe(made.error()));

  // The script keeps its file (and time) while its text is the same.
  const fs::path script = *data / std::string(kScriptName);
  // A script that cannot be read, such as a missing one on the first installation, counts as
  // different and is written.
  const auto current = kit::read_regular_file(script);
  if (!current || *current != script_text()) {
    if (auto written = claude_config::write_atomic(script, script_text(), true); !written) {
      return hk_failed("publishing " + script.string(), claude_config::io_message(written.error()));
    }
  }
  // Runs even when the text was the same, because the mode of an unchanged script may have been
  // altered since the last installation.
  if (::chmod(script.c_str(), 0755) != 0) {
    return hk_failed("chmod 0755 " + script.string(), kit::describe(kit::last_error()));
  }
  // The path becomes part of the JSON settings, which must be UTF-8. The check comes after the
  // script's steps, so on this error the script is already installed but no settings are written.
  if (!kit::valid_utf8(script.native())) return std::unexpected(std::string("hook script path is not valid UTF-8"));

  const fs::path settings = *data / std::string(kSettingsName);
  // There is no comparison with the present content here, so whatever the file held is replaced on
  // each call.
  if (auto written = claude_config::write_atomic(settings, hooks_settings_json(script.native()), false); !written) {
    return hk_failed("publishing " + settings.string(), claude_config::io_message(written.error()));
  }
  return settings;
}

}  // namespace claude_hooks
