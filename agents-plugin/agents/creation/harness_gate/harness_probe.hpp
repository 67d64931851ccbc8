// Whether an agent's provider program is installed and signed in on the
// machine its session will run on: this computer (`MachineProbe`) or a
// remote host as its record knows it (`HostProbe`). The spawn admission, the
// launch, the harness gate and the take-over ask one of these.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "agents-plugin/workspace_store/workspace/records.hpp"

namespace gui {

class HarnessProbe {
 public:
  virtual ~HarnessProbe() = default;
  virtual bool binary_installed(std::string_view binary) const = 0;
  virtual bool logged_in(workspace::AgentKind kind) const = 0;
  // The program's full path on the probed machine, when known.
  virtual std::optional<std::string> binary_path(std::string_view /*binary*/) const { return std::nullopt; }
  virtual bool remote() const { return false; }
};

// This computer. `config_home` is a bare agent's configuration home (only
// read, never created); none for every other agent.
class MachineProbe final : public HarnessProbe {
 public:
  explicit MachineProbe(std::optional<std::filesystem::path> config_home = std::nullopt)
      : config_home_(std::move(config_home)) {}

  // False while HOME is unset or empty; else found on PATH or in
  // ~/.local/bin.
  bool binary_installed(std::string_view binary) const override;
  // The bare home's credential answer when it has one, else the provider's
  // usual credential.
  bool logged_in(workspace::AgentKind kind) const override;

 private:
  std::optional<std::filesystem::path> config_home_;
};

// A remote host, from its record: the recorded program paths and sign-in
// flags; `login_check` answers every sign-in the flags do not settle (Claude
// Code always).
class HostProbe final : public HarnessProbe {
 public:
  using LoginCheck = std::function<bool(workspace::AgentKind)>;

  HostProbe(const workspace::Host& host, LoginCheck login_check);

  bool binary_installed(std::string_view binary) const override;
  bool logged_in(workspace::AgentKind kind) const override;
  // "claude", "muse" and "codex" give the recorded path; any other name none.
  std::optional<std::string> binary_path(std::string_view binary) const override;
  bool remote() const override { return true; }

 private:
  std::optional<std::string> claude_path_;
  std::optional<std::string> muse_path_;
  std::optional<std::string> codex_path_;
  bool muse_authed_ = false;
  bool codex_authed_ = false;
  LoginCheck login_check_;
};

}  // namespace gui
