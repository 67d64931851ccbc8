// fake_claude's sign-in commands, as Claude Code runs them in a terminal:
//
//   auth login --claudeai   after FAKE_CLAUDE_LOGIN_DELAY_MS (default 0)
//                           prints the sign-in address (FAKE_CLAUDE_LOGIN_URL,
//                           default below; inside an OSC 8 link when
//                           FAKE_CLAUDE_LOGIN_OSC8=1), then "Paste code here if
//                           prompted > " and reads one code a line. Each code is
//                           appended to FAKE_CLAUDE_LOGIN_CODES (a path) as read.
//                           The code FAKE_CLAUDE_LOGIN_CODE (default
//                           "good#fake-state") writes the credentials, prints
//                           "Login successful." and exits 0; "fail" prints
//                           "Login failed: " and FAKE_CLAUDE_LOGIN_REASON and
//                           exits 1; with FAKE_CLAUDE_LOGIN_HASHLESS set, a code
//                           without "#" gets that text instead, as the pinned
//                           CLI answers one in words of its own; any other
//                           prints "Invalid code." and asks again. End of
//                           input exits 1.
//                           FAKE_CLAUDE_LOGIN_NO_URL=hang prints no address and
//                           waits for a signal; =exit exits 1 without one.
//   auth status --json      {"loggedIn":<credentials there>,...}; exit 0 when
//                           signed in, else 1
//   auth logout             removes the credentials, exits
//                           FAKE_CLAUDE_LOGOUT_EXIT (default 0);
//                           FAKE_CLAUDE_LOGOUT_HANG=1 waits for a signal
//
// The credentials are $CLAUDE_CONFIG_DIR/.credentials.json, or
// $HOME/.claude/.credentials.json without CLAUDE_CONFIG_DIR.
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

std::string fa_env(const char* name, std::string_view fallback = {}) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::string(value) : std::string(fallback);
}

fs::path fa_credentials() {
  const std::string dir = fa_env("CLAUDE_CONFIG_DIR");
  if (!dir.empty()) return fs::path(dir) / ".credentials.json";
  return fs::path(fa_env("HOME")) / ".claude" / ".credentials.json";
}

bool fa_signed_in() {
  std::error_code ec;
  return fs::file_size(fa_credentials(), ec) > 0 && !ec;
}

void fa_say(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

[[noreturn]] void fa_hang() {
  for (;;) ::pause();
}

int fa_login() {
  if (const std::string delay = fa_env("FAKE_CLAUDE_LOGIN_DELAY_MS"); !delay.empty()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(delay)));
  }
  fa_say("Opening browser to sign in\xe2\x80\xa6\r\n");
  const std::string no_url = fa_env("FAKE_CLAUDE_LOGIN_NO_URL");
  if (no_url == "hang") fa_hang();
  if (no_url == "exit") return 1;
  const std::string url =
      fa_env("FAKE_CLAUDE_LOGIN_URL",
             "https://claude.ai/oauth/authorize?code=true&client_id=fake-client&response_type=code&state=fake-state");
  fa_say("Browser didn't open? Use the url below to sign in (c to copy)\r\n\r\n");
  if (fa_env("FAKE_CLAUDE_LOGIN_OSC8") == "1") {
    fa_say("\x1b]8;;" + url + "\x1b\\" + url + "\x1b]8;;\x1b\\\r\n\r\n");
  } else {
    fa_say(url + "\r\n\r\n");
  }
  const std::string good = fa_env("FAKE_CLAUDE_LOGIN_CODE", "good#fake-state");
  const std::string codes = fa_env("FAKE_CLAUDE_LOGIN_CODES");
  for (;;) {
    fa_say("Paste code here if prompted > ");
    char line[4096];
    if (std::fgets(line, sizeof line, stdin) == nullptr) return 1;
    std::string code(line);
    while (!code.empty() && (code.back() == '\n' || code.back() == '\r')) code.pop_back();
    if (!codes.empty()) std::ofstream(codes, std::ios::app) << code << '\n';
    if (code == good) {
      const fs::path file = fa_credentials();
      fs::create_directories(file.parent_path());
      std::ofstream(file) << R"({"claudeAiOauth":{"accessToken":"fake-access","refreshToken":"fake-refresh",)"
                          << R"("expiresAt":4102444800000,"scopes":["user:inference"]}})" << '\n';
      fa_say("\r\nLogin successful.\r\n");
      return 0;
    }
    if (code == "fail") {
      fa_say("\r\nLogin failed: " + fa_env("FAKE_CLAUDE_LOGIN_REASON", "Request failed with status code 400") +
             "\r\n");
      return 1;
    }
    if (const std::string hashless = fa_env("FAKE_CLAUDE_LOGIN_HASHLESS");
        !hashless.empty() && code.find('#') == std::string::npos) {
      fa_say("\r\n\x1b[31m" + hashless + "\x1b[39m\r\n");
      continue;
    }
    fa_say("\r\nInvalid code. Please make sure the full code was copied\r\n");
  }
}

int fa_status() {
  const bool in = fa_signed_in();
  fa_say(in ? R"({"loggedIn":true,"authMethod":"claude.ai","apiProvider":"firstParty"})"
            : R"({"loggedIn":false,"authMethod":"none","apiProvider":"firstParty"})");
  fa_say("\n");
  return in ? 0 : 1;
}

int fa_logout() {
  if (fa_env("FAKE_CLAUDE_LOGOUT_HANG") == "1") fa_hang();
  std::error_code ec;
  fs::remove(fa_credentials(), ec);
  fa_say("Successfully logged out from your Anthropic account.\n");
  return std::atoi(fa_env("FAKE_CLAUDE_LOGOUT_EXIT", "0").c_str());
}

}  // namespace

// The sign-in commands: args are those after the program name, "auth" first.
int fake_claude_auth(const std::vector<std::string_view>& args) {
  const auto has = [&](std::string_view word) {
    for (const std::string_view a : args) {
      if (a == word) return true;
    }
    return false;
  };
  if (args.size() >= 2 && args[1] == "login") return fa_login();
  if (args.size() >= 2 && args[1] == "status" && has("--json")) return fa_status();
  if (args.size() >= 2 && args[1] == "logout") return fa_logout();
  std::fprintf(stderr, "fake_claude: unknown auth command\n");
  return 2;
}
