// The engines the built program deploys to Linux hosts, this machine's
// processor's and aarch64's: found where the deploy looks for them beside the
// program, linked statically, and starting and answering on a host that has
// none of this machine's libraries (a mount namespace whose /lib, /lib64 and
// /usr/lib are empty); the aarch64 one under qemu's user-mode emulator.
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "agents-plugin/engine_link/remote_corrald/deploy.hpp"
#include "agents-plugin/hosts_and_terminals/transport/remote_shell.hpp"
#include "engine/build/build_info.hpp"
#include "testing/temp_dir.hpp"
#include "tests/e2e/harness.hpp"

namespace host_engine_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The program headers of an ELF64 file: its processor, whether it names an
// interpreter (PT_INTERP) or has a dynamic section (PT_DYNAMIC, where
// DT_NEEDED lives).
struct ElfFacts {
  bool elf64 = false;
  std::uint16_t machine = EM_NONE;
  bool interpreter = false;
  bool dynamic = false;
};

ElfFacts elf_facts(const std::string& bytes) {
  ElfFacts facts;
  Elf64_Ehdr eh{};
  if (bytes.size() < sizeof eh) return facts;
  std::memcpy(&eh, bytes.data(), sizeof eh);
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return facts;
  facts.elf64 = true;
  facts.machine = eh.e_machine;
  for (std::size_t i = 0; i < eh.e_phnum; ++i) {
    Elf64_Phdr ph{};
    const std::size_t at = eh.e_phoff + i * eh.e_phentsize;
    if (at + sizeof ph > bytes.size()) break;
    std::memcpy(&ph, bytes.data() + at, sizeof ph);
    if (ph.p_type == PT_INTERP) facts.interpreter = true;
    if (ph.p_type == PT_DYNAMIC) facts.dynamic = true;
  }
  return facts;
}

// Writes `text` to a /proc file of the calling process (the user namespace's maps).
bool write_proc(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return ok;
}

// Starts `argv` in a mount namespace of its own whose library folders are
// empty, its output in `out`; the child's pid, or the reason no namespace can
// be made here (unprivileged user namespaces switched off).
struct Started {
  pid_t pid = -1;
  std::string refused;
};

Started start_without_libraries(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                                const fs::path& out) {
  // Everything the child needs is made before the fork: after it, only
  // system calls.
  const bool root = ::geteuid() == 0;
  const std::string uid_map = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1\n";
  const std::string gid_map = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1\n";
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, "pipe2 failed"};
  const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out_fd < 0) return {-1, "cannot open " + out.string()};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(report[0]);
    const char* step = nullptr;
    const int flags = CLONE_NEWNS | (root ? 0 : CLONE_NEWUSER);
    if (::unshare(flags) != 0) {
      step = "unshare";
    } else if (!root && (!write_proc("/proc/self/setgroups", "deny") || !write_proc("/proc/self/uid_map", uid_map) ||
                         !write_proc("/proc/self/gid_map", gid_map))) {
      step = "uid_map";
    } else if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      step = "private /";
    } else {
      for (const char* folder : {"/usr/lib", "/lib64", "/lib", "/usr/lib64", "/usr/local/lib"}) {
        if (::access(folder, F_OK) == 0 && ::mount("tmpfs", folder, "tmpfs", 0, nullptr) != 0) step = "tmpfs";
      }
    }
    if (step == nullptr && ::access("/lib64/ld-linux-x86-64.so.2", F_OK) == 0) step = "the loader is still there";
    if (step != nullptr) {
      const std::string why = std::string(step) + ": " + std::strerror(errno);
      (void)!::write(report[1], why.data(), why.size());
      ::_exit(127);
    }
    ::dup2(out_fd, 1);
    ::dup2(out_fd, 2);
    ::execve(args[0], args.data(), envp.data());
    const std::string why = std::string("execve: ") + std::strerror(errno);
    (void)!::write(report[1], why.data(), why.size());
    ::_exit(127);
  }
  ::close(out_fd);
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return {-1, "fork failed"};
  }
  std::string why;
  char buf[256];
  for (ssize_t n; (n = ::read(report[0], buf, sizeof buf)) > 0;) why.append(buf, static_cast<std::size_t>(n));
  ::close(report[0]);
  if (why.empty()) return {pid, ""};
  int status = 0;
  ::waitpid(pid, &status, 0);
  return {-1, why};
}

int wait_exit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

// The first program of that name on PATH, if any.
std::optional<fs::path> on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream folders(path != nullptr ? path : "");
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (folder.empty()) continue;
    const fs::path candidate = fs::path(folder) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// The engine the deploy takes for `target` hosts, checked as a static ELF for
// `machine`; its build id.
std::string static_engine_for(const std::string& target, std::uint16_t machine, fs::path& engine) {
  // Where the deploy looks, from the built program's folder alone.
  remote_corrald::BundlePaths bundle;
  bundle.executable = fs::path(VANTORY_APP);
  const std::optional<fs::path> build = remote_corrald::local_build_for(bundle, target);
  if (!build) {
    ADD_FAILURE() << "no " << target << " engine beside " << VANTORY_APP;
    return "";
  }
  engine = fs::canonical(*build);
  const ElfFacts facts = elf_facts(slurp(*build));
  EXPECT_TRUE(facts.elf64) << *build;
  EXPECT_EQ(facts.machine, machine) << *build;
  EXPECT_FALSE(facts.interpreter) << "the host engine names a program interpreter";
  EXPECT_FALSE(facts.dynamic) << "the host engine has a dynamic section (shared libraries)";
  const std::optional<std::string> id = protocol::binary_build_id(*build);
  EXPECT_TRUE(id);
  return id.value_or("");
}

