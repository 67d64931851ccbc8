// Paths of this build tree's programs, for the tests that start them; the
// build passes them as VANTORY_CORRALD, VANTORY_FAKE_CLAUDE, ... (see
// vantory_test_program in the top-level CMakeLists.txt). The arrays live in
// one generated unit, so the tests' own units do not embed the build path.
// The same unit holds the source tree's path, which vantory_test_data's
// macros join with a directory relative to it (a test's fixtures).
#pragma once

#include <string>

extern "C" const char vantory_program_corrald[];
extern "C" const char vantory_program_fake_claude[];
extern "C" const char vantory_program_fake_codex[];
extern "C" const char vantory_program_fake_muse[];
extern "C" const char vantory_program_store_crash_child[];
extern "C" const char vantory_program_capture_probe[];
extern "C" const char vantory_program_cutover_crash_child[];
extern "C" const char vantory_program_store_cli_crash_child[];
extern "C" const char vantory_program_app_store_crash_child[];
extern "C" const char vantory_program_ui_state_patch_child[];
extern "C" const char vantory_program_fake_engine[];
extern "C" const char vantory_program_keeper_start_child[];
extern "C" const char vantory_program_rehome_crash_child[];
extern "C" const char vantory_program_platform_test_shell[];
extern "C" const char vantory_program_platform_drag_source[];
extern "C" const char vantory_program_vantory[];
extern "C" const char vantory_program_vantory_test_app[];
extern "C" const char vantory_program_vantory_test_build[];
extern "C" const char vantory_program_thread_requests_probe[];
extern "C" const char vantory_program_update_restart_probe[];
extern "C" const char vantory_source_dir[];

// <source tree>/<relative>.
inline std::string vantory_source_path(const char* relative) {
  return std::string(vantory_source_dir) + '/' + relative;
}
