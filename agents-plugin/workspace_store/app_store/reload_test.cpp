// The reload after agents.json changed on disk: an outside replacement is
// adopted and announced once, an own save never, a save racing the reload
// wins, and schema changes are announced.
#include <gtest/gtest.h>

#include "agents-plugin/workspace_store/app_store/reload.hpp"
#include "agents-plugin/workspace_store/app_store/test_env.hpp"
#include "engine/enginelog/log_capture.hpp"

namespace reload_test {

namespace {

using namespace store_testing;

struct ReloadFixture {
  Home home;
  Instance app;

  ReloadFixture() {
    auto guard = store::lock_for_write(app.state, *app.app);
    (*guard)->projects = sample(1).projects;
    (void)store::save(*guard);
  }
  store::Store handle() { return *store::Store::for_app(*app.app, app.state); }
  // Another program's atomic replacement: a new file moved over agents.json.
  void replace_from_outside(const std::string& text) {
    const auto staged = home.path() / "staged.json";
    put(staged, text);
    fs::rename(staged, home.primary());
  }
};

TEST(WorkspaceReload, OutsideReplacementIsAdoptedAndAnnouncedOnceOwnSaveNever) {
  ReloadFixture f;
  testing_support::LogCapture log;
  f.app.emitter->clear();
  workspace_watch::reload(f.handle());  // the event of our own save
  EXPECT_EQ(f.app.emitter->count("agents:workspace-changed"), 0u);

  f.replace_from_outside(with_version(sample(3, "other"), 1));
  workspace_watch::reload(f.handle());
  workspace_watch::reload(f.handle());  // a second event for the same content
  EXPECT_EQ(f.app.emitter->count("agents:workspace-changed"), 1u);
  EXPECT_EQ(log.matching("INFO workspace.watch reloaded projects=3 hosts=0").size(), 1u);
  EXPECT_EQ(f.app.state.workspace.lock()->projects.size(), 3u);

  // The next write starts from the adopted content and announces nothing more.
  {
    auto guard = store::lock_for_write(f.app.state, *f.app.app);
    ASSERT_TRUE(guard);
    EXPECT_EQ((*guard)->projects.size(), 3u);
  }
  EXPECT_EQ(f.app.emitter->count("agents:workspace-changed"), 1u);

  // A deleted file changes nothing.
  fs::remove(f.home.primary());
  workspace_watch::reload(f.handle());
  EXPECT_EQ(f.app.state.workspace.lock()->projects.size(), 3u);
}

TEST(WorkspaceReload, SaveBetweenReadAndAdoptionWins) {
  ReloadFixture f;
  testing_support::LogCapture log;
  f.replace_from_outside(with_version(sample(3, "other"), 1));
  workspace_watch::reload(f.handle(), [&] {
    // This process saves while the reload holds the older text.
    auto guard = store::lock_for_write(f.app.state, *f.app.app);
    ASSERT_TRUE(guard);
    (*guard)->projects = sample(5, "ours").projects;
    ASSERT_TRUE(store::save(*guard));
  });
  EXPECT_EQ(log.matching("INFO workspace.watch reload_superseded reason=memory-moved").size(), 1u);
  EXPECT_EQ(f.app.state.workspace.lock()->projects.size(), 5u);
}

TEST(WorkspaceReload, NewerSchemaThenBackAnnouncesEachOnce) {
  ReloadFixture f;
  f.app.emitter->clear();
  f.replace_from_outside(with_version(sample(2), 3));
  workspace_watch::reload(f.handle());
  workspace_watch::reload(f.handle());
  EXPECT_EQ(f.app.emitter->events(),
            std::vector<std::string>{R"(agents:workspace-compat {"state":"newerSchema","found":3,"readable":2})"});
  EXPECT_EQ(f.app.state.workspace.lock()->projects.size(), 1u) << "a newer file never replaces the workspace";
  EXPECT_EQ(f.app.state.newer_schema.load(), 3u);

  f.replace_from_outside(with_version(sample(2), 1));
  workspace_watch::reload(f.handle());
  EXPECT_EQ(f.app.emitter->events(),
            (std::vector<std::string>{R"(agents:workspace-compat {"state":"newerSchema","found":3,"readable":2})",
                                      R"(agents:workspace-compat {"state":"ok"})", "agents:workspace-changed"}));
  EXPECT_EQ(f.app.state.workspace.lock()->projects.size(), 2u);

  // While a read-only reason is set, the compatibility record says so.
  f.app.state.store.set_read_only_reason("engine store is read-only");
  f.app.emitter->clear();
  f.replace_from_outside(with_version(sample(2), 4));
  workspace_watch::reload(f.handle());
  EXPECT_EQ(f.app.emitter->events(),
            std::vector<std::string>{R"(agents:workspace-compat {"state":"readOnly","reason":"engine store is read-only"})"});
}

TEST(WorkspaceReload, EngineHandleDoesNothing) {
  ReloadFixture f;
  class NoEngine final : public store::engine_backend::EngineBackend {
   public:
    std::expected<workspace::Workspace, std::string> read_step(workspace::Workspace& m) override { return m; }
    std::expected<workspace::Workspace, std::string> plain_read() override { return workspace::Workspace{}; }
    std::expected<void, std::string> commit(store::engine_backend::WriteSession&, const workspace::Workspace&) override {
      return {};
    }
    void catch_up(workspace::Workspace&) override {}
  };
  f.app.state.store.open_gate();
  ASSERT_TRUE(f.app.state.store.settle(std::make_shared<NoEngine>()));
  f.replace_from_outside(with_version(sample(3), 1));
  f.app.emitter->clear();
  workspace_watch::reload(f.handle());
  EXPECT_TRUE(f.app.emitter->events().empty());
  EXPECT_EQ(f.app.state.workspace.lock()->projects.size(), 1u);
}

}  // namespace

}  // namespace reload_test
