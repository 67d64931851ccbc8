/*
 * Builds and removes the private desktop that the tests run in. SetUp makes a temporary folder,
 * points the environment into it, writes the fake handlers and the bus configuration, and then
 * starts the display server and the bus. GTK is initialised last, because it reads the display
 * name from the environment set before it. Both servers go through one helper, which waits for the
 * line they write to descriptor 3. The folder's path is kept at file level for the static root(),
 * the process ids in the object, where TearDown finds them.
 */
#include "app/platform/modules/display_env.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <vector>

#include <gtk/gtk.h>

// Handed to the spawned programs, so they see the variables SetUp has set by then.
extern char** environ;

namespace modules_test {

namespace {

// Empty until the folder exists; TearDown deletes nothing while it is empty.
std::filesystem::path g_root;

// Starts `argv` with its standard output and error on /dev/null and the
// write end of a pipe as descriptor 3; answers the pid and the first line
// the program writes to descriptor 3 (within ten seconds).
std::pair<pid_t, std::string> start_reporting(std::vector<std::string> argv) {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the program; just the copy made on descriptor 3
  // stays open there.
  if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, ""};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 3);
  std::vector<char*> args;
  // These pointers lead into the strings of `argv`, which therefore must live until the spawn
  // returns.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return {-1, ""};
  }
  std::string line;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The parent's write end is closed by now, so a program that exits early gives end of file and
  // ends the loop before the ten seconds are up.
  while (line.find('\n') == std::string::npos) {
    // One deadline covers all reads: if the first piece comes after 4 seconds, the next wait is at
    // most 6.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fds[0], POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // Without a newline the text so far is answered, possibly empty, still with the pid so that the
  // caller can end the process.
  if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
  return {pid, line};
}

void end_process(int pid) {
  // The fields start at -1, and kill() would take -1 as every process it may signal and 0 as the
  // whole process group.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

}  // namespace

const std::filesystem::path& DisplayEnv::root() { return g_root; }

void DisplayEnv::SetUp() {
  // mkdtemp replaces the X letters in place, so `pattern` holds the real folder name afterwards.
  std::string pattern = (std::filesystem::temp_directory_path() / "vantory-modules-XXXXXX").string();
  ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
  g_root = pattern;
  const std::filesystem::path& r = g_root;
  for (const char* dir : {"home", "config", "data/applications", "out", "sysconfig"}) {
    std::filesystem::create_directories(r / dir);
  }
  ::setenv("HOME", (r / "home").c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", (r / "config").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (r / "data").c_str(), 1);
  ::setenv("XDG_CACHE_HOME", (r / "cache").c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", (r / "sysconfig").c_str(), 1);
  ::setenv("XDG_DATA_DIRS", "/usr/local/share:/usr/share", 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");
  ::setenv("GTK_A11Y", "none", 1);
  ::setenv("NO_AT_BRIDGE", "1", 1);
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  ::setenv("GIO_USE_VFS", "local", 1);

  // Fake handlers: each writes its arguments to out/<name> (whole, by rename).
  const auto handler = r / "handler.sh";
  // The first argument is the output path; `shift` drops it, so "$*" is just what the launcher put
  // in for %u.
  write_file(handler, "#!/bin/sh\nout=\"$1\"; shift\nprintf '%s' \"$*\" > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
  std::filesystem::permissions(handler, std::filesystem::perms::owner_all);
  auto desktop = [&](const std::string& name, const std::string& mime) {
    write_file(r / "data/applications" / (name + ".desktop"),
               "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + handler.string() + " " +
                   (r / "out" / name).string() + " %u\nMimeType=" + mime + ";\nNoDisplay=true\n");
  };
  desktop("fake-https", "x-scheme-handler/https");
  desktop("fake-files", "inode/directory");
  write_file(r / "config/mimeapps.list",
             "[Default Applications]\nx-scheme-handler/https=fake-https.desktop\ninode/directory=fake-files.desktop\n");
  // The daemon picks the socket's name below the root itself, which is why its address has to be
  // read back.
  write_file(r / "bus.conf",
             "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
             "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
             "<busconfig><type>session</type><listen>unix:dir=" + r.string() + "</listen><auth>EXTERNAL</auth>"
             "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
             "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n");

  auto [xvfb, display] = start_reporting({"Xvfb", "-displayfd", "3", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
  // Stored before the checks: a failed ASSERT leaves SetUp at once, and TearDown knows the process
  // only through this field.
  xvfb_ = xvfb;
  ASSERT_GT(xvfb_, 0) << "Xvfb did not start";
  ASSERT_FALSE(display.empty()) << "Xvfb reported no display";
  ::setenv("DISPLAY", (":" + display).c_str(), 1);
  // With --nofork the spawned pid is the daemon itself, so ending that pid ends the bus.
  auto [bus, address] = start_reporting(
      {"dbus-daemon", "--config-file=" + (r / "bus.conf").string(), "--nofork", "--print-address=3"});
  bus_ = bus;
  ASSERT_GT(bus_, 0) << "dbus-daemon did not start";
  ASSERT_FALSE(address.empty()) << "dbus-daemon reported no address";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display";
}

void DisplayEnv::TearDown() {
  // The display stays open: GTK's own teardown of a closed display warns.
  // Nothing reads from it after the tests, so the server may go first.
  end_process(bus_);
  end_process(xvfb_);
  std::error_code ec;
  // The error code form does not throw on a file system error; leftovers are accepted.
  if (!g_root.empty()) std::filesystem::remove_all(g_root, ec);
}

}  // namespace modules_test
