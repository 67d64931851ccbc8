// A recording WebviewHost for tests: views are entries of a table, every
// call is noted as one line ("create browser-a-t1 https://x/", "bounds
// browser-a-t1 0 0 800 600", "hide ...", "close ..."), and a test may make
// the next creates fail, take the main window away or answer evaluations.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agents-plugin/agent_browser/browser/host.hpp"

namespace browser {

class FakeWebviewHost final : public WebviewHost {
 public:
  struct View {
    ViewSetup setup;
    Rect bounds;
    bool shown = true;
    std::string url;
    int creates = 0;  // how many times a view of this label was made
  };

  bool has_main_window() override;
  HostResult<> create(const ViewSetup& setup) override;
  bool exists(std::string_view label) override;
  void set_bounds(std::string_view label, Rect bounds) override;
  void show(std::string_view label) override;
  void hide(std::string_view label) override;
  void raise(std::string_view label) override;
  void conceal(std::string_view label) override;
  HostResult<> navigate(std::string_view label, std::string_view url) override;
  HostResult<> reload(std::string_view label) override;
  HostResult<std::string> evaluate(std::string_view label, std::string_view script) override;
  void run_script(std::string_view label, std::string_view script,
                  std::function<void(const std::string& error)> failed) override;
  HostResult<Snapshot> snapshot(std::string_view label) override;
  HostResult<> close(std::string_view label) override;
  HostResult<> remove_store(const StoreId& store, std::chrono::steady_clock::time_point until) override;
  HostResult<> popup(std::string_view label, const StoreId& store, std::string_view url,
                     const WindowFeatures& features) override;
  // Noted "related <label> <setup.url>"; a view of the label, as create makes one.
  HostResult<> related_view(const ViewSetup& setup) override;

  // ---- for the test ----
  std::vector<std::string> calls() const;
  void clear_calls();
  std::optional<View> view(std::string_view label) const;
  std::vector<std::string> labels() const;
  void set_main_window(bool present);
  void fail_creates(std::string error);  // every later create fails so
  void fail_closes(std::string error);
  void fail_evaluations(std::string error);
  void fail_popups(std::string error);  // every later popup fails so
  void fail_related_views(std::string error);  // every later related_view fails so
  // The close request succeeds but the label keeps resolving.
  void keep_after_close(bool keep);
  // How many views of `label` were ever made.
  int creates_of(std::string_view label) const;
  // Runs during every later create, before it answers, without the host's lock.
  void during_create(std::function<void(const ViewSetup&)> hook);
  // Later snapshots answer these pixels (none: "captureFailed").
  void answer_snapshots(std::optional<Snapshot> shot);

 private:
  void note(std::string line);
  // Enters a view made by `create` or `related_view` (the caller holds
  // `mutex_`), refused as `error` says, without a main window or when the
  // label is taken.
  HostResult<> add_view(const ViewSetup& setup, const std::optional<std::string>& error);

  mutable std::mutex mutex_;  // a leaf
  std::map<std::string, View, std::less<>> views_;
  std::map<std::string, int, std::less<>> creates_;
  std::vector<std::string> calls_;
  bool main_window_ = true;
  std::optional<std::string> create_error_;
  std::optional<std::string> close_error_;
  std::optional<std::string> evaluate_error_;
  std::optional<std::string> popup_error_;
  std::optional<std::string> related_error_;
  bool keep_after_close_ = false;
  std::function<void(const ViewSetup&)> during_create_;
  std::optional<Snapshot> snapshot_;
};

}  // namespace browser
