// fake_codex's sign-in commands, as Codex runs them in a terminal:
//
//   login                 after FAKE_CODEX_LOGIN_DELAY_MS (default 0) prints
//                         the local login server's lines and the sign-in
//                         address (FAKE_CODEX_LOGIN_URL, default below), the
//                         code lines below when FAKE_CODEX_DEVICE_CODE is set,
//                         then acts as FAKE_CODEX_LOGIN_OUTCOME says (below).
//                         FAKE_CODEX_LOGIN_NO_URL=hang prints no address and
//                         waits for a signal; =exit exits 1 without one.
//   login --device-auth   prints the device page's address and the one-time
//                         code(s) of FAKE_CODEX_DEVICE_CODE (default
//                         "FAKE-12345"; a comma-separated list prints one
//                         code after another, FAKE_CODEX_DEVICE_GAP_MS
//                         (default 200) apart), each inside colour escapes
//                         when FAKE_CODEX_DEVICE_COLOR=1; "pid" stands for
//                         "PID-<the program's pid>"; then the outcome.
//   login status          "Logged in using ChatGPT" (an account), "API key
//                         configured - ***" on stderr (a key, as codex 0.169.0
//                         says it), exit 0; else "Not logged in", exit 1
//   logout                removes the credentials, "Successfully logged out",
//                         exits FAKE_CODEX_LOGOUT_EXIT (default 0);
//                         FAKE_CODEX_LOGOUT_HANG=1 waits for a signal
//
// FAKE_CODEX_LOGIN_OUTCOME, after FAKE_CODEX_LOGIN_AFTER_MS (default 200):
//   hang     (default) wait for a signal, like a sign-in nobody finishes
//   success  write the credentials (an account), "Successfully logged in", exit 0
//   apikey   write the credentials of a key, exit 0
//   exit0    exit 0 without credentials
//   fail     "Error logging in: …" and exit 1
//
// The credentials are $CODEX_HOME/auth.json, or $HOME/.codex/auth.json
// without CODEX_HOME.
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

std::string fl_env(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

fs::path fl_auth() {
  const std::string home = fl_env("CODEX_HOME");
  if (!home.empty()) return fs::path(home) / "auth.json";
  return fs::path(fl_env("HOME")) / ".codex" / "auth.json";
}

void fl_say(std::string_view text, std::FILE* to = stdout) {
  std::fwrite(text.data(), 1, text.size(), to);
  std::fflush(to);
}

void fl_sleep_ms(const std::string& ms) {
  if (!ms.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(ms)));
}

[[noreturn]] void fl_hang() {
  for (;;) ::pause();
}

void fl_write_auth(std::string_view body) {
  const fs::path file = fl_auth();
  fs::create_directories(file.parent_path());
  std::ofstream(file) << body << '\n';
}

int fl_outcome() {
  const std::string outcome = fl_env("FAKE_CODEX_LOGIN_OUTCOME", "hang");
  if (outcome == "hang") fl_hang();
  fl_sleep_ms(fl_env("FAKE_CODEX_LOGIN_AFTER_MS", "200"));
  if (outcome == "success") {
    fl_write_auth(R"({"auth_mode":"chatgpt","tokens":{"id_token":"fake","access_token":"fake"}})");
    fl_say("Successfully logged in\r\n");
    return 0;
  }
  if (outcome == "apikey") {
    fl_write_auth(R"({"auth_mode":"apikey","OPENAI_API_KEY":"sk-fake"})");
    return 0;
  }
  if (outcome == "exit0") return 0;
  if (outcome == "fail") {
    fl_say("Error logging in: error sending request for url (https://auth.openai.com/oauth/token)\r\n");
    return 1;
  }
  std::fprintf(stderr, "fake_codex: FAKE_CODEX_LOGIN_OUTCOME: unknown outcome '%s'\n", outcome.c_str());
  return 2;
}