// Runs `engine` (after `runner`, the emulator, if any) without this machine's
// libraries: its build stamp carries this build's number and the build id
// the deploy computed over the same file, and it listens on its socket and
// answers /health.
void expect_stamp_and_health(const std::vector<std::string>& runner, const std::string& engine,
                             const std::string& id) {
  testing_support::TempDir dir{"vantory-host-engine"};
  const fs::path home = dir.path() / "home";
  fs::create_directories(home);
  const std::vector<std::string> env{"HOME=" + home.string(), "TMPDIR=" + home.string(), "PATH=/nonexistent",
                                     "VANTORY_CORRALD_TOKEN=host-engine-test-token"};
  const auto command = [&](std::vector<std::string> args) {
    args.insert(args.begin(), engine);
    args.insert(args.begin(), runner.begin(), runner.end());
    return args;
  };

  Started stamp = start_without_libraries(command({"build-stamp"}), env, dir.path() / "stamp.out");
  if (stamp.pid < 0 && stamp.refused.starts_with("unshare")) GTEST_SKIP() << "no mount namespace: " << stamp.refused;
  ASSERT_GT(stamp.pid, 0) << stamp.refused;
  EXPECT_EQ(wait_exit(stamp.pid, 30s), 0) << slurp(dir.path() / "stamp.out");
  EXPECT_EQ(slurp(dir.path() / "stamp.out"),
            "{\"buildNumber\":" + std::to_string(protocol::daemon_build_number()) + ",\"buildId\":\"" + id +
                "\"}\n");

  const fs::path socket = dir.path() / "e.sock";
  Started served = start_without_libraries(command({"--socket", socket.string()}), env, dir.path() / "serve.out");
  ASSERT_GT(served.pid, 0) << served.refused;
  e2e::Endpoint endpoint;
  endpoint.socket = socket;
  bool healthy = false;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (!healthy && std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(served.pid, &status, WNOHANG) == served.pid) {
      served.pid = -1;
      break;
    }
    auto reply = e2e::http_get(endpoint, "/health", 2000ms);
    healthy = reply && reply->status == 200;
    if (healthy) {
      EXPECT_NE(reply->body.find("\"buildId\":\"" + id + "\""), std::string::npos) << reply->body;
    } else {
      std::this_thread::sleep_for(50ms);
    }
  }
  if (served.pid > 0) {
    ::kill(served.pid, SIGTERM);
    EXPECT_GE(wait_exit(served.pid, 10s), 0) << "the engine did not end on SIGTERM";
  }
  EXPECT_TRUE(healthy) << slurp(dir.path() / "serve.out");
}

TEST(HostEngine, TheProgramFindsAStaticEngineThatRunsWithoutThisMachinesLibraries) {
  utsname u{};
  ASSERT_EQ(::uname(&u), 0);
  const std::optional<std::string> target =
      host::engine_target_triple(std::string(u.sysname), std::string(u.machine));
  ASSERT_TRUE(target) << u.sysname << " " << u.machine;
  remote_corrald::BundlePaths bundle;
  bundle.executable = fs::path(VANTORY_APP);
  EXPECT_FALSE(remote_corrald::missing_engine(bundle, std::string(u.sysname), std::string(u.machine)));

  fs::path engine;
  const std::string id = static_engine_for(*target, EM_X86_64, engine);
  ASSERT_FALSE(HasFailure());
  expect_stamp_and_health({}, engine.string(), id);
}

// The engine for aarch64 hosts, cross-compiled by the same build: the deploy
// takes it for a host that reports aarch64 or arm64, and it runs, under qemu.
TEST(HostEngine, TheProgramFindsAStaticAarch64EngineThatRunsUnderEmulation) {
  remote_corrald::BundlePaths bundle;
  bundle.executable = fs::path(VANTORY_APP);
  for (const char* arch : {"aarch64", "arm64"}) {
    EXPECT_EQ(host::engine_target_triple(std::string("Linux"), std::string(arch)), "aarch64-unknown-linux-musl");
    EXPECT_EQ(remote_corrald::missing_engine(bundle, std::string("Linux"), std::string(arch)), std::nullopt) << arch;
  }

  fs::path engine;
  const std::string id = static_engine_for("aarch64-unknown-linux-musl", EM_AARCH64, engine);
  ASSERT_FALSE(HasFailure());
  // qemu-user-static (scripts/setup): static itself, so it runs without the
  // machine's libraries as well.
  const std::optional<fs::path> qemu = on_path("qemu-aarch64-static");
  if (!qemu) GTEST_SKIP() << "qemu-aarch64-static is not installed (scripts/setup installs qemu-user-static)";
  expect_stamp_and_health({qemu->string()}, engine.string(), id);
}

}  // namespace
}  // namespace host_engine_test
