#include "kit/user_home.hpp"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string>

#ifdef VANTORY_STATIC_ENGINE
#include <fstream>
#include <string_view>
#else
#include <pwd.h>

#include <cerrno>
#endif

#include "names/names.hpp"

namespace kit {

namespace {

#ifdef VANTORY_STATIC_ENGINE
// The statically linked engine reads the password file itself: the C
// library's lookup would load the host's name-service modules, which belong
// to the host's own C library.
std::optional<std::filesystem::path> home_from_user_database() {
  std::ifstream in("/etc/passwd");
  const std::string uid = std::to_string(::getuid());
  std::string line;
  while (std::getline(in, line)) {
    // name:password:uid:gid:gecos:home:shell
    std::string_view rest(line);
    std::string_view fields[7];
    std::size_t n = 0;
    for (; n < 7; ++n) {
      const std::size_t colon = rest.find(':');
      fields[n] = rest.substr(0, colon);
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
    if (n < 5 || fields[2] != uid || fields[5].empty() || fields[5].front() != '/') continue;
    return std::filesystem::path(std::string(fields[5]));
  }
  return std::nullopt;
}
#else
std::optional<std::filesystem::path> home_from_user_database() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<std::size_t>(size) : 16384, '\0');
  passwd entry{};
  passwd* found = nullptr;
  while (::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found) == ERANGE && buf.size() < (1u << 20)) {
    buf.resize(buf.size() * 2);
  }
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') return std::nullopt;
  return std::filesystem::path(found->pw_dir);
}
#endif

}  // namespace

std::optional<std::filesystem::path> user_home() {
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    const char* v = ::getenv("HOME");
    if (v != nullptr && v[0] == '/') return std::filesystem::path(v);
  }
  return home_from_user_database();
}

std::expected<std::filesystem::path, std::string> vantory_home_dir() {
  std::optional<std::string> home;
  {
    std::lock_guard lock(vantory_names::env::environment_lock());
    if (const char* h = std::getenv("HOME")) home = h;
  }
  if (!home) return std::unexpected(std::string("HOME environment variable is not set"));
  if (!home->starts_with('/')) return std::unexpected(std::string("HOME is not an absolute path"));
  return std::filesystem::path(*home) / ".vantory";
}

}  // namespace kit
