// Paths of this build tree's programs, for the tests that start them; the
// build passes them as VANTORY_CORRALD, VANTORY_FAKE_CLAUDE, ... (see
// vantory_test_program in the top-level CMakeLists.txt). The arrays live in
// one generated unit, so the tests' own units do not embed the build path.
#pragma once

extern "C" const char vantory_program_corrald[];
extern "C" const char vantory_program_fake_claude[];
extern "C" const char vantory_program_fake_codex[];
extern "C" const char vantory_program_store_crash_child[];
