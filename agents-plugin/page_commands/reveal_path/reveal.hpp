// Showing a path in the desktop's file manager: a folder is opened, anything
// else is revealed by opening the folder that holds it (never the item
// itself). The opener is a program given the folder (xdg-open here; tests
// give a recording program); its child is reaped by a detached waiter.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <string>

#include "kit/spawn_gate.hpp"

namespace reveal_path {

class Opener {
 public:
  virtual ~Opener() = default;
  // Starts the program that shows `folder`; the started child, or why not.
  virtual std::expected<spawn_gate::Spawned, std::string> open_folder(const std::filesystem::path& folder) = 0;
};

// `program folder` through the spawn gate, its standard streams on the null
// device, in a process group of its own.
class ProgramOpener final : public Opener {
 public:
  explicit ProgramOpener(std::string program = "xdg-open") : program_(std::move(program)) {}
  std::expected<spawn_gate::Spawned, std::string> open_folder(const std::filesystem::path& folder) override;

 private:
  std::string program_;
};

// The waiter's body: closes the child's standard input if it is open, waits
// for its exit (a wait interrupted is repeated), then closes its other pipe
// ends. Reports nothing.
void reveal(spawn_gate::Spawned child);

// Runs `reveal` on a detached thread that owns the child.
void reap_detached(spawn_gate::Spawned child);

// True for a folder the file manager opens (its last name has no "." after
// its first character, or the root), false for a bundle such as Build.app.
bool opens_as_folder(const std::filesystem::path& path);

}  // namespace reveal_path
