// fake_muse's sign-in commands, as Muse runs them in a terminal:
//
//   login    after FAKE_MUSE_LOGIN_DELAY_MS (default 0) prints the sign-in
//            address (FAKE_MUSE_LOGIN_URL, default below), then as
//            FAKE_MUSE_LOGIN_MODE says:
//              confirm (default)  "Confirm this code in your browser:", an
//                                 empty line and the code FAKE_MUSE_LOGIN_CONFIRM
//                                 (default "WXYZ-2345"; inside colour escapes
//                                 when FAKE_MUSE_LOGIN_COLOR=1), then the
//                                 outcome FAKE_MUSE_LOGIN_OUTCOME after
//                                 FAKE_MUSE_LOGIN_AFTER_MS (default 200):
//                                 hang (default: wait for a signal), success
//                                 (write auth.json, exit 0), exit (exit 1)
//              paste              "Paste the code shown in your browser and press
//                                 Enter: ", then reads one code a line (each
//                                 appended to FAKE_MUSE_LOGIN_CODES, a path, as
//                                 read): FAKE_MUSE_LOGIN_CODE (default
//                                 "good-code") writes auth.json and exits 0; any
//                                 other asks again; end of input exits 1
//            FAKE_MUSE_LOGIN_NO_URL=hang prints no address and waits for a
//            signal; =exit exits 1 without one.
//   logout   removes auth.json, exits FAKE_MUSE_LOGOUT_EXIT (default 0);
//            FAKE_MUSE_LOGOUT_HANG=1 waits for a signal
//
// auth.json is in ${XDG_CONFIG_HOME:-$HOME/.config}/muse.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ml_env(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? std::string(value) : std::string(fallback);
}

fs::path ml_auth() {
  const std::string xdg = ml_env("XDG_CONFIG_HOME");
  const fs::path config = xdg.empty() ? fs::path(ml_env("HOME")) / ".config" : fs::path(xdg);
  return config / "muse" / "auth.json";
}

void ml_say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void ml_sleep_ms(const std::string& ms) {
  if (!ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(ms)));
}

[[noreturn]] void ml_hang() {
  for (;;) ::pause();
}

int ml_signed_in() {
  const fs::path file = ml_auth();
  fs::create_directories(file.parent_path());
  std::ofstream(file) << R"({"access_token":"fake-access","refresh_token":"fake-refresh"})" << '\n';
  ml_say("\r\nSigned in to Muse.\r\n");
  return 0;
}

int ml_paste() {
  const std::string good = ml_env("FAKE_MUSE_LOGIN_CODE", "good-code");
  const std::string codes = ml_env("FAKE_MUSE_LOGIN_CODES");
  ml_say("\r\nPaste the code shown in your browser and press Enter: ");
  for (;;) {
    char line[4096];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    std::string code(line);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    if (!codes.empty()) std::ofstream(codes, std::ios::app) << code << '\n';
    if (code == good) return ml_signed_in();
    ml_say("\r\nThat code did not work. Paste the code again: ");
  }
}

int ml_login() {
  ml_sleep_ms(ml_env("FAKE_MUSE_LOGIN_DELAY_MS"));
  const std::string no_url = ml_env("FAKE_MUSE_LOGIN_NO_URL");
  if (no_url == "hang") ml_hang();
  if (no_url == "exit") return 1;
  ml_say("Opening your browser to sign in to Muse. If it did not open, visit:\r\n\r\n  " +
         ml_env("FAKE_MUSE_LOGIN_URL", "https://muse.meta.example/device?session=fake-session") + "\r\n");
  const std::string mode = ml_env("FAKE_MUSE_LOGIN_MODE", "confirm");
  if (mode == "paste") return ml_paste();
  if (mode != "confirm") {
    std::fprintf(stderr, "fake_muse: FAKE_MUSE_LOGIN_MODE: unknown mode '%s'\n", mode.c_str());
    return 2;
  }
  std::string code = ml_env("FAKE_MUSE_LOGIN_CONFIRM", "WXYZ-2345");
  if (ml_env("FAKE_MUSE_LOGIN_COLOR") == "1") code = "\x1b[1;36m" + code + "\x1b[0m";
  ml_say("\r\nConfirm this code in your browser:\r\n\r\n    " + code + "\r\n\r\nWaiting for confirmation...\r\n");
  const std::string outcome = ml_env("FAKE_MUSE_LOGIN_OUTCOME", "hang");
  if (outcome == "hang") ml_hang();
  ml_sleep_ms(ml_env("FAKE_MUSE_LOGIN_AFTER_MS", "200"));
  if (outcome == "success") return ml_signed_in();
  return 1;
}

int ml_logout() {
  if (ml_env("FAKE_MUSE_LOGOUT_HANG") == "1") ml_hang();
  std::error_code ec;
  fs::remove(ml_auth(), ec);
  ml_say("Signed out of Muse.\n");
  return std::atoi(ml_env("FAKE_MUSE_LOGOUT_EXIT", "0").c_str());
}

}  // namespace

// The sign-in commands: args are those after the program name, "login" or
// "logout" first.
int fake_muse_login(const std::vector<std::string_view>& args) {
  if (args.front() == "logout") return ml_logout();
  return ml_login();
}