std::vector<std::string> fl_codes() {
  std::vector<std::string> out;
  const std::string list = fl_env("FAKE_CODEX_DEVICE_CODE", "FAKE-12345");
  std::size_t start = 0;
  for (;;) {
    const auto comma = list.find(',', start);
    out.push_back(list.substr(start, comma - start));
    if (out.back() == "pid") out.back() = "PID-" + std::to_string(::getpid());
    if (comma == std::string::npos) return out;
    start = comma + 1;
  }
}

void fl_codes_out() {
  const bool colour = fl_env("FAKE_CODEX_DEVICE_COLOR") == "1";
  const std::vector<std::string> codes = fl_codes();
  for (std::size_t i = 0; i < codes.size(); ++i) {
    if (i > 0) fl_sleep_ms(fl_env("FAKE_CODEX_DEVICE_GAP_MS", "200"));
    const std::string code = colour ? "\x1b[94m" + codes[i] + "\x1b[0m" : codes[i];
    fl_say("2. Enter this one-time code (expires in 15 minutes)\r\n   " + code + "\r\n\r\n");
  }
}

int fl_login(bool device) {
  fl_sleep_ms(fl_env("FAKE_CODEX_LOGIN_DELAY_MS"));
  const std::string no_url = fl_env("FAKE_CODEX_LOGIN_NO_URL");
  if (no_url == "hang") fl_hang();
  if (no_url == "exit") return 1;
  if (!device) {
    fl_say("Starting local login server on http://localhost:1455.\r\n"
           "If your browser did not open, navigate to this URL to authenticate:\r\n\r\n" +
           fl_env("FAKE_CODEX_LOGIN_URL",
                  "https://auth.openai.com/oauth/authorize?response_type=code&client_id=fake-client&state=fake-state") +
           "\r\n\r\nOn a remote or headless machine? Use `codex login --device-auth` instead.\r\n");
    if (!fl_env("FAKE_CODEX_DEVICE_CODE").empty()) fl_codes_out();
    return fl_outcome();
  }
  fl_say("\r\nWelcome to Codex [v0.169.0]\r\nOpenAI's command-line coding agent\r\n\r\n"
         "Follow these steps to sign in with ChatGPT using device code authorization:\r\n\r\n"
         "1. Open this link in your browser and sign in to your account\r\n   " +
         fl_env("FAKE_CODEX_LOGIN_URL", "https://auth.openai.com/codex/device") + "\r\n\r\n");
  fl_codes_out();
  fl_say("Device codes are a common phishing target. Never share this code.\r\n\r\n");
  return fl_outcome();
}

int fl_status() {
  std::ifstream in(fl_auth());
  const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (body.empty()) {
    fl_say("Not logged in\n", stderr);
    return 1;
  }
  if (body.find("\"apikey\"") != std::string::npos) {
    fl_say("API key configured - ***\nAuthentication is checked when you send a request.\n", stderr);
  } else {
    fl_say("Logged in using ChatGPT\n", stderr);
  }
  return 0;
}

int fl_logout() {
  if (fl_env("FAKE_CODEX_LOGOUT_HANG") == "1") fl_hang();
  std::error_code ec;
  fs::remove(fl_auth(), ec);
  fl_say("Successfully logged out\n");
  return std::atoi(fl_env("FAKE_CODEX_LOGOUT_EXIT", "0").c_str());
}

}  // namespace

// The sign-in commands: args are those after the program name, "login" or
// "logout" first; 2 for an unknown one.
int fake_codex_login(const std::vector<std::string_view>& args) {
  if (args.front() == "logout") return fl_logout();
  if (args.size() >= 2 && args[1] == "status") return fl_status();
  if (args.size() == 1) return fl_login(false);
  if (args.size() == 2 && args[1] == "--device-auth") return fl_login(true);
  std::fprintf(stderr, "fake_codex: unknown login command\n");
  return 2;
}
