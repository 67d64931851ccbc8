// keep_gl_out_of_process: libglvnd reads its EGL vendors once a process, so
// each case runs in a child of its own (a death test's fork) and answers
// with its exit code.
#include <EGL/egl.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "app/platform/shell.hpp"

namespace {

namespace fs = std::filesystem;

constexpr const char* kVendorFiles = "__EGL_VENDOR_LIBRARY_FILENAMES";

bool has_render_node() {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return true;
  }
  return false;
}

// Mesa's EGL vendor: the library libglvnd loads for it, once it reads the vendors.
bool mesa_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("libEGL_mesa") != std::string::npos;
}

bool mesa_installed() {
  std::error_code ec;
  return fs::exists("/usr/share/glvnd/egl_vendor.d/50_mesa.json", ec);
}

// The child: keeps GL out as `automation` and `composited` say, then makes
// the first EGL call WebKit would. Exits 1 when the variable is not as it was, 2 when Mesa
// is loaded and should not be, or not and should be, else 0.
[[noreturn]] void run_child(bool automation, bool composited, const std::optional<std::string>& before) {
  if (before) ::setenv(kVendorFiles, before->c_str(), 1);
  else ::unsetenv(kVendorFiles);
  platform::Options options;
  options.automation = automation;
  options.automation_composited = composited;
  platform::keep_gl_out_of_process(options);
  const char* after = ::getenv(kVendorFiles);
  if (before ? (after == nullptr || *before != after) : after != nullptr) ::_exit(1);
  // the variable as before: a vendor list of our own would name nothing here
  if (before) ::unsetenv(kVendorFiles);
  (void)eglQueryString(EGL_NO_DISPLAY, EGL_EXTENSIONS);
  const bool hidden = !(automation && composited) && !has_render_node();
  const bool expect_mesa = !hidden && mesa_installed();
  ::_exit(mesa_mapped() == expect_mesa ? 0 : 2);
}

TEST(KeepGlOutOfProcess, HidesTheVendorsFromThisProcessOnlyAndPutsTheEnvironmentBack) {
  GTEST_FLAG_SET(death_test_style, "fast");
  struct Case {
    const char* name;
    bool automation;
    bool composited;
    std::optional<std::string> before;
  };
  const Case cases[] = {
      {"no GPU, no automation, the variable unset", false, false, std::nullopt},
      {"no GPU, no automation, the variable set", false, false, std::string("/etc/vendor-of-the-user.json")},
      {"a test build under automation draws as for a person", true, false, std::nullopt},
      {"a test build under automation asked to composite keeps GL", true, true, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(run_child(c.automation, c.composited, c.before), ::testing::ExitedWithCode(0), "") << c.name;
  }
}

}  // namespace
