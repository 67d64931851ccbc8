// Test support: the bash wsl.exe stand-in (testdata/wsl.exe) with its
// distributions in a temporary folder, a runner that counts the calls made
// through it, and a Windows environment over a temporary base folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "agents-plugin/hosts_and_terminals/distro/model.hpp"
#include "testing/temp_dir.hpp"

namespace distro_test {

// Passes calls on and keeps their arguments.
class CountingRunner final : public distro::WslRunner {
 public:
  // Takes ownership of the inner runner, which then lives as long as this one.
  explicit CountingRunner(std::unique_ptr<distro::WslRunner> inner) : inner_(std::move(inner)) {}
  std::expected<distro::WslOutput, std::string> run(const std::vector<std::string>& args) override {
    {
      // The lock covers only the list, not the inner call, so calls from several threads can
      // overlap. The arguments are kept before the call is made, so a call that fails is counted
      // as well.
      std::lock_guard lock(mutex_);
      calls_.push_back(args);
    }
    return inner_->run(args);
  }
  // Returns a copy made under the lock, so the caller can read it while other threads go on
  // calling.
  std::vector<std::vector<std::string>> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  std::unique_ptr<distro::WslRunner> inner_;
  mutable std::mutex mutex_;
  std::vector<std::vector<std::string>> calls_;
};

// Holds its state as files: the methods write them into the state folder, and the program finds
// that folder through WSL_STANDIN_DIR. This is why the setup methods can be const, and why a state
// may be changed after the runner was made.
class Standin {
 public:
  explicit Standin(std::string program) : program_(std::move(program)) {}

  const std::filesystem::path& state() const { return state_.path(); }
  const std::filesystem::path& base() const { return base_.path(); }
  std::filesystem::path root(const std::string& name) const { return state() / "distros" / name; }

  // The runner keeps the folder's path as text, so this object must outlive its use.
  std::unique_ptr<distro::WslRunner> runner() const {
    return std::make_unique<distro::ProgramWslRunner>(
        program_, std::vector<std::pair<std::string, std::string>>{{"WSL_STANDIN_DIR", state().string()}});
  }
  // "Vantory" gives the default kind of name, other names the named kind. 100'000 MB is far above
  // the 3072 needed, so the disk check stays out of the way unless a test lowers it; the time is
  // fixed so that results repeat.
  distro::DistroEnv env(const std::string& name = "Vantory") const {
    distro::DistroEnv e;
    e.base_dir = base();
    e.windows_user = "Build Admin";
    e.name = name == "Vantory" ? distro::DistroName::standard() : distro::DistroName::named(name);
    e.free_space = 100'000;
    e.now_ms = 1'700'000'000'000;
    e.platform = distro::Platform::Windows;
    return e;
  }

  // A listed distribution with an optional record and default user.
  void seed(const std::string& name, const std::string& record_json = "", const std::string& user = "") const {
    const auto r = root(name);
    std::filesystem::create_directories(r / "etc/sudoers.d");
    std::filesystem::create_directories(r / "usr/local/bin");
    std::filesystem::create_directories(r / "bin");
    std::filesystem::create_directories(r / "root");
    // Without a record no file is written, which is how a foreign distribution is made.
    if (!record_json.empty()) {
      std::filesystem::create_directories(r / "etc/vantory");
      write(r / "etc/vantory/distro.json", record_json);
    }
    // The default user is kept beside the distribution's root, as "<name>.user", and also gets a
    // home folder and a line in etc/users. Without one, the tests expect "root".
    if (!user.empty()) {
      write(state() / "distros" / (name + ".user"), user + "\n");
      std::filesystem::create_directories(r / "home" / user);
      append(r / "etc/users", user + "\n");
    }
    // Appended, so names are kept in the order of seeding; seeding a name twice would list it
    // twice.
    append(state() / "order", name + "\n");
  }
  // The file's presence under the name of the call is the switch; its content is empty.
  void fail(const std::string& what) const {
    std::filesystem::create_directories(state() / "fail");
    write(state() / "fail" / what, "");
  }
  void status_says(const std::string& text) const { write(state() / "status.out", text); }
  // A file that cannot be opened reads as empty, so a test cannot tell it from an empty one.
  std::string read(const std::filesystem::path& path) const {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // The stand-in's calls, one line each.
  std::string calls() const { return read(state() / "calls"); }

  // Replaces the content. The parent folder must exist, since a failed open is not reported.
  static void write(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  static void append(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary | std::ios::app) << text;
  }

 private:
  std::string program_;
  testing_support::TempDir state_{"wsl-standin"};
  testing_support::TempDir base_{"wsl-base"};
};

}  // namespace distro_test
