// The native calls as this build's shell offers them: the quit hooks of
// api::App stand for the delegate's quit method and the power-off
// announcement (the session manager's logout query, logind's
// PrepareForShutdown); the mouse monitor is the shell's pointer monitor (GTK's
// button and motion events before they are delivered); main-thread posts go
// through the shell. GTK has no key-down monitor, responder chain, traffic
// lights or window order to give, so those answer "none".
#pragma once

#include "agents-plugin/startup/native_hooks/native_ui.hpp"
#include "app/api/app.hpp"

namespace native_hooks {

class ShellUi final : public NativeUi {
 public:
  explicit ShellUi(api::App& app);

  bool is_main_thread() override;
  bool add_event_monitor(std::uint64_t mask, std::function<void(EventType)> handler) override;
  AddMethod add_terminate_method(
      std::function<restart_gate::TerminateReply(const restart_gate::CurrentEvent&)> handler) override;
  void disable_sudden_termination() override {}
  bool observe_power_off(std::function<void()> announced) override;
  std::optional<CloseButton> close_button(Handle view) override;
  std::string shell_config_file() override { return "vantory.conf.json"; }
  Handle key_sink() override { return nullptr; }
  Handle next_responder(Handle) override { return nullptr; }
  void set_next_responder(Handle, Handle) override {}
  std::function<Handle()> weak(Handle) override {
    return [] { return Handle{nullptr}; };
  }

 private:
  api::App& app_;
  // The power-off observer, set once before the quit hooks can call it.
  std::shared_ptr<std::function<void()>> power_off_ = std::make_shared<std::function<void()>>();
};

// The process's one, over the application of the first call.
NativeUi& shell_ui(api::App& app);

}  // namespace native_hooks
